// The outcome of an operation of the chat back end: a value, or a failure
// that says in the chat's own terms what went wrong, with the text the player
// or the client gets to see. Only the plugin's endpoints turn a failure into a
// status of the API; nothing below them knows statuses.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "chat/core/xmpp_result.h"

namespace arx::chat {

enum class ChatError {
  kNotConnected,  // the chat session is neither connected nor loaded
  kNotFound,      // an id that names nothing
  kInvalid,       // input the operation cannot take
  kConflict,      // the model's state does not allow it
  kForbidden,     // allowed to no one
  kLocked,        // a part of the model that cannot change so (the meta groups)
  kTimeout,       // the service did not answer in time
  kRefused,       // the sanitizer refused a text
  kTooLarge,      // a text longer than a stanza to the service may carry
  kFailed,        // the operation could not be carried out
  kService,       // the service answered with a failure, kept in `service`
};

struct ChatFailure {
  ChatFailure(ChatError error, std::string text, Orvo::Client::XmppResult service = {})
      : error(error), text(std::move(text)), service(std::move(service)) {}

  ChatError error;
  std::string text;
  // The service's answer, for kService.
  Orvo::Client::XmppResult service;

  static ChatFailure NotConnected() { return {ChatError::kNotConnected, "Player not connected"}; }
  static ChatFailure Timeout() { return {ChatError::kTimeout, "Request timeout"}; }
  // The failure the service answered a request with.
  static ChatFailure FromService(Orvo::Client::XmppResult result) {
    return {ChatError::kService, result.text, std::move(result)};
  }
};

// A value of `T`, or a failure. ChatResult<> carries no value.
template <class T = std::monostate>
class [[nodiscard]] ChatResult {
 public:
  ChatResult() = default;
  ChatResult(T value) : state_(std::move(value)) {}
  ChatResult(ChatFailure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  bool Is(ChatError error) const { return !ok() && failure().error == error; }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const ChatFailure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, ChatFailure> state_;
};

}  // namespace arx::chat
