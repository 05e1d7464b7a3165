// A stand-in for the client core: a HostFunctions table that records every call
// and answers requests, timers and yields as a test tells it to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plx/host_interface.h"

namespace arx::testing {

class FakeHost {
 public:
  struct Subscription {
    std::string name;
    uintptr_t handle;
    HostEventCallback callback;
    void* user;
    int32_t kind;
  };
  struct Timer {
    std::string name;
    HostTimerCallback callback;
    void* user;
    double seconds;
  };
  struct LogLine {
    int32_t level;
    std::string message;
  };
  struct SentEvent {
    std::string name;
    uint32_t kind;
  };
  struct Request {
    uint32_t method;
    std::string path;
    uint32_t argument_count;
    uintptr_t origin;
  };

  static constexpr uintptr_t kPluginHandle = 0x5eed;

  FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HostContext* context() { return &context_; }
  HostFunctions* functions() { return &table_.functions; }

  // Answers the plugin's requests; without it every request gets status 404
  // and the error "not found".
  std::function<void(NativeResponse* out, NativeRequest* in)> on_request;
  // Runs inside yield, for example to call into the plugin again.
  std::function<void()> on_yield;

  // Runs every pending timer once, in the order they were set (timers set while
  // running wait for the next call). Returns how many ran.
  size_t RunTimers();
  // Delivers an event to every subscriber of `name`.
  void Deliver(const std::string& name, const NativeValue& value);

  std::vector<Request> requests;
  std::vector<SentEvent> sent_events;
  std::vector<Subscription> subscriptions;
  std::vector<std::string> unsubscriptions;
  std::vector<Timer> timers;
  std::vector<LogLine> log;
  std::vector<std::string> waits;  // "begin <label>" / "end"
  int yields = 0;

 private:
  struct Table {
    HostFunctions functions;
    FakeHost* owner;
  };
  static FakeHost& Of(HostFunctions* self);

  Table table_;
  HostContext context_;
};

// Helpers to build interface values in tests. The texts are borrowed.
NativeValue TextValue(const char* text);
NativeField Field(const char* key, NativeValue value);
NativeValue Record(NativeField* fields, uint32_t count);

}  // namespace arx::testing
