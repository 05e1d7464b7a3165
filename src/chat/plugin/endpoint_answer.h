// How the results of the chat back end become answers of the API: a value
// converted with the plugin's registry, or the status that a failure's kind
// stands for, with its text. The statuses of the chat API are decided here
// and nowhere below.
#pragma once

#include "binding/binding_registry.h"
#include "binding/native_conversion.h"
#include "binding/native_list_writer.h"
#include "chat/core/chat_result.h"
#include "runtime/endpoint_result.h"

namespace arx::chat {

// The status of the API for a kind of failure.
int32_t StatusOf(ChatError error);

// The service's answer as an answer of the API: a success becomes the plain
// success answer; a failure an error answer with "type condition text". Only
// codes that are HTTP error statuses are used as the status: anything else (a
// stanza without a code, an engine error number) answers 500.
runtime::EndpointResult ResultToResponse(const Orvo::Client::XmppResult& result);

// A failure as an answer: the status of its kind and its text; a failure of
// the service answers as ResultToResponse makes it.
runtime::EndpointResult FailureAnswer(const ChatFailure& failure);

// The empty object: what an operation without a value answers.
runtime::EndpointResult EmptyAnswer();

// The value is written straight into the interface form, without a value tree in between: a
// list of 500 friends costs the tree's build and walk otherwise.
template <class T>
runtime::EndpointResult ValueAnswer(const T& native, const binding::BindingRegistry& registry) {
  runtime::EndpointResult answer;
  binding::BindingResult made = answer.SetNative(native, &registry);
  if (!made.ok()) return runtime::EndpointResult::InternalError(made.error());
  return answer;
}

template <class T>
runtime::EndpointResult Answer(const ChatResult<T>& result,
                               const binding::BindingRegistry& registry) {
  if (!result.ok()) return FailureAnswer(result.failure());
  return ValueAnswer(result.value(), registry);
}

// A list written straight into the interface form (NativeListWriter) as the answer.
template <class T>
runtime::EndpointResult ListAnswer(const ChatResult<>& result, binding::NativeListWriter<T>& list) {
  if (!result.ok()) return FailureAnswer(result.failure());
  binding::OwnedNativeValue made;
  binding::BindingResult finished = list.Finish(made.get());
  if (!finished.ok()) return runtime::EndpointResult::InternalError(finished.error());
  runtime::EndpointResult answer;
  answer.native = std::move(made);
  return answer;
}

inline runtime::EndpointResult Answer(const ChatResult<>& result) {
  return result.ok() ? EmptyAnswer() : FailureAnswer(result.failure());
}

}  // namespace arx::chat
