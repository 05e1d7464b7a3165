/*
 * Stores a failure's message as the "error" member of a structure that replaces the value, and
 * reads it back from there.
 */
#include "binding/binding_result.h"

namespace arx::binding {

void BindingResult::Fail(std::string_view message) {
  if (!ok_) return;
  ok_ = false;
  BindingProperty error;
  error["error"].SetString(message);
  value_ = std::move(error);
}

std::string_view BindingResult::error() const {
  if (ok_) return {};
  const BindingProperty* error = value_.Find("error");
  return error ? error->string_value() : std::string_view();
}

}  // namespace arx::binding
