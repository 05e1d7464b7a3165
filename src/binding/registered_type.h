// Descriptions of registered records and enumerations: their fields, values and
// the converters between native fields and values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding_property.h"
#include "binding/type_descriptor.h"

struct NativeValue;

namespace arx::binding {

class BindingRegistry;
class BindingResult;
class FieldNameCache;
class JsonOutput;
class NativeWriter;

// What every conversion step runs with.
struct ConversionContext {
  const BindingRegistry* registry = nullptr;  // records and enumeration names
  std::string_view name;            // display name for messages: field, argument or "<result>"
  BindingResult* result = nullptr;  // collects the first failure
  // Field names interned once for the whole value being made; may be null.
  FieldNameCache* field_names = nullptr;

  ConversionContext WithName(std::string_view other) const {
    return {registry, other, result, field_names};
  }
};

// Converts one field of a native record. `record` points at the whole record.
class FieldConverter {
 public:
  virtual ~FieldConverter() = default;
  virtual void Assign(const BindingProperty& in, void* record,
                      const ConversionContext& context) const = 0;
  virtual void Make(const void* record, BindingProperty& out,
                    const ConversionContext& context) const = 0;
  // An optional member without a value: the record's value leaves it out.
  virtual bool Absent(const void* record) const { return false; }
  // Writes the field straight into the interface form, the same as Make and
  // then writing the value; `out` is zeroed. True when the field holds its
  // default value (see IsDefaultValue). This default goes through a value.
  virtual bool WriteNative(const void* record, NativeWriter& writer, NativeValue* out,
                           const ConversionContext& context) const;
  // Writes the field as JSON the same as Make and then writing the value.
  // This default goes through a value.
  virtual void WriteJson(const void* record, JsonOutput& out,
                         const ConversionContext& context) const;
  // Whether Make would make a default value (see IsDefaultValue) without
  // failing. This default goes through a value.
  virtual bool IsDefault(const void* record, const ConversionContext& context) const;
};

// Field flags.
inline constexpr uint32_t kFieldOmitDefault = 1;  // left out when its value is the default
inline constexpr uint32_t kFieldRequired = 2;

struct FieldDescription {
  std::string name;
  uint32_t name_hash = 0;  // FNV-1a of the name
  size_t text_hash = 0;    // TextTable::Hash of the name, for making members
  std::string description;
  uint32_t offset = 0;
  uint32_t native_type = 0;  // StaticType hash of the field's type
  TypeDescriptor type;
  TypeDescriptor second_type;  // kept only when its code is set
  uint32_t flags = 0;
  std::unique_ptr<FieldConverter> converter;

  // The descriptor shown to the host and in help texts.
  const TypeDescriptor& shown_type() const {
    return second_type.code != TypeCode::kNone ? second_type : type;
  }
  bool required() const { return flags & kFieldRequired; }
  bool omit_default() const { return flags & kFieldOmitDefault; }
};

class RegisteredType;

struct EnumValueDescription {
  std::string name;
  int32_t value = 0;
  std::string description;
  const RegisteredType* owner = nullptr;
};

class RegisteredType {
 public:
  uint32_t size = 0;  // native size; enumerations 4
  bool is_enum = false;
  std::string name;  // unique key of the registry
  uint32_t type_hash = 0;
  std::string description;
  std::vector<std::string> tags;
  std::vector<FieldDescription> fields;  // records, in registration order
  // Indices into `fields` in member (name) order; equal names keep registration order.
  std::vector<uint32_t> fields_by_name;
  std::map<std::string, EnumValueDescription, std::less<>> values;  // enumerations
  BindingRegistry* registry = nullptr;

  // The value description of a number or a name; null when not registered.
  const EnumValueDescription* FindValue(int32_t value) const;
  const EnumValueDescription* FindValue(std::string_view value_name) const;
  const FieldDescription* FindField(std::string_view field_name) const;
  bool HasTag(std::string_view tag) const;
  // Fields of one name: a record's value keeps one member for them.
  bool HasRepeatedFieldNames() const { return repeated_field_names; }
  // Kept by the builder as fields are added: asked for every record converted.
  bool repeated_field_names = false;
};

}  // namespace arx::binding
