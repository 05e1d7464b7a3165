// The development host's core, attached to plugin code that runs in the test's own
// process: it records every host call, lets a test answer requests before the core's
// (empty) store does, runs yields, timers and events as the test says, and delivers
// events on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/plugin_host.h"
#include "plx/host_interface.h"

namespace arx::testing {

class FakeHost : private devhost::HostCallObserver {
 public:
  struct Subscription {
    std::string name;
    uintptr_t handle;
    HostEventCallback callback;
    void* user;
    int32_t kind;
  };
  struct LogLine {
    int32_t level;
    std::string message;
  };
  struct SentEvent {
    std::string name;
    std::string payload;  // RenderValue of the event's value
  };
  struct Request {
    uint32_t method;
    std::string path;
    uint32_t argument_count;
    uintptr_t origin;
  };

  FakeHost();
  ~FakeHost() override;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HostContext* context() { return context_; }
  uintptr_t plugin_handle() const { return context_->pluginHandle; }
  devhost::PluginHost& host() { return host_; }
  devhost::CoreStore& store() { return store_; }
  devhost::CoreService& core() { return core_; }

  // Answers the plugin's requests; without it the core answers from its store, which
  // starts empty (a GET gets status 404).
  std::function<void(NativeResponse* out, NativeRequest* in)> on_request;
  // Runs inside yield, for example to call into the plugin again.
  std::function<void()> on_yield;

  // Runs every pending timer and event delivery once, in the order they came (those that
  // come while running wait for the next call). Returns how many ran.
  size_t RunTimers();
  // The timers waiting for RunTimers.
  std::vector<devhost::HeldTimer> timers() const;
  // Delivers an event to every subscriber of `name` before returning.
  void Deliver(const std::string& name, const NativeValue& value);

  // Every call, in order; clearing them forgets the record, not the host's state.
  std::vector<Request> requests;
  std::vector<SentEvent> sent_events;
  std::vector<Subscription> subscriptions;  // subscribe calls
  std::vector<std::string> unsubscriptions;
  std::vector<LogLine> log;
  std::vector<std::string> waits;  // "begin <label>" / "end"
  int yields = 0;

 private:
  void OnRequest(const NativeRequest& request) override;
  void OnSendEvent(const NativeEvent& event) override;
  void OnSubscribe(const char* name, const devhost::Subscription& subscription) override;
  void OnUnsubscribe(const char* name, uintptr_t plugin_handle) override;
  void OnYield() override;
  void OnBeginWait(const char* label) override;
  void OnEndWait() override;
  void OnLog(int32_t level, const char* message) override;

  devhost::HostLog host_log_;
  devhost::CoreStore store_;
  devhost::CoreService core_{store_};
  devhost::EventStream events_;
  devhost::PluginHost host_{host_log_, core_, events_};
  HostContext* context_ = nullptr;
  // A plugin with a live connection logs and publishes from its connection's thread too.
  std::mutex log_mutex_;
  std::mutex events_mutex_;
};

// A compact text of an interface value: null, true, 5, 'text', [a,b], {k:v}.
std::string RenderValue(const NativeValue& value);

// Helpers to build interface values in tests. The texts are borrowed.
NativeValue TextValue(const char* text);
NativeField Field(const char* key, NativeValue value);
NativeValue Record(NativeField* fields, uint32_t count);

}  // namespace arx::testing
