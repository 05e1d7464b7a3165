// The library's three exports.
#include <memory>

#include "chat/plugin/chat_plugin.h"
#include "plx/host_interface.h"
#include "runtime/event_xml_log_target.h"
#include "runtime/plugin_entry.h"

extern "C" {

// C linkage and default visibility keep the exported name unmangled and findable in the library's
// dynamic symbols. Ownership of the new plugin object passes to the entry code together with the
// host's record.
__attribute__((visibility("default"))) void Create(PluginRegistration* record) {
  arx::runtime::PluginEntry::Create(record, std::make_unique<arx::chat::ChatPlugin>());
}

__attribute__((visibility("default"))) NativeEventXmlCallback RegisterNativeEventCallback(
    NativeEventXmlCallback callback) {
  return arx::runtime::EventXmlLogTarget::SetCallback(callback);
}

__attribute__((visibility("default"))) void EnableEventXMLLogTarget(void) {
  arx::runtime::EventXmlLogTarget::EnableOnce();
}

}  // extern "C"
