// The registry of one application module: records and enumerations (by name
// and by native type hash), functions and events. Registration happens once at
// start-up; the first registration of a name wins. Lookups may run on any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/registered_type.h"
#include "binding/type_descriptor.h"

namespace arx::binding {

class BindingRegistry;

// Fills a type that BeginType started. When the name was registered before,
// the builder is inactive and every call does nothing.
class TypeBuilder {
 public:
  explicit TypeBuilder(RegisteredType* type) : type_(type) {}

  bool active() const { return type_ != nullptr; }
  RegisteredType* type() const { return type_; }

  TypeBuilder& AddField(std::string_view name, std::string_view description, uint32_t offset,
                        uint32_t native_type, TypeDescriptor type, TypeDescriptor second_type,
                        uint32_t flags, std::unique_ptr<FieldConverter> converter);
  TypeBuilder& AddValue(std::string_view name, int32_t value, std::string_view description = {});
  TypeBuilder& SetDescription(std::string_view description);
  TypeBuilder& AddTag(std::string_view tag);  // ignored when empty

 private:
  RegisteredType* type_;
};

// Where an argument of a function comes from.
enum class ArgumentLocation : uint8_t { kUnspecified = 0, kQuery = 1, kPath = 2, kBody = 5 };

struct ArgumentDescription {
  std::string name;
  uint32_t name_hash = 0;
  std::string description;
  TypeDescriptor type;
  TypeDescriptor second_type;
  ArgumentLocation location = ArgumentLocation::kUnspecified;
  bool optional = false;
};

struct HttpBinding {
  std::string path_template;
  uint8_t method = 0;       // NativeRequest numbering; 0 any
  std::string method_name;  // only with method 8
};

// Calls a registered function's handler; the router defines what a call is.
class FunctionInvoker {
 public:
  virtual ~FunctionInvoker() = default;
};

struct FunctionDescription {
  std::string name;
  std::string name_space;
  std::string description;
  std::string help;
  TypeDescriptor return_type;
  std::vector<ArgumentDescription> arguments;  // in handler order
  HttpBinding binding;
  std::vector<std::string> tags;
  bool thread_safe = false;
  std::string async_type;  // empty for synchronous functions
  std::unique_ptr<FunctionInvoker> invoker;
};

struct EventDescription {
  std::string name;
  std::string name_space;
  std::string payload_type;  // registered type name of the payload
  std::string description;
  std::vector<std::string> tags;
};

class BindingRegistry {
 public:
  // Registers the built-in and help types and the built-in event.
  BindingRegistry();
  ~BindingRegistry();
  BindingRegistry(const BindingRegistry&) = delete;
  BindingRegistry& operator=(const BindingRegistry&) = delete;

  // Starts a record or an enumeration; inactive when the name is taken.
  TypeBuilder BeginType(uint32_t size, std::string_view name, uint32_t type_hash, bool is_enum);

  const RegisteredType* FindType(std::string_view name) const;
  const RegisteredType* FindTypeByHash(uint32_t type_hash) const;
  // Name of an enumeration number; empty when not a registered value.
  std::string_view EnumValueName(const RegisteredType& type, int32_t value) const;
  // Number of an enumeration value name; false when not registered.
  bool EnumValueNumber(const RegisteredType& type, std::string_view name, int32_t* value) const;

  // Types in registration order (a snapshot).
  std::vector<const RegisteredType*> Types() const;

  // Adds a function; null when the name is already registered.
  FunctionDescription* AddFunction(std::string_view name);
  const FunctionDescription* FindFunction(std::string_view name) const;
  const std::vector<std::unique_ptr<FunctionDescription>>& functions() const { return functions_; }

  // Adds an event; null when the name is already registered.
  EventDescription* AddEvent(std::string_view name, std::string_view payload_type,
                             std::string_view description);
  const EventDescription* FindEvent(std::string_view name) const;
  const std::vector<std::unique_ptr<EventDescription>>& events() const { return events_; }

 private:
  mutable std::mutex types_lock_;
  std::vector<std::unique_ptr<RegisteredType>> types_;
  std::unordered_map<std::string_view, RegisteredType*> types_by_name_;
  std::unordered_map<uint32_t, RegisteredType*> types_by_hash_;
  std::vector<std::unique_ptr<FunctionDescription>> functions_;
  std::vector<std::unique_ptr<EventDescription>> events_;
};

}  // namespace arx::binding
