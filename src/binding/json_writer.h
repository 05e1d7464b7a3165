// Writing a BindingProperty as JSON text, and serializing native data as JSON.
#pragma once

#include <string>
#include <string_view>

#include "binding/base64.h"
#include "binding/binding_property.h"
#include "binding/binding_result.h"
#include "binding/json_output.h"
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

// ---- Writing native data straight to JSON ----

// WriteJsonNative's rule for records: `record` is the native record described
// by `type`.
void WriteJsonRecord(const void* record, const RegisteredType* type, JsonOutput& out,
                     const ConversionContext& context);

// Writes `in` exactly as MakeNative and then writing the value would, without
// making the value.
template <class T>
void WriteJsonNative(const T& in, JsonOutput& out, const ConversionContext& context) {
  if (!context.result->ok()) return;
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code == TypeCode::kObject) {
    out.Value(in);
  } else if constexpr (Traits::code == TypeCode::kBool) {
    out.Bool(in);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.Int64(in);
  } else if constexpr (std::is_integral_v<T>) {
    out.Uint64(in);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.Double(static_cast<double>(in));
  } else if constexpr (Traits::code == TypeCode::kString) {
    out.String(in);
  } else if constexpr (Traits::code == TypeCode::kBlob) {
    out.String(EncodeBase64(in.bytes));
  } else if constexpr (Traits::code == TypeCode::kEnum) {
    const auto value = static_cast<int32_t>(in);
    const RegisteredType* type = FindRegisteredType<T>(context.registry);
    const EnumValueDescription* named = type ? type->FindValue(value) : nullptr;
    if (named) {
      out.String(named->name);
    } else {
      out.Int64(value);
    }
  } else if constexpr (Traits::code == TypeCode::kVector) {
    out.StartArray();
    for (const auto& element : in) {
      if constexpr (std::is_same_v<typename Traits::Element, bool>) {
        out.Bool(element);
      } else {
        WriteJsonNative(element, out, context);
        if (!context.result->ok()) return;
      }
    }
    out.EndArray();
  } else if constexpr (Traits::code == TypeCode::kMap) {
    out.StartObject();
    for (const auto& [key, value] : in) {
      out.Key(key);
      WriteJsonNative(value, out, context);
      if (!context.result->ok()) return;
    }
    out.EndObject();
  } else {
    WriteJsonRecord(&in, FindRegisteredType<T>(context.registry), out, context);
  }
}

// Writes `value` as JSON the same as converting it to a BindingProperty and
// writing that; on a conversion failure `result` fails and the text is empty.
template <class T>
std::string SerializeToJson(const T& value, const BindingRegistry* registry, BindingResult& result,
                            std::string_view line_break = {}) {
  BindingResult converted;
  std::string text;
  if constexpr (NativeTraits<T>::code == TypeCode::kObject) {
    // An empty value gives an empty text.
    text = WriteJson(value, line_break);
  } else {
    JsonOutput out(!line_break.empty());
    WriteJsonNative(value, out, ConversionContext{registry, "<result>", &converted});
    if (converted.ok()) text = out.Take(line_break);
  }
  if (!converted.ok()) {
    result.Fail(FormatText("Failed to convert type \"%1\" to BindingProperty for serialization",
                           StaticType<T>::Name()));
    return {};
  }
  return text;
}

}  // namespace arx::binding
