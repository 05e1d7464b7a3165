// The base of the plugin object and the runtime's single point of contact with
// the host: host functions, event subscriptions and handlers, resource listeners,
// one-shot callbacks, named timers and waiting on futures while the host runs.
//
// Life: constructed by the plugin entry; Create sets the name and calls
// RegisterApi; the host's initialize calls Initialize (which calls Start); the
// host's shutdown calls Shutdown (which calls Finalize) and destroys the object.
// Host functions may be used only between Initialize and the end of Finalize.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding/binding_property.h"
#include "binding/binding_registry.h"
#include "binding/native_conversion.h"
#include "binding/static_type.h"
#include "binding/text_format.h"
#include "plx/host_interface.h"
#include "runtime/outcome.h"
#include "runtime/runtime_types.h"

namespace arx::runtime {

class CompiledApi;
class PluginLogTarget;
class RemotingClient;

// A change of an observed resource, with its data assigned to T.
template <class T>
struct ResourceChange {
  std::string uri;
  PluginResourceEventType type = PluginResourceEventType::Create;
  T data{};
};

class AppModule {
 public:
  using Clock = std::chrono::steady_clock;
  using EventHandler = std::function<void(const NativeEvent& event)>;
  using LcdsListener = std::function<void(const binding::BindingProperty& body)>;
  // Receives the resource event as delivered (its path always starts with "/").
  using ResourceListener = std::function<void(const PluginResourceEvent& event)>;

  AppModule();
  virtual ~AppModule();
  AppModule(const AppModule&) = delete;
  AppModule& operator=(const AppModule&) = delete;

  // Hooks of the plugin.
  virtual void RegisterApi() {}
  virtual bool Start() { return true; }
  // Unsubscribes every handled event and empties the handler, LCDS listener,
  // named-timer and resource-listener tables. Overrides do their own work first
  // and then call this.
  virtual void Finalize();

  // Host functions; each passes the host's table first. They return -1 when no
  // host is attached.
  virtual int32_t HostRequest(NativeResponse* out, NativeRequest* in);
  virtual int32_t HostSendEvent(NativeEvent* event);
  virtual int32_t HostSubscribe(const char* name, HostEventCallback callback, void* user,
                                int32_t kind);
  virtual int32_t HostUnsubscribe(const char* name);
  virtual int32_t HostSetTimer(const char* name, HostTimerCallback callback, void* user,
                               double seconds);
  virtual int32_t HostYield();
  virtual int32_t HostBeginWait(const char* label);
  virtual int32_t HostEndWait();

  // Entry points of the plugin's life, called through the host's callbacks.
  void SetIdentity(std::string short_name);
  // Registers the runtime's own types and events.
  void RegisterRuntimeApi();
  // Builds the host's API description from the registry.
  void CompileApi();
  bool Initialize(HostContext* host);
  void Shutdown();

  // "OnJsonApiEvent" followed by "_" and each of the path's first three
  // segments (five under arx-platform-config).
  static std::string EventNameOfPath(const std::string& path);

  // Counted subscriptions to the resource events of a path.
  void Subscribe(const std::string& path);
  void Unsubscribe(const std::string& path);

  // Makes `listener` the one listener of exactly `path` and subscribes. With
  // `fetch_now`, the resource is read at once and a successful answer reaches
  // the listener as a Create change before Observe returns.
  void ObserveRaw(const std::string& path, ResourceListener listener, bool fetch_now);

  // As ObserveRaw, with the data of Create and Update changes assigned to T; a
  // change whose data cannot be assigned is dropped, and a Delete carries T's
  // default value.
  template <class T>
  void Observe(const std::string& path, std::function<void(const ResourceChange<T>&)> handler,
               bool fetch_now) {
    ObserveRaw(
        path,
        [this, handler = std::move(handler)](const PluginResourceEvent& event) {
          ResourceChange<T> change;
          change.uri = event.uri;
          change.type = event.eventType;
          if (event.eventType != PluginResourceEventType::Delete &&
              !binding::AssignFromProperty(event.data, change.data, &registry_, "<value>").ok())
            return;
          handler(change);
        },
        fetch_now);
  }

  // The LCDS listener of a type name (replacing an earlier one); a copy of it, or
  // an empty function.
  void SetLcdsListener(const std::string& type_name, LcdsListener listener);
  LcdsListener FindLcdsListener(const std::string& type_name) const;

