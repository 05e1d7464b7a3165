// What the library's Create export does with the host's registration record:
// check the core's API version, let the module register its API and hand the
// module to the host.
#pragma once

#include <cstdint>
#include <memory>

#include "plx/host_interface.h"
#include "runtime/app_module.h"

namespace arx::runtime {

class PluginEntry {
 public:
  static constexpr uint32_t kApiMajor = 17;
  static constexpr uint32_t kApiMinor = 1;
  static constexpr uint32_t kApiPatch = 0;
  static constexpr const char* kShortName = "arx-chat";

  // Same major and a (minor, patch) not below the plugin's.
  static bool IsCompatible(uint32_t major, uint32_t minor, uint32_t patch);

  // Fills `record` and gives the module to the host (it comes back through the
  // shutdown callback). A refused core gets the assertion report, the module
  // is destroyed and the record is left as it was.
  static void Create(PluginRegistration* record, std::unique_ptr<AppModule> module);
};

}  // namespace arx::runtime
