/*
 * Turns failures into error answers: FailureAnswer sends a service failure through
 * ResultToResponse, which can keep the service's own code, and gives other kinds the status from
 * StatusOf.
 */
#include "chat/plugin/endpoint_answer.h"

namespace arx::chat {

int32_t StatusOf(ChatError error) {
  switch (error) {
    case ChatError::kNotConnected:
    case ChatError::kConflict:
      return 409;
    case ChatError::kNotFound:
      return 404;
    case ChatError::kInvalid:
      return 400;
    case ChatError::kForbidden:
      return 403;
    case ChatError::kLocked:
      return 423;
    case ChatError::kTimeout:
      return 408;
    case ChatError::kRefused:
      return 451;
    case ChatError::kTooLarge:
      return 413;
    // Both leave the switch for the 500 below. Without a default label, a compiler can warn about
    // an unhandled new kind.
    case ChatError::kFailed:
    case ChatError::kService:
      break;
  }
  return 500;
}

runtime::EndpointResult ResultToResponse(const Orvo::Client::XmppResult& result) {
  if (result.success) return runtime::EndpointResult::Value({});
  // A code of 404 stays 404, while 0 or 600 becomes 500; the cast runs only on codes within the
  // range.
  int32_t status =
      result.code >= 400 && result.code <= 599 ? static_cast<int32_t>(result.code) : 500;
  return runtime::EndpointResult::Error(status,
                                        result.type + " " + result.condition + " " + result.text);
}

runtime::EndpointResult FailureAnswer(const ChatFailure& failure) {
  if (failure.error == ChatError::kService) return ResultToResponse(failure.service);
  return runtime::EndpointResult::Error(StatusOf(failure.error), failure.text);
}

runtime::EndpointResult EmptyAnswer() {
  return runtime::EndpointResult::Value(binding::BindingProperty::Structure());
}

}  // namespace arx::chat
