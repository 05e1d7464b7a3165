// The outcome of a request to the core or of an awaited operation: a value on
// success, or a status code and a message on failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace arx::runtime {

template <class T = std::monostate>
struct Outcome {
  bool ok = true;
  int32_t status = 0;
  std::string error;
  T value{};

  static Outcome Success(T value = T{}) {
    Outcome o;
    o.value = std::move(value);
    return o;
  }
  static Outcome Failure(int32_t status, std::string error) {
    Outcome o;
    o.ok = false;
    o.status = status;
    o.error = std::move(error);
    return o;
  }
};

}  // namespace arx::runtime
