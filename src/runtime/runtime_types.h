// The runtime's own API types and events, registered in every module's registry
// (tag "oshell"): resource events, LCDS messages and service-proxy answers.
#pragma once

#include <cstdint>
#include <string>

#include "binding/binding_property.h"

namespace arx::binding {
class BindingRegistry;
}

namespace arx::runtime {

enum class PluginManagerState : int32_t { NotReady = 0, PluginsInitialized = 1 };

struct PluginManagerResource {
  PluginManagerState state = PluginManagerState::NotReady;
};

enum class PluginResourceEventType : int32_t { Create = 0, Update = 1, Delete = 2 };

// "Create", "Update" or "Delete".
const char* PluginResourceEventTypeName(PluginResourceEventType type);

struct PluginResourceEvent {
  std::string uri;
  PluginResourceEventType eventType = PluginResourceEventType::Create;
  binding::BindingProperty data;
};

struct PluginLcdsEvent {
  std::string clientId;
  std::string subtopic;
  std::string typeName;
  binding::BindingProperty body;
};

struct PluginLcdsResponse {
  std::string typeName;
  binding::BindingProperty body;
};

struct PluginServiceProxyResponse {
  std::string uuid;
  std::string serviceName;
  std::string methodName;
  std::string payload;
  std::string status;
  std::string error;
};

// Registers the types above and the events "OnJsonApiEvent", "OnLcdsEvent",
// "OnServiceProxyUuidEvent", "OnServiceProxyMethodEvent" and "OnServiceProxyAsyncEvent".
void RegisterRuntimeTypes(binding::BindingRegistry& registry);

}  // namespace arx::runtime
