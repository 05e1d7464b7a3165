// Reading the values of the host's settings and resources: a member of an
// object, where anything else has none.
#pragma once

#include <string_view>

#include "binding/binding_property.h"

namespace arx::chat {

// The member `name` of `value`; null when `value` is null, is not an object
// or has no such member. Takes its own answer, so lookups chain.
inline const binding::BindingProperty* MemberOf(const binding::BindingProperty* value,
                                                std::string_view name) {
  if (value == nullptr || value->kind() != binding::PropertyKind::kStructure) return nullptr;
  return value->Find(name);
}

inline const binding::BindingProperty* MemberOf(const binding::BindingProperty& value,
                                                std::string_view name) {
  return MemberOf(&value, name);
}

}  // namespace arx::chat
