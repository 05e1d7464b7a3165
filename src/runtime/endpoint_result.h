// What an endpoint handler answers: a value or a failure, with an optional
// status, status text, headers and a streamed body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "binding/binding_property.h"
#include "binding/binding_result.h"
#include "binding/native_conversion.h"
#include "binding/native_value.h"

namespace arx::runtime {

// A body delivered in pieces. The response takes it over; the host's close
// destroys it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual uint64_t length() const = 0;
  // Fills up to *length bytes, sets *length to what was delivered and *more
  // while more may follow; false on a read error.
  virtual bool Read(char* buffer, uint32_t* length, bool* more) = 0;
};

struct EndpointResult {
  binding::BindingResult result;
  uint8_t option = 0;
  uint32_t kind = 0;
  int32_t status = 0;
  std::string status_text;
  std::multimap<std::string, std::string> headers;
  std::unique_ptr<ResponseStream> stream;
  // The answer's value made straight into the interface form (SetNative): the router hands it
  // to the host as it is, in place of result's value.
  std::optional<binding::OwnedNativeValue> native;

  // Makes `value` (anything the native conversion takes: records, lists of them, maps,
  // scalars, or a BindingProperty) the answer's value, written straight into the interface
  // form without a value tree in between: what a large answer such as a friends list costs
  // least as. The bytes the host gets are the same as through Value. On failure nothing
  // changes and the conversion's failure is returned.
  template <class T>
  binding::BindingResult SetNative(const T& value, const binding::BindingRegistry* registry) {
    binding::OwnedNativeValue made;
    binding::BindingResult converted;
    if constexpr (std::is_same_v<T, binding::BindingProperty>) {
      // Written from the value itself: a handler may call this under the lock that guards it
      // instead of copying it out.
      binding::ToNativeValue(value, registry, made.get());
    } else {
      converted = binding::MakeNativeValue(value, registry, made.get());
      if (!converted.ok()) return converted;
    }
    native = std::move(made);
    result = binding::BindingResult();
    return converted;
  }
  // The answer's value as a BindingProperty however it was made, for tests and logs
  // (enumerations of a native answer come back as their names).
  binding::BindingResult AnswerValue() const {
    if (!native || !result.ok()) return result;
    return binding::FromNativeValue(native->value());
  }

  static EndpointResult Value(binding::BindingProperty value, int32_t status = 0) {
    EndpointResult r;
    r.result = binding::BindingResult(std::move(value));
    r.status = status;
    return r;
  }
  static EndpointResult Error(int32_t status, std::string_view message) {
    EndpointResult r;
    r.result.Fail(message);
    r.status = status;
    return r;
  }
  // 404 with the message, or "Not found".
  static EndpointResult NotFound(std::string_view message = {}) {
    return Error(404, message.empty() ? "Not found" : message);
  }
  // 500 with the message, or "Internal server error".
  static EndpointResult InternalError(std::string_view message = {}) {
    return Error(500, message.empty() ? "Internal server error" : message);
  }
};

}  // namespace arx::runtime
