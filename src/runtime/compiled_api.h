// The host's view of the module's registry: the ApiDescription with its
// endpoint, type and event lists. Built once after registration; every text
// and record it points to lives here or in the registry until shutdown.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "binding/binding_registry.h"
#include "plx/host_interface.h"
#include "runtime/router.h"

namespace arx::runtime {

class AppModule;

class CompiledApi {
 public:
  // Every endpoint's invoke entry is `invoke`; its context word identifies the
  // function to it.
  CompiledApi(AppModule& module, const binding::BindingRegistry& registry, EndpointInvoke invoke);
  CompiledApi(const CompiledApi&) = delete;
  CompiledApi& operator=(const CompiledApi&) = delete;

  ApiDescription* description() { return &description_; }

 private:
  TypeReference Reference(const binding::TypeDescriptor& type);
  const char** Tags(const std::vector<std::string>& tags);

  ApiDescription description_{};
  std::vector<EndpointEntry> endpoints_;
  std::vector<EndpointContext> contexts_;
  std::vector<TypeEntry> types_;
  std::vector<EventEntry> events_;
  // Arrays that the entries above point into; a deque keeps them in place.
  std::deque<std::vector<ArgumentEntry>> arguments_;
  std::deque<std::vector<ArgumentLocation>> locations_;
  std::deque<std::vector<FieldEntry>> fields_;
  std::deque<std::vector<EnumValueEntry>> values_;
  std::deque<std::vector<const char*>> tags_;
};

}  // namespace arx::runtime
