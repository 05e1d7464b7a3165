// Hands every entry, wrapped in a small XML event document, to the native event
// callback that the host registers through the library's exports.
#pragma once

#include "plx/host_interface.h"
#include "runtime/log_target.h"

namespace arx::runtime {

class EventXmlLogTarget : public LogTarget {
 public:
  // The process-wide target, created on first use (not yet added to the manager).
  static EventXmlLogTarget& Instance();

  // Adds the target to the log manager and enables it; later calls do nothing.
  static void EnableOnce();

  // Stores the process-wide callback (null removes it) and returns it.
  static NativeEventXmlCallback SetCallback(NativeEventXmlCallback callback);
  static NativeEventXmlCallback callback();

  // The event document for one entry, as the callback receives it.
  static std::string BuildEvent(const LogEntry& entry, const std::string& format);

 protected:
  bool Write(const LogEntry& entry, const std::string& format) override;

 private:
  EventXmlLogTarget();
};

}  // namespace arx::runtime
