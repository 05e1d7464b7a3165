#include "runtime/app_module.h"

#include "binding/native_value.h"
#include "runtime/compiled_api.h"
#include "runtime/log.h"
#include "runtime/log_manager.h"
#include "runtime/plugin_log_target.h"
#include "runtime/remoting_client.h"
#include "runtime/router.h"

namespace arx::runtime {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             AppModule::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The lambdas capture nothing so that they convert to plain function pointers; the module arrives
// as the context, which must be an AppModule pointer because void* carries no type to adjust from.
AppModule::AppModule() {
  callbacks_.initialize = [](void* context, HostContext* host) -> uint8_t {
    return static_cast<AppModule*>(context)->Initialize(host) ? 1 : 0;
  };
  callbacks_.shutdown = [](void* context) {
    auto* module = static_cast<AppModule*>(context);
    module->Shutdown();
    // Deletes through the virtual destructor, so the context pointer is dead once this callback
    // returns.
    delete module;
  };
  callbacks_.getMemoryStats = nullptr;  // set by the plugin entry
}

AppModule::~AppModule() {
  remoting_.reset();
  // The log manager was given a raw pointer, so the target is taken out before the member frees
  // it.
  if (log_target_) LogManager::Instance().RemoveTarget(log_target_.get());
}

void AppModule::SetIdentity(std::string short_name) {
  short_name_ = std::move(short_name);
  tags_ = {"Plugins", "Plugin " + short_name_};
}

void AppModule::RegisterRuntimeApi() { RegisterRuntimeTypes(registry_); }

void AppModule::CompileApi() {
  compiled_api_ = std::make_unique<CompiledApi>(*this, registry_, &Router::Invoke);
}

ApiDescription* AppModule::api() {
  if (!compiled_api_) CompileApi();
  return compiled_api_->description();
}

bool AppModule::Initialize(HostContext* host) {
  host_ = host;
  // The manager is created here when nothing has logged yet, so that its console
  // targets are always off inside the host.
  LogManager& manager = LogManager::Instance();
  manager.StdOutTarget().Disable();
  manager.StdErrTarget().Disable();
  manager.DebuggerTarget().Disable();
  manager.SetMinimumLevel(0);
  manager.SetSuppressionMask(kLogXtr);
  // On a repeated Initialize the next assignment frees the old target, so the manager has to let
  // go of it first.
  if (log_target_) manager.RemoveTarget(log_target_.get());
  log_target_ = std::make_unique<PluginLogTarget>(host ? host->functions : nullptr);
  log_target_->SetLevel(manager.minimum_level());
  log_target_->SetMasks(0, 0);
  log_target_->SetFormat("#D| #L| #G| #M");
  log_target_->Enable();
  manager.AddTarget(log_target_.get());
  plugin_handle_ = host ? host->pluginHandle : 0;
  // Created before the subscriptions, which go through it, and before Start, so that the plugin's
  // start code already has it.
  remoting_ = std::make_unique<RemotingClient>(*this);
  SubscribeServiceProxyEvents();
  return Start();
}

void AppModule::SubscribeServiceProxyEvents() {
  // The plugin starts no service-proxy calls, so there is never a handler for an answer.
  remoting_->SubscribeValue(
      "OnServiceProxyUuidEvent", [](const binding::BindingProperty&) {}, 1);
  remoting_->SubscribeValue(
      "OnServiceProxyMethodEvent", [](const binding::BindingProperty&) {}, 1);
  remoting_->OnEvent<PluginServiceProxyResponse>(
      "OnServiceProxyAsyncEvent",
      [](const PluginServiceProxyResponse& answer) {
        std::string key = binding::FormatText("%1.%2", answer.serviceName, answer.methodName);
        Log(kLogError, kLogDbg,
            "Could not find registered handler for async service proxy event %s", key.c_str());
      },
      1);
}

void AppModule::Shutdown() {
  // Set first so that an override of Finalize already sees shutting_down() as true.
  shutting_down_ = true;
  Finalize();
}

void AppModule::Finalize() {
  // The names are needed to unsubscribe, so the table is cleared only afterwards. A tick that
  // finds timers_ empty stops without scheduling another.
  for (const auto& [name, handler] : event_handlers_) HostUnsubscribe(name.c_str());
  event_handlers_.clear();
  lcds_listeners_.clear();
  timers_.clear();
  resource_listeners_.clear();
}

// Host functions -------------------------------------------------------------

#define ARX_HOST_CALL(entry, ...)                                           \
  do {                                                                      \
    if (!host_ || !host_->functions || !host_->functions->entry) return -1; \
    return host_->functions->entry(host_->functions, ##__VA_ARGS__);        \
  } while (0)

// The macro returns from the enclosing function, with -1 also when the host has a table but this
// one entry is null.
int32_t AppModule::HostRequest(NativeResponse* out, NativeRequest* in) {
  ARX_HOST_CALL(request, out, in);
}
int32_t AppModule::HostSendEvent(NativeEvent* event) { ARX_HOST_CALL(sendEvent, event); }
int32_t AppModule::HostSubscribe(const char* name, HostEventCallback callback, void* user,
                                 int32_t kind) {
  ARX_HOST_CALL(subscribe, name, plugin_handle_, callback, user, kind);
}
int32_t AppModule::HostUnsubscribe(const char* name) {
  ARX_HOST_CALL(unsubscribe, name, plugin_handle_);
}
int32_t AppModule::HostSetTimer(const char* name, HostTimerCallback callback, void* user,
                                double seconds) {
  ARX_HOST_CALL(setTimer, name, callback, user, seconds, 0);
}
int32_t AppModule::HostYield() { ARX_HOST_CALL(yield); }
int32_t AppModule::HostBeginWait(const char* label) { ARX_HOST_CALL(beginWait, label, 0); }
int32_t AppModule::HostEndWait() { ARX_HOST_CALL(endWait); }

#undef ARX_HOST_CALL

// Subscriptions ----------------------------------------------------------------

std::string AppModule::EventNameOfPath(const std::string& path) {
  // Every event the plugin sends is named from its path: one pass, no copies of the segments.
  std::string name = "OnJsonApiEvent";
  name.reserve(name.size() + path.size() + 1);
  size_t wanted = 3;
  size_t taken = 0;
  for (size_t start = 0; start <= path.size() && taken < wanted;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) {
      std::string_view segment(path.data() + start, slash - start);
      if (taken == 0 && segment == "arx-platform-config") wanted = 5;
      name += '_';
      name += segment;
      ++taken;
    }
    start = slash + 1;
  }
  return name;
}

void AppModule::Subscribe(const std::string& path) {
  std::string name = EventNameOfPath(path);
  // A new name starts at 0, and only the step from 0 to 1 subscribes with the host. /a/b/c/d and
  // /a/b/c/e share one name, so the second just raises the count to 2.
  if (subscription_counts_[name]++ == 0) {
    RegisterEventHandler(
        name, [this](const NativeEvent& event) { DispatchResourceEvent(event); }, 0);
  }
}

void AppModule::Unsubscribe(const std::string& path) {
  std::string name = EventNameOfPath(path);
  auto it = subscription_counts_.find(name);
  // Ignoring a zero count keeps the unsigned number from wrapping.
  if (it == subscription_counts_.end() || it->second == 0) return;
  if (--it->second == 0) {
    HostUnsubscribe(name.c_str());
    event_handlers_.erase(name);
  }
}

size_t AppModule::subscription_count(const std::string& event_name) const {
  auto it = subscription_counts_.find(event_name);
  return it == subscription_counts_.end() ? 0 : it->second;
}

void AppModule::ObserveRaw(const std::string& path, ResourceListener listener, bool fetch_now) {
  // Stored before subscribing so that an early event finds it, and copied because the fetch below
  // calls it directly. Observing a path again replaces the listener but still raises the
  // subscription count.
  resource_listeners_[path] = listener;
  Subscribe(path);
  if (!fetch_now || !remoting_) return;
  Outcome<binding::BindingProperty> answer =
      remoting_->RequestValue(kNativeMethodGet, path, binding::BindingResult());
  if (!answer.ok) return;
  PluginResourceEvent event;
  event.uri = path;
  event.eventType = PluginResourceEventType::Create;
  event.data = std::move(answer.value);
  listener(event);
}

void AppModule::SetLcdsListener(const std::string& type_name, LcdsListener listener) {
  lcds_listeners_[type_name] = std::move(listener);
}

AppModule::LcdsListener AppModule::FindLcdsListener(const std::string& type_name) const {
  auto it = lcds_listeners_.find(type_name);
  return it == lcds_listeners_.end() ? LcdsListener() : it->second;
}

void AppModule::RegisterEventHandler(const std::string& name, EventHandler handler, int32_t kind) {
  // Stored first, so an event delivered during the subscribe call already has its handler.
  event_handlers_[name] = std::move(handler);
  HostSubscribe(name.c_str(), &AppModule::OnHostEvent, this, kind);
}

void AppModule::OnHostEvent(NativeEvent* event) {
  if (!event || !event->user) return;
  static_cast<AppModule*>(event->user)->DispatchEvent(*event);
}

void AppModule::DispatchEvent(const NativeEvent& event) {
  // Building the map's string key from a null pointer would be undefined.
  if (!event.name) return;
  auto it = event_handlers_.find(event.name);
  if (it == event_handlers_.end()) return;
  EventHandler handler = it->second;  // the handler may replace itself
  handler(event);
}

void AppModule::DispatchResourceEvent(const NativeEvent& event) {
  binding::BindingResult payload = binding::FromNativeValue(event.value);
  if (!payload.ok()) return;
  PluginResourceEvent change;
  if (!binding::AssignFromProperty(payload.value(), change, &registry_, "<result>").ok()) return;
  // Listeners are matched by the exact string: "a/b" becomes "/a/b", so a path given to ObserveRaw
  // needs its leading slash to match.
  if (change.uri.empty() || change.uri[0] != '/') change.uri = "/" + change.uri;
  auto it = resource_listeners_.find(change.uri);
  if (it == resource_listeners_.end()) return;
  // Copied because the listener may observe the same path again and replace the stored function
  // while it runs.
  ResourceListener listener = it->second;
  listener(change);
}

// One-shot callbacks and named timers --------------------------------------------

void AppModule::Schedule(const std::string& label, std::function<void()> callable,
                         Clock::time_point due) {
  double delay = std::chrono::duration<double>(due - Clock::now()).count();
  PendingCallback* entry;
  {
    std::lock_guard lock(callback_mutex_);
    uint64_t id = ++next_callback_id_;
    auto owned = std::make_unique<PendingCallback>(PendingCallback{this, id, std::move(callable)});
    // The host keeps this raw address; moving the unique_ptr into the map does not change it.
    entry = owned.get();
    pending_callbacks_[id] = std::move(owned);
  }
  // Called after the lock is released, since a timer firing within the call would need the same
  // non-recursive mutex. A due time already past becomes a delay of 0.
  HostSetTimer(label.c_str(), &AppModule::OnHostTimer, entry, delay > 0 ? delay : 0.0);
}

void AppModule::OnHostTimer(void* user) {
  auto* entry = static_cast<PendingCallback*>(user);
  if (!entry) return;
  AppModule* module = entry->module;
  uint64_t id = entry->id;
  // The entry stays in the table while its callable runs, so pending_callback_count still includes
  // it.
  if (entry->callable) entry->callable();
  // Declared outside the locked block so that the callable and its captures are destroyed after
  // the mutex is released; their destructors may then schedule again without deadlock.
  std::unique_ptr<PendingCallback> done;
  {
    std::lock_guard lock(module->callback_mutex_);
    auto it = module->pending_callbacks_.find(id);
    if (it != module->pending_callbacks_.end()) {
      done = std::move(it->second);
      module->pending_callbacks_.erase(it);
    }
  }
}

size_t AppModule::pending_callback_count() const {
  std::lock_guard lock(callback_mutex_);
  return pending_callbacks_.size();
}

void AppModule::AddTimer(const std::string& name, double interval_seconds,
                         std::function<void()> callable) {
  NamedTimer& timer = timers_[name];
  timer.interval = interval_seconds;
  timer.callable = std::move(callable);
  timer.due_ns = NowNs() + static_cast<int64_t>(interval_seconds * 1e9);
  // Replacing an existing timer raises its generation from 1 to 2, say; the tick already scheduled
  // with 1 then sees the mismatch and stops, leaving one chain of ticks.
  ++timer.generation;
  ScheduleTick(name, timer.generation, timer.due_ns);
}

// The host timer already set still fires; a Tick that finds no entry logs a warning and ends the
// chain.
void AppModule::RemoveTimer(const std::string& name) { timers_.erase(name); }

void AppModule::ScheduleTick(const std::string& name, uint64_t generation, int64_t due_ns) {
  Clock::time_point due{
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(due_ns))};
  Schedule(
      binding::FormatText("Timer: %1", name), [this, name, generation] { Tick(name, generation); },
      due);
}

void AppModule::Tick(const std::string& name, uint64_t generation) {
  auto it = timers_.find(name);
  if (it == timers_.end()) {
    Log(kLogWarn, kLogDbg | kLogNet, "Couldn't find timer named %s", name.c_str());
    return;
  }
  if (it->second.generation != generation) return;
  // Taken before the callable runs, so its running time counts towards the interval: with 1 s and
  // a callable of 0.3 s, the next tick is requested with a delay of about 0.7 s.
  it->second.due_ns = NowNs() + static_cast<int64_t>(it->second.interval * 1e9);
  // Copied because the callable may remove or replace its own timer.
  std::function<void()> callable = it->second.callable;
  callable();
  // Looked up again because an erase during the callable invalidates the iterator, and a timer
  // added anew has already scheduled its own tick.
  it = timers_.find(name);
  if (it != timers_.end() && it->second.generation == generation)
    ScheduleTick(name, generation, it->second.due_ns);
}

int32_t AppModule::WaitYield() {
  HostBeginWait("Wait: yield");
  HostYield();
  // Ends the wait whatever the first two calls returned, so begin and end stay paired.
  return HostEndWait();
}

}  // namespace arx::runtime
