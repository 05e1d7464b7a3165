#include "binding/registered_type.h"

namespace arx::binding {

const EnumValueDescription* RegisteredType::FindValue(int32_t value) const {
  // When names share a number, the first in name order wins: with "Alpha" and "Beta" both 1, 1
  // gives "Alpha".
  for (const auto& [key, description] : values) {
    if (description.value == value) return &description;
  }
  return nullptr;
}

const EnumValueDescription* RegisteredType::FindValue(std::string_view value_name) const {
  auto it = values.find(value_name);
  return it == values.end() ? nullptr : &it->second;
}

const FieldDescription* RegisteredType::FindField(std::string_view field_name) const {
  for (const FieldDescription& field : fields) {
    if (field.name == field_name) return &field;
  }
  return nullptr;
}

bool RegisteredType::HasTag(std::string_view tag) const {
  for (const std::string& t : tags) {
    if (t == tag) return true;
  }
  return false;
}

}  // namespace arx::binding
