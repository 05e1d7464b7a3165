// Passes every entry to the host's log function: the plugin's log while it runs.
#pragma once

#include "plx/host_interface.h"
#include "runtime/log_target.h"

namespace arx::runtime {

class PluginLogTarget : public LogTarget {
 public:
  // The host's table is not owned and must outlive the target.
  explicit PluginLogTarget(HostFunctions* host);

 protected:
  // The format is ignored: the host gets the level and the raw message.
  bool Write(const LogEntry& entry, const std::string& format) override;

 private:
  HostFunctions* host_;
};

}  // namespace arx::runtime
