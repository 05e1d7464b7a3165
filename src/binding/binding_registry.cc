#include "binding/binding_registry.h"

#include <algorithm>
#include "binding/builtin_types.h"

#include "binding/fnv1a.h"
#include "binding/text_table.h"

namespace arx::binding {

TypeBuilder& TypeBuilder::AddField(std::string_view name, std::string_view description,
                                   uint32_t offset, uint32_t native_type, TypeDescriptor type,
                                   TypeDescriptor second_type, uint32_t flags,
                                   std::unique_ptr<FieldConverter> converter) {
  if (!type_ || type_->is_enum) return *this;
  FieldDescription field;
  field.name = std::string(name);
  field.name_hash = Fnv1a(name);
  field.text_hash = TextTable::Hash(name);
  field.description = std::string(description);
  field.offset = offset;
  field.native_type = native_type;
  field.type = type;
  if (second_type.code != TypeCode::kNone) field.second_type = second_type;
  field.flags = flags;
  field.converter = std::move(converter);
  auto& order = type_->fields_by_name;
  auto after = std::upper_bound(
      order.begin(), order.end(), name,
      [&](std::string_view n, uint32_t i) { return n < std::string_view(type_->fields[i].name); });
  // Equal names sit side by side in name order.
  if (after != order.begin() && type_->fields[*(after - 1)].name == name)
    type_->repeated_field_names = true;
  order.insert(after, static_cast<uint32_t>(type_->fields.size()));
  type_->fields.push_back(std::move(field));
  return *this;
}

TypeBuilder& TypeBuilder::AddValue(std::string_view name, int32_t value,
                                   std::string_view description) {
  if (!type_ || !type_->is_enum) return *this;
  // The entry points back to its type, so a value found on its own still leads to its enumeration.
  EnumValueDescription entry{std::string(name), value, std::string(description), type_};
  type_->values.emplace(std::string(name), std::move(entry));
  return *this;
}

TypeBuilder& TypeBuilder::SetDescription(std::string_view description) {
  if (type_) type_->description = std::string(description);
  return *this;
}

TypeBuilder& TypeBuilder::AddTag(std::string_view tag) {
  if (type_ && !tag.empty()) type_->tags.emplace_back(tag);
  return *this;
}

// Built-in names are taken before a caller can reach the registry, so a later BeginType with one
// of them gets an inactive builder.
BindingRegistry::BindingRegistry() { RegisterBuiltinTypes(*this); }

BindingRegistry::~BindingRegistry() = default;

TypeBuilder BindingRegistry::BeginType(uint32_t size, std::string_view name, uint32_t type_hash,
                                       bool is_enum) {
  std::lock_guard<std::mutex> lock(types_lock_);
  // The check shares one lock with the insertion below, so two threads cannot both register a
  // name.
  if (types_by_name_.count(name)) return TypeBuilder(nullptr);
  auto type = std::make_unique<RegisteredType>();
  // Enumeration values are int32_t, so the size passed in is ignored for them.
  type->size = is_enum ? 4 : size;
  type->is_enum = is_enum;
  type->name = std::string(name);
  type->type_hash = type_hash;
  type->registry = this;
  RegisteredType* raw = type.get();
  types_.push_back(std::move(type));
  // The key is a view of the type's own name, not of the argument, which may not outlive the call.
  // Changing that name later would break the map.
  types_by_name_.emplace(raw->name, raw);
  // A native type registered under two names keeps its first description.
  types_by_hash_.emplace(type_hash, raw);
  return TypeBuilder(raw);
}

const RegisteredType* BindingRegistry::FindType(std::string_view name) const {
  std::lock_guard<std::mutex> lock(types_lock_);
  auto it = types_by_name_.find(name);
  return it == types_by_name_.end() ? nullptr : it->second;
}

const RegisteredType* BindingRegistry::FindTypeByHash(uint32_t type_hash) const {
  std::lock_guard<std::mutex> lock(types_lock_);
  auto it = types_by_hash_.find(type_hash);
  return it == types_by_hash_.end() ? nullptr : it->second;
}

// The returned view points into the registered value, not into a copy.
std::string_view BindingRegistry::EnumValueName(const RegisteredType& type, int32_t value) const {
  const EnumValueDescription* found = type.FindValue(value);
  return found ? std::string_view(found->name) : std::string_view();
}

bool BindingRegistry::EnumValueNumber(const RegisteredType& type, std::string_view name,
                                      int32_t* value) const {
  const EnumValueDescription* found = type.FindValue(name);
  // On failure *value keeps what the caller had in it.
  if (!found) return false;
  *value = found->value;
  return true;
}

std::vector<const RegisteredType*> BindingRegistry::Types() const {
  std::lock_guard<std::mutex> lock(types_lock_);
  std::vector<const RegisteredType*> out;
  out.reserve(types_.size());
  for (const auto& type : types_) out.push_back(type.get());
  return out;
}

FunctionDescription* BindingRegistry::AddFunction(std::string_view name) {
  if (FindFunction(name)) return nullptr;
  auto function = std::make_unique<FunctionDescription>();
  function->name = std::string(name);
  functions_.push_back(std::move(function));
  return functions_.back().get();
}

// A linear search by exact name; AddFunction runs it too, so each registration scans the functions
// before it.
const FunctionDescription* BindingRegistry::FindFunction(std::string_view name) const {
  for (const auto& function : functions_) {
    if (function->name == name) return function.get();
  }
  return nullptr;
}

EventDescription* BindingRegistry::AddEvent(std::string_view name, std::string_view payload_type,
                                            std::string_view description) {
  if (FindEvent(name)) return nullptr;
  auto event = std::make_unique<EventDescription>();
  event->name = std::string(name);
  // The payload type is kept as text and not looked up, so its type may be registered later.
  event->payload_type = std::string(payload_type);
  event->description = std::string(description);
  events_.push_back(std::move(event));
  return events_.back().get();
}

const EventDescription* BindingRegistry::FindEvent(std::string_view name) const {
  for (const auto& event : events_) {
    if (event->name == name) return event.get();
  }
  return nullptr;
}

}  // namespace arx::binding
