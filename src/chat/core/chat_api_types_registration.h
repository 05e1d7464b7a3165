// Registration of the chat API's records and enumerations with the binding
// registry, in the order the host description lists them.
#pragma once

#include "binding/binding_registry.h"

namespace arx::chat {

// Every type of the chat API and of the client resources the plugin reads.
// A name already registered keeps its first registration.
void RegisterChatApiTypes(binding::BindingRegistry& registry);

// The core messaging type the plugin registers at the end of its start.
void RegisterDynamicConfigurationNotification(binding::BindingRegistry& registry);

inline constexpr char kDynamicConfigurationNotificationClass[] =
    "com.orvolabs.platform.client.dynamic.configuration.ClientDynamicConfigurationNotification";

}  // namespace arx::chat
