// The outcome of a conversion: a value and an ok flag. A failed result holds a
// structure whose member "error" is the message. Only the first failure counts:
// once failed, later failures change nothing.
#pragma once

#include <string_view>
#include <utility>

#include "binding/binding_property.h"

namespace arx::binding {

class BindingResult {
 public:
  BindingResult() = default;
  explicit BindingResult(BindingProperty value) : value_(std::move(value)) {}

  static BindingResult Failure(std::string_view message) {
    BindingResult result;
    result.Fail(message);
    return result;
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  BindingProperty& value() { return value_; }
  const BindingProperty& value() const { return value_; }
  BindingProperty TakeValue() { return std::move(value_); }

  // Records `message` unless a failure is already recorded.
  void Fail(std::string_view message);

  // The message of a failed result; empty while ok.
  std::string_view error() const;

 private:
  BindingProperty value_;
  bool ok_ = true;
};

}  // namespace arx::binding