  // Stores the handler of an event name and subscribes with the host (kind 0
  // for resource events, 1 for LCDS and service-proxy events).
  void RegisterEventHandler(const std::string& name, EventHandler handler, int32_t kind);

  // Runs `callable` once at `due` through the host's timer.
  void Schedule(const std::string& label, std::function<void()> callable, Clock::time_point due);

  // Named repeating timers. Adding a name again replaces the timer.
  void AddTimer(const std::string& name, double interval_seconds, std::function<void()> callable);
  void RemoveTimer(const std::string& name);

  // Waits for `future`, yielding to the host between checks. The host may call
  // into the plugin during each yield.
  template <class T>
  Outcome<T> Await(std::future<T>& future, double timeout_seconds);

  // One announced yield to the host; returns what endWait returns.
  int32_t WaitYield();

  const std::string& short_name() const { return short_name_; }
  const std::vector<std::string>& tags() const { return tags_; }
  uintptr_t plugin_handle() const { return plugin_handle_; }
  bool shutting_down() const { return shutting_down_; }
  HostContext* host() const { return host_; }
  binding::BindingRegistry& registry() { return registry_; }
  const binding::BindingRegistry& registry() const { return registry_; }
  // Requests to the core and events; exists from Initialize on.
  RemotingClient* remoting() { return remoting_.get(); }
  size_t subscription_count(const std::string& event_name) const;
  size_t pending_callback_count() const;

  PluginCallbacks* callbacks() { return &callbacks_; }
  // The host's description of the API; valid after CompileApi.
  ApiDescription* api();

 protected:
  // Delivered events of the module's subscriptions.
  static void OnHostEvent(NativeEvent* event);
  void DispatchEvent(const NativeEvent& event);
  void DispatchResourceEvent(const NativeEvent& event);

  std::unique_ptr<CompiledApi> compiled_api_;

 private:
  struct PendingCallback {
    AppModule* module;
    uint64_t id;
    std::function<void()> callable;
  };
  struct NamedTimer {
    double interval = 0;
    int64_t due_ns = 0;
    uint64_t generation = 0;
    std::function<void()> callable;
  };

  static void OnHostTimer(void* user);
  void SubscribeServiceProxyEvents();
  void ScheduleTick(const std::string& name, uint64_t generation, int64_t due_ns);
  void Tick(const std::string& name, uint64_t generation);

  binding::BindingRegistry registry_;
  HostContext* host_ = nullptr;
  std::unique_ptr<RemotingClient> remoting_;
  uintptr_t plugin_handle_ = 0;
  std::string short_name_;
  std::vector<std::string> tags_;
  std::unique_ptr<PluginLogTarget> log_target_;
  bool shutting_down_ = false;
  PluginCallbacks callbacks_{};

  std::map<std::string, size_t> subscription_counts_;
  std::map<std::string, EventHandler> event_handlers_;
  std::map<std::string, ResourceListener> resource_listeners_;

  std::map<std::string, LcdsListener> lcds_listeners_;
  mutable std::mutex callback_mutex_;
  std::map<uint64_t, std::unique_ptr<PendingCallback>> pending_callbacks_;
  uint64_t next_callback_id_ = 0;
  std::map<std::string, NamedTimer> timers_;
};

template <class T>
Outcome<T> AppModule::Await(std::future<T>& future, double timeout_seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeout_seconds));
  bool announced = false;
  auto end_wait = [&] {
    if (announced) HostEndWait();
  };
  try {
    for (;;) {
      if (!future.valid()) throw std::future_error(std::future_errc::no_state);
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        end_wait();
        return Outcome<T>::Success(future.get());
      }
      if (Clock::now() >= deadline) {
        end_wait();
        return Outcome<T>::Failure(0, "Timeout");
      }
      if (!announced) {
        announced = true;
        HostBeginWait(
            binding::FormatText("Wait: future<%1>", binding::StaticType<T>::Name()).c_str());
      }
      HostYield();
    }
  } catch (const std::future_error& e) {
    end_wait();
    return Outcome<T>::Failure(
        0, binding::FormatText("Caught std::future_error in AppModule::Await: (%1) %2",
                               e.code().value(), e.what()));
  } catch (const std::exception& e) {
    end_wait();
    return Outcome<T>::Failure(0, e.what());
  }
}

}  // namespace arx::runtime
