// The host side of the plugin boundary: loads the plugin, gives it the host functions,
// runs every call into it on one plugin thread and answers its requests from the core.
// In-process code (tests) may attach instead of loading a library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "devhost/call_clock.h"
#include "devhost/core_service.h"
#include "devhost/event_stream.h"
#include "devhost/host_boundary.h"
#include "devhost/host_log.h"
#include "devhost/plugin_library.h"
#include "devhost/plugin_thread.h"
#include "devhost/route_table.h"
#include "plx/host_interface.h"

namespace arx::devhost {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// One HTTP call of a plugin endpoint, as the front received it.
struct EndpointCall {
  std::string method;  // HTTP method text
  std::string path;    // still percent-encoded; the plugin decodes its captures itself
  TextPairs query;     // decoded; passed as named arguments
  TextPairs headers;
  bool has_body = false;
  std::string content_type;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  TextPairs headers;
};

// Renders an error answer: {"httpStatus": status, "message": message}.
HttpAnswer ErrorAnswer(int status, const std::string& message);

struct CoreVersion {
  uint32_t major = 17;
  uint32_t minor = 1;
  uint32_t patch = 0;
};

class PluginHost {
 public:
  PluginHost(HostLog& log, CoreService& core, EventStream& events);
  ~PluginHost();  // shuts the plugin down when it still runs
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Opens the library and calls Create on the plugin thread; reads the description.
  bool Load(const std::string& library_path, std::string* error, CoreVersion core = {});
  // Calls initialize; false when the plugin refuses to start.
  bool Initialize(std::string* error);
  // Calls shutdown once; later calls do nothing.
  void Shutdown();

  // Hands out the host functions to plugin code that runs in this process without a
  // library, on threads of its own; host calls are live until Detach. Null when a plugin
  // was loaded or attached before.
  HostContext* Attach();
  void Detach();

  // Calls the endpoint: on this thread when the plugin is idle, otherwise through the plugin
  // thread, answering 504 when that takes longer than timeout (a call this thread runs
  // itself ends when the plugin's handler does).
  HttpAnswer Invoke(const EndpointRoute& route, EndpointCall call,
                    std::chrono::milliseconds timeout);
  // Delivers an event to the plugin's subscribers of that name; returns how many.
  size_t DeliverEvent(const std::string& name, JsonValuePtr payload);

  const ApiDescription* api() const { return registration_.api; }
  const RouteTable& routes() const { return routes_; }
  const std::string& plugin_name() const { return plugin_name_; }
  std::string plugin_version() const;
  bool running() const { return state_.load() == State::kRunning; }
  bool shut_down() const { return state_.load() == State::kShutDown; }
  std::vector<std::string> open_waits() const { return boundary_.open_waits(); }
  size_t subscription_count() const { return boundary_.subscription_count(); }
  uint64_t events_sent() const { return boundary_.events_sent(); }
  // Reads the plugin's memory counters; false when no loaded plugin offers them.
  bool ReadMemoryStats(MemoryStats* out) const;
  PluginThread& thread() { return thread_; }
  // Times the calls between host and plugin once enabled.
  CallClock& clock() { return clock_; }
  // The host functions and their hooks.
  HostBoundary& boundary() { return boundary_; }
  const HostBoundary& boundary() const { return boundary_; }

 private:
  enum class State { kEmpty, kCreated, kRunning, kShuttingDown, kShutDown, kAttached };

  // An endpoint's answer as the plugin thread leaves it: finished, or with the plugin's value
  // still to be written as JSON by the caller's thread, so that the one plugin thread does
  // not spend its time on text. The plugin's response is released when this goes, from
  // whichever thread that is; the response's free entry is safe on any thread.
  struct Outcome {
    Outcome() = default;
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;
    ~Outcome();

    HttpAnswer answer;
    NativeResponse response{};  // holds the value while render is set
    bool render = false;
    bool keep_body = false;  // false for a 204: the value is checked, not sent
    // Times the release of the response, a call into the plugin too.
    CallClock* clock = nullptr;
    std::string label;
  };

  // Runs on the plugin thread.
  std::unique_ptr<Outcome> RunEndpoint(const EndpointEntry* entry, const EndpointCall& call);
  // Runs on the caller's thread.
  static HttpAnswer Render(Outcome& outcome);

  HostLog& log_;
  CoreService& core_;
  PluginRegistration registration_{};
  std::string plugin_name_;
  RouteTable routes_;
  std::atomic<State> state_{State::kEmpty};
  std::unique_ptr<PluginLibrary> library_;
  // Copied at load: the callback table dies with the plugin object, the function lives as long
  // as the library.
  std::atomic<void (*)(void*, MemoryStats*)> get_memory_stats_{nullptr};
  CallClock clock_;
  // Posts to thread_, which is declared after it so that the thread stops first.
  HostBoundary boundary_;
  // Last member: its thread stops before anything it may touch goes away.
  PluginThread thread_;
};

}  // namespace arx::devhost
