/*
 * Forwards accepted entries to the host's log function and counts its nonzero return as success;
 * without that function, writing fails.
 */
#include "runtime/plugin_log_target.h"

namespace arx::runtime {

PluginLogTarget::PluginLogTarget(HostFunctions* host)
    : LogTarget("PluginLogTarget", "#D| #L| #G| #M"), host_(host) {}

bool PluginLogTarget::Write(const LogEntry& entry, const std::string&) {
  if (!host_ || !host_->log) return false;
  return host_->log(host_, entry.level, entry.message.c_str()) != 0;
}

}  // namespace arx::runtime
