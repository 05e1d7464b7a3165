#include "binding/json_writer.h"

#include "binding/registered_type.h"

namespace arx::binding {

std::string WriteJson(const BindingProperty& value, std::string_view line_break) {
  if (value.IsEmpty()) return {};
  JsonOutput out(!line_break.empty());
  out.Value(value);
  return out.Take(line_break);
}

void FieldConverter::WriteJson(const void* record, JsonOutput& out,
                               const ConversionContext& context) const {
  BindingProperty value;
  // The field name cache serves the value being made, not this one.
  Make(record, value, ConversionContext{context.registry, context.name, context.result});
  if (context.result->ok()) out.Value(value);
}

void WriteJsonRecord(const void* record, const RegisteredType* type, JsonOutput& out,
                     const ConversionContext& context) {
  if (!context.result->ok()) return;
  if (!type || type->is_enum || type->HasRepeatedFieldNames()) {
    // The value's route fails on unregistered types and decides which of the
    // repeated fields stays.
    BindingProperty value;
    MakeRecord(record, type, value,
               ConversionContext{context.registry, context.name, context.result});
    if (context.result->ok()) out.Value(value);
    return;
  }
  out.StartObject();
  // Members in name order, as the value keeps them.
  for (uint32_t index : type->fields_by_name) {
    const FieldDescription& field = type->fields[index];
    if (!field.converter || field.converter->Absent(record)) continue;
    ConversionContext field_context = context.WithName(field.name);
    if (field.omit_default() && field.converter->IsDefault(record, field_context)) continue;
    out.Key(field.name);
    field.converter->WriteJson(record, out, field_context);
    if (!context.result->ok()) return;
  }
  out.EndObject();
}

}  // namespace arx::binding
