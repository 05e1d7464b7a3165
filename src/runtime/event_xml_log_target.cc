/*
 * Delivers log entries as XML text to a callback. EnableOnce puts the single target into the log
 * manager, whose offers then reach Write; that builds the document and calls whatever g_callback
 * holds at the time. The callback may therefore be set before or after EnableOnce.
 */
#include "runtime/event_xml_log_target.h"

#include <atomic>
#include <mutex>

#include "runtime/log_formatter.h"
#include "runtime/log_manager.h"

namespace arx::runtime {
namespace {

// Atomic because the callback can be replaced while another thread is writing an entry.
std::atomic<NativeEventXmlCallback> g_callback{nullptr};

void AppendParam(std::string& out, const char* name, const std::string& value) {
  // Values go in as they are: the receiver reads them as plain text.
  out += "      <";
  out += name;
  out += ">";
  out += value;
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

EventXmlLogTarget::EventXmlLogTarget() : LogTarget("EventXMLLogTarget", "#M") {}

EventXmlLogTarget& EventXmlLogTarget::Instance() {
  // Leaves the manager before it goes, when the library is unloaded.
  struct Holder {
    EventXmlLogTarget* target = new EventXmlLogTarget();
    ~Holder() {
      // The manager keeps plain pointers, so the target has to leave it before the delete.
      // Exists() is asked first because Instance() would create a manager just for the removal.
      if (LogManager::Exists()) LogManager::Instance().RemoveTarget(target);
      delete target;
    }
  };
  static Holder holder;
  return *holder.target;
}

void EventXmlLogTarget::EnableOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    EventXmlLogTarget& target = Instance();
    target.Enable();
    LogManager::Instance().AddTarget(&target);
  });
}

NativeEventXmlCallback EventXmlLogTarget::SetCallback(NativeEventXmlCallback callback) {
  g_callback.store(callback);
  return callback;
}

NativeEventXmlCallback EventXmlLogTarget::callback() { return g_callback.load(); }

// The format shapes just the Message element; level and category names have elements of their own.
std::string EventXmlLogTarget::BuildEvent(const LogEntry& entry, const std::string& format) {
  std::string message = LogFormatter::Format(format, entry);
  std::string xml = "<?xml version=\"1.0\"?>\n<Event>\n   <Name>Log</Name>\n   <Params>\n";
  AppendParam(xml, "Type", LogFormatter::LevelName(entry.level));
  AppendParam(xml, "Tags", LogManager::Instance().CategoryNames(entry.categories));
  AppendParam(xml, "Message", message);
  xml += "   </Params>\n</Event>\n";
  return xml;
}

bool EventXmlLogTarget::Write(const LogEntry& entry, const std::string& format) {
  std::string xml = BuildEvent(entry, format);
  // Loaded once, so the pointer tested is the pointer called even if SetCallback runs in between.
  // Without a callback the result is false.
  NativeEventXmlCallback callback = g_callback.load();
  return callback && callback(xml.c_str()) != 0;
}

}  // namespace arx::runtime
