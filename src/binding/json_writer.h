// Writing a BindingProperty as JSON text, and serializing native data as JSON.
#pragma once

#include <string>
#include <string_view>

#include "binding/binding_property.h"
#include "binding/binding_result.h"
#include "binding/native_conversion.h"
#include "binding/static_type.h"
#include "binding/text_format.h"

namespace arx::binding {

// Compact JSON when `line_break` is empty; otherwise indented by 4 spaces per
// level with every line feed replaced by `line_break`. Blobs are written as
// base64 strings, enumerations by name when their type knows the number,
// floats that JSON cannot express (infinities, NaN) as null. An empty value at
// the top level gives an empty text.
std::string WriteJson(const BindingProperty& value, std::string_view line_break = {});

// Converts `value` to a BindingProperty and writes it; on a conversion failure
// `result` fails and the text is empty.
template <class T>
std::string SerializeToJson(const T& value, const BindingRegistry* registry, BindingResult& result,
                            std::string_view line_break = {}) {
  BindingResult converted = ToBindingProperty(value, registry);
  if (!converted.ok()) {
    result.Fail(FormatText("Failed to convert type \"%1\" to BindingProperty for serialization",
                           StaticType<T>::Name()));
    return {};
  }
  return WriteJson(converted.value(), line_break);
}

}  // namespace arx::binding
