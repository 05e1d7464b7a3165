/*
 * Finds a record's member by name and views a string's text without copying, so both results point
 * into the value's own buffers and last no longer than they do.
 */
#include "binding/native_list_writer.h"

namespace arx::binding {

NativeValue* NativeMember(NativeValue* structure, std::string_view name) {
  if (structure == nullptr || structure->kind != kNativeStructure) return nullptr;
  for (uint32_t i = 0; i < structure->u.record.count; ++i) {
    NativeField& field = structure->u.record.fields[i];
    // With duplicate keys the first match wins.
    if (field.key != nullptr && name == field.key) return &field.value;
  }
  return nullptr;
}

std::string_view NativeText(const NativeValue& value) {
  if (value.kind != kNativeStringBorrowed && value.kind != kNativeStringOwned) return {};
  if (value.u.str.data == nullptr) return {};
  return std::string_view(value.u.str.data, value.u.str.length);
}

}  // namespace arx::binding
