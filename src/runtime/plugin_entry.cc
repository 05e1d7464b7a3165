/*
 * Hands a module to the host once the core's version passes and the module's registration and
 * compile steps have run in order.
 */
#include "runtime/plugin_entry.h"

#include "runtime/log.h"
#include "runtime/memory_counters.h"

namespace arx::runtime {

bool PluginEntry::IsCompatible(uint32_t major, uint32_t minor, uint32_t patch) {
  if (major != kApiMajor) return false;
  // The patch counts only when the minors are equal: against 17.1.0, a core at 17.2.0 passes and
  // one at 17.0.9 does not.
  if (minor != kApiMinor) return minor > kApiMinor;
  return patch >= kApiPatch;
}

void PluginEntry::Create(PluginRegistration* record, std::unique_ptr<AppModule> module) {
  if (!record || !module) return;
  if (!IsCompatible(record->apiMajor, record->apiMinor, record->apiPatch)) {
    // Fatal for this core: report and go no further.
    ReportAssertion("ALE-EECF0606", nullptr);
    return;
  }
  module->SetIdentity(kShortName);
  module->RegisterRuntimeApi();
  module->RegisterApi();
  module->CompileApi();
  PluginCallbacks* callbacks = module->callbacks();
  callbacks->getMemoryStats = [](void*, MemoryStats* out) { MemoryCounters::Fill(out); };
  // These fields came in with the core's version and go back with the plugin's.
  record->apiMajor = kApiMajor;
  record->apiMinor = kApiMinor;
  record->apiPatch = kApiPatch;
  record->callbacks = callbacks;
  record->name = kShortName;
  record->api = module->api();
  record->context = module.release();  // back through the shutdown callback
}

}  // namespace arx::runtime
