// What an endpoint handler answers: a value or a failure, with an optional
// status, status text, headers and a streamed body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "binding/binding_property.h"
#include "binding/binding_result.h"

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
