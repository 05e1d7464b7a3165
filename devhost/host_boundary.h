// The host functions a plugin calls, and what stands behind them: the core's resources,
// the subscriptions, event delivery, timers, yields, waits and the plugin's log. The
// program and the tests share it; tests reach in through the hooks below.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "devhost/call_clock.h"
#include "devhost/core_service.h"
#include "devhost/event_stream.h"
#include "devhost/event_value.h"
#include "devhost/host_log.h"
#include "devhost/plugin_thread.h"
#include "devhost/subscription_table.h"
#include "plx/host_interface.h"

namespace arx::devhost {

// Sees every host call the plugin makes, before the host acts on it. Runs on the
// plugin's calling thread.
class HostCallObserver {
 public:
  virtual ~HostCallObserver() = default;
  virtual void OnRequest(const NativeRequest& request) {}
  virtual void OnSendEvent(const NativeEvent& event) {}
  virtual void OnSubscribe(const char* name, const Subscription& subscription) {}
  virtual void OnUnsubscribe(const char* name, uintptr_t plugin_handle) {}
  virtual void OnSetTimer(const char* name, double seconds) {}
  virtual void OnYield() {}
  virtual void OnBeginWait(const char* label) {}
  virtual void OnEndWait() {}
  virtual void OnLog(int32_t level, const char* message) {}
};

// A timer kept for running by hand.
struct HeldTimer {
  std::string name;
  double seconds;
};

class HostBoundary {
 public:
  // Answers a request in place of the core; false leaves it to the core.
  using RequestHook = std::function<bool(NativeResponse* out, NativeRequest* in)>;
  using YieldHook = std::function<void()>;

  HostBoundary(HostLog& log, CoreService& core, EventStream& events, PluginThread& thread);
  HostBoundary(const HostBoundary&) = delete;
  HostBoundary& operator=(const HostBoundary&) = delete;

  // Valid as long as this object; the handle is this object's address.
  HostContext* context() { return &context_; }
  uintptr_t plugin_handle() const { return context_.pluginHandle; }

  // Whether calls into the plugin are allowed now (between initialize and the end of
  // shutdown, or while in-process code is attached). Timers and events wait for nothing
  // outside that span: they are dropped.
  void SetLive(bool live) { live_ = live; }
  bool live() const { return live_.load(); }
  // The source name of the plugin's log lines.
  void SetLogSource(const std::string& source);
  // Forgets subscriptions and held work; for after shutdown.
  void Reset();

  // Hooks. Set them before the plugin can call in; they are read without a lock.
  void SetObserver(HostCallObserver* observer) { observer_ = observer; }
  // Times the host functions and the callbacks into the plugin (not owned).
  void SetCallClock(CallClock* clock) { clock_ = clock; }
  void SetRequestHook(RequestHook hook) { request_hook_ = std::move(hook); }
  // Runs in yield in place of the plugin thread's pending work.
  void SetYieldHook(YieldHook hook) { yield_hook_ = std::move(hook); }
  // While held, timers and event deliveries wait for RunHeldWork instead of going to the
  // plugin thread.
  void HoldWork(bool hold);
  // Runs the held work present now, in order, on the calling thread; work added meanwhile
  // waits for the next call. Returns how much ran.
  size_t RunHeldWork();
  std::vector<HeldTimer> held_timers() const;

  // Delivers an event to the subscribers of that name through the plugin thread (or the
  // held work); returns how many.
  size_t DeliverEvent(const std::string& name, JsonValuePtr payload);
  // The same with the value made ahead (null: an empty value); every delivery shares it.
  size_t DeliverEvent(const std::string& name, std::shared_ptr<const EventValue> value,
                      std::vector<Subscription> subscribers);
  // Delivers an event to the subscribers of that name on the calling thread, before it
  // returns; the value stays the caller's. Returns how many.
  size_t DeliverNow(const std::string& name, const NativeValue& value);
  // Shows a change of a core resource on the event stream and delivers it under its
  // resource event name and "OnJsonApiEvent".
  void OnResourceChange(const ResourceChange& change);

  std::vector<std::string> open_waits() const;
  size_t subscription_count() const { return subscriptions_.size(); }
  uint64_t events_sent() const { return events_sent_.load(); }

 private:
  // The table handed to the plugin, with the way back to this object.
  struct Binding {
    HostFunctions functions;
    HostBoundary* boundary;
  };
  struct HeldWork {
    bool timer;
    HeldTimer what;
    PluginThread::Task task;
  };

  static HostBoundary* From(HostFunctions* self);
  // The clock set, or one that is never enabled.
  CallClock& clock();
  static int32_t HostRequest(HostFunctions* self, NativeResponse* out, NativeRequest* in);
  static int32_t HostReserved(HostFunctions* self, void* a, void* b);
  static int32_t HostSendEvent(HostFunctions* self, NativeEvent* event);
  static int32_t HostSubscribe(HostFunctions* self, const char* name, uintptr_t plugin_handle,
                               HostEventCallback callback, void* user, int32_t kind);
  static int32_t HostUnsubscribe(HostFunctions* self, const char* name, uintptr_t plugin_handle);
  static int32_t HostSetTimer(HostFunctions* self, const char* name, HostTimerCallback callback,
                              void* user, double seconds, int32_t zero);
  static int32_t HostYield(HostFunctions* self);
  static int32_t HostBeginWait(HostFunctions* self, const char* label, int32_t zero);
  static int32_t HostEndWait(HostFunctions* self);
  static int32_t HostLogEntry(HostFunctions* self, int32_t level, const char* message);
  static void FreeResponse(NativeResponse* response);
  void CallSubscriber(const Subscription& subscription, const std::string& name,
                      const NativeValue& value);

  // Hands work to the plugin thread, or holds it.
  void Schedule(bool timer, const std::string& name, double seconds, PluginThread::Task task);
  void AnswerFromCore(NativeResponse* out, const NativeRequest& in);
  void PublishToStream(const char* source, const std::string& name,
                       const rapidjson::Value& payload);

  HostLog& log_;
  CoreService& core_;
  EventStream& events_;
  PluginThread& thread_;
  Binding binding_{};
  HostContext context_{};
  std::atomic<bool> live_{false};
  std::string log_source_ = "plugin";
  SubscriptionTable subscriptions_;
  std::atomic<uint64_t> events_sent_{0};
  mutable std::mutex waits_mutex_;
  std::vector<std::string> waits_;

  HostCallObserver* observer_ = nullptr;
  CallClock* clock_ = nullptr;
  RequestHook request_hook_;
  YieldHook yield_hook_;
  mutable std::mutex held_mutex_;
  bool hold_ = false;
  std::deque<HeldWork> held_;
};

}  // namespace arx::devhost
