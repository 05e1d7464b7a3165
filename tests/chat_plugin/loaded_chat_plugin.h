// The built plugin library, loaded and started against the test host, with a
// small store of core resources that the host answers requests from.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/binding_property.h"
#include "devhost/plugin_library.h"
#include "fake_host.h"
#include "plx/host_interface.h"

namespace arx::chat::testing {

class LoadedChatPlugin {
 public:
  struct Answer {
    uint32_t status = 0;
    std::string error;  // empty when the call succeeded
    binding::BindingProperty value;
    std::string json;  // the value as compact JSON
  };

  LoadedChatPlugin();
  ~LoadedChatPlugin();

  // Core resources answered to GET requests, as JSON texts by path.
  std::map<std::string, std::string> store;

  bool Create();
  bool Initialize();
  void Shutdown();
  bool created() const { return record_.callbacks != nullptr; }
  const ApiDescription& api() const { return *record_.api; }
  const std::string& load_error() const { return load_error_; }

  // Calls the endpoint whose function name is `function`.
  Answer Call(const std::string& function, uint32_t method, const std::string& path,
              const std::string& json_body = {});

  // A resource event of the core, as the host delivers it.
  void DeliverResourceEvent(const std::string& path, const char* event_type,
                            const std::string& json_data);
  // Any other event, its payload given as JSON.
  void DeliverEvent(const std::string& name, const std::string& json_payload);

  // Log lines at `level` that contain `text`.
  size_t CountLog(int level, const std::string& text) const;

  arx::testing::FakeHost host;

 private:
  std::string load_error_;
  std::unique_ptr<arx::devhost::PluginLibrary> library_;
  PluginRegistration record_{};
  bool shut_down_ = false;
};

}  // namespace arx::chat::testing
