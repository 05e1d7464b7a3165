/*
 * Describes the runtime's own types and events to a module's registry, so that they can be handled
 * by name. Types are registered first, enumerations ahead of the records that use them, and the
 * events then refer to their payload records by name. One shared tag marks all these entries. A
 * small helper also turns a resource event type into text.
 */
#include "runtime/runtime_types.h"

#include "binding/binding_registry.h"
#include "binding/type_builder.h"

namespace arx::runtime {

using binding::RegisterEnum;
using binding::RegisterRecord;

// The switch has no default, so compilers that check enum switches can point out a newly added
// enumerator. A value outside the enumeration, such as 3 cast from an integer, reaches the return
// after the switch, so the result is never null.
const char* PluginResourceEventTypeName(PluginResourceEventType type) {
  switch (type) {
    case PluginResourceEventType::Create:
      return "Create";
    case PluginResourceEventType::Update:
      return "Update";
    case PluginResourceEventType::Delete:
      return "Delete";
  }
  return "";
}

// The quoted names are what the registry sees and are independent of the C++ identifiers: renaming
// a member does not change its registered name, and a new member stays unregistered until it gets
// a Field line here.
void RegisterRuntimeTypes(binding::BindingRegistry& registry) {
  constexpr const char* kTag = "oshell";
  RegisterEnum<PluginManagerState>(registry, "PluginManagerState")
      .Value("NotReady", PluginManagerState::NotReady)
      .Value("PluginsInitialized", PluginManagerState::PluginsInitialized)
      .Tag(kTag);
  RegisterRecord<PluginManagerResource>(registry, "PluginManagerResource")
      .Field("state", &PluginManagerResource::state)
      .Tag(kTag);
  RegisterEnum<PluginResourceEventType>(registry, "PluginResourceEventType")
      .Value("Create", PluginResourceEventType::Create)
      .Value("Update", PluginResourceEventType::Update)
      .Value("Delete", PluginResourceEventType::Delete)
      .Tag(kTag);
  RegisterRecord<PluginResourceEvent>(registry, "PluginResourceEvent")
      .Field("uri", &PluginResourceEvent::uri)
      .Field("eventType", &PluginResourceEvent::eventType)
      .Field("data", &PluginResourceEvent::data)
      .Tag(kTag);
  RegisterRecord<PluginLcdsEvent>(registry, "PluginLcdsEvent")
      .Field("clientId", &PluginLcdsEvent::clientId)
      .Field("subtopic", &PluginLcdsEvent::subtopic)
      .Field("typeName", &PluginLcdsEvent::typeName)
      .Field("body", &PluginLcdsEvent::body)
      .Tag(kTag);
  // No event below carries this record; it is registered as a type only.
  RegisterRecord<PluginLcdsResponse>(registry, "PluginLcdsResponse")
      .Field("typeName", &PluginLcdsResponse::typeName)
      .Field("body", &PluginLcdsResponse::body)
      .Tag(kTag);
  RegisterRecord<PluginServiceProxyResponse>(registry, "PluginServiceProxyResponse")
      .Field("uuid", &PluginServiceProxyResponse::uuid)
      .Field("serviceName", &PluginServiceProxyResponse::serviceName)
      .Field("methodName", &PluginServiceProxyResponse::methodName)
      .Field("payload", &PluginServiceProxyResponse::payload)
      .Field("status", &PluginServiceProxyResponse::status)
      .Field("error", &PluginServiceProxyResponse::error)
      .Tag(kTag);

  // Payloads are given as text, so the compiler cannot check them: each must equal a record name
  // registered above. Several events may share one payload, as the three service proxy events do.
  struct Event {
    const char* name;
    const char* payload;
    const char* description;
  } events[] = {
      {"OnJsonApiEvent", "PluginResourceEvent", "Fired when a resource is changed."},
      {"OnLcdsEvent", "PluginLcdsEvent",
       "Fired when a message is received over the LCDS connection."},
      {"OnServiceProxyUuidEvent", "PluginServiceProxyResponse",
       "Fired when a uuid-based service proxy message is received."},
      {"OnServiceProxyMethodEvent", "PluginServiceProxyResponse",
       "Fired when a method-based service proxy message is received."},
      {"OnServiceProxyAsyncEvent", "PluginServiceProxyResponse",
       "Fired when an async service proxy message is received."},
  };
  for (const Event& e : events) {
    // AddEvent can return null, in which case there is no event to tag and the loop goes on with
    // the next one.
    if (binding::EventDescription* event = registry.AddEvent(e.name, e.payload, e.description))
      event->tags.push_back(kTag);
  }
}

}  // namespace arx::runtime
