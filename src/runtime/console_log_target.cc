/*
 * Writes formatted log lines to a standard stream and flushes after each, so a line is not left in
 * the buffer if the process dies.
 */
#include "runtime/console_log_target.h"

#include "runtime/log_formatter.h"
#include "runtime/log_manager.h"

namespace arx::runtime {

bool BaseConsoleLogTarget::Write(const LogEntry& entry, const std::string& format) {
  std::string line = LogFormatter::Format(format, entry);
  bool ok = fwrite(line.data(), 1, line.size(), stream_) == line.size();
  fflush(stream_);
  return ok;
}

StdErrLogTarget::StdErrLogTarget()
    : BaseConsoleLogTarget("StdErrLogTarget", "#E(#T): #L| #M", stderr) {
  SetMasks(kLogDbg, kLogGen);
  Enable();
}

StdOutLogTarget::StdOutLogTarget() : BaseConsoleLogTarget("StdOutLogTarget", "#M", stdout) {
  SetMasks(kLogGen, kLogDbg);
}

DebuggerConsoleLogTarget::DebuggerConsoleLogTarget()
    : BaseConsoleLogTarget("DebuggerConsoleLogTarget", "#E(#T): #L| #M", stderr) {
  // Nothing is excluded here: an entry tagged both DBG and GEN passes, while StdErrLogTarget
  // refuses it for its GEN bit.
  SetMasks(kLogDbg, 0);
  Enable();
}

}  // namespace arx::runtime
