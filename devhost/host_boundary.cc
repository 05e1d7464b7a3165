#include "devhost/host_boundary.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <cstring>

#include "devhost/native_value_json.h"
#include "devhost/route_table.h"
#include "devhost/secret_mask.h"

namespace arx::devhost {
namespace {

// AnswerFromCore hands out this array's address as the status text and FreeResponse recognises it
// by address, so both have to use this one object; a separate "" literal could end up in free().
const char kEmptyText[] = "";

// A clock that is never enabled, for a boundary that has none.
CallClock& Unclocked() {
  static CallClock clock;
  return clock;
}

}  // namespace

HostBoundary::HostBoundary(HostLog& log, CoreService& core, EventStream& events,
                           PluginThread& thread)
    : log_(log), core_(core), events_(events), thread_(thread) {
  // Entries are matched to HostFunctions by position. HostYield and HostEndWait share a signature,
  // so swapping those two would still compile.
  binding_.functions =
      HostFunctions{&HostRequest,  &HostReserved, &HostSendEvent, &HostSubscribe, &HostUnsubscribe,
                    &HostSetTimer, &HostYield,    &HostBeginWait, &HostEndWait,   &HostLogEntry};
  binding_.boundary = this;
  // The context points into this object, so the object has to stay at one address for as long as
  // the plugin holds the table.
  context_.functions = &binding_.functions;
  context_.pluginHandle = reinterpret_cast<uintptr_t>(this);
}

HostBoundary* HostBoundary::From(HostFunctions* self) {
  // The plugin passes back the address of binding_.functions. As functions is the first member of
  // Binding, that is also the address of the Binding; a member placed ahead of it would break this
  // cast.
  return reinterpret_cast<Binding*>(self)->boundary;
}

CallClock& HostBoundary::clock() { return clock_ ? *clock_ : Unclocked(); }

void HostBoundary::SetLogSource(const std::string& source) { log_source_ = source; }

void HostBoundary::Reset() {
  subscriptions_.Clear();
  // Declared before the lock so that it is destroyed after it: the dropped tasks and what they
  // captured are freed with held_mutex_ already released.
  std::deque<HeldWork> dropped;
  std::lock_guard lock(held_mutex_);
  dropped.swap(held_);
}

std::vector<std::string> HostBoundary::open_waits() const {
  std::lock_guard lock(waits_mutex_);
  return waits_;
}

// Turning holding off does not run what is already held; that stays until RunHeldWork or Reset,
// while new work goes to the plugin thread.
void HostBoundary::HoldWork(bool hold) {
  std::lock_guard lock(held_mutex_);
  hold_ = hold;
}

size_t HostBoundary::RunHeldWork() {
  // The queue is swapped out and the lock released before a task runs, since a task may call
  // HostSetTimer, which takes held_mutex_ again in Schedule and would deadlock. Timers do not wait
  // here: one held with 30 seconds runs at once.
  std::deque<HeldWork> due;
  {
    std::lock_guard lock(held_mutex_);
    due.swap(held_);
  }
  for (HeldWork& work : due) work.task();
  return due.size();
}

std::vector<HeldTimer> HostBoundary::held_timers() const {
  std::lock_guard lock(held_mutex_);
  std::vector<HeldTimer> timers;
  for (const HeldWork& work : held_)
    if (work.timer) timers.push_back(work.what);
  return timers;
}

// Checks hold_ and queues under one lock, so no task slips into held_ after holding was turned
// off. The delay matters only for timers; event deliveries pass 0 and go through Post.
void HostBoundary::Schedule(bool timer, const std::string& name, double seconds,
                            PluginThread::Task task) {
  {
    std::lock_guard lock(held_mutex_);
    if (hold_) {
      held_.push_back(HeldWork{timer, HeldTimer{name, seconds}, std::move(task)});
      return;
    }
  }
  if (timer) {
    thread_.PostAfter(seconds, std::move(task));
  } else {
    thread_.Post(std::move(task));
  }
}

void HostBoundary::CallSubscriber(const Subscription& subscription, const std::string& name,
                                  const NativeValue& value) {
  NativeEvent event{};
  event.name = name.c_str();
  event.value = value;
  event.user = subscription.user;
  CallClock& clock = this->clock();
  if (!clock.enabled()) {
    subscription.callback(&event);
    return;
  }
  CallClock::Entry timed(clock, "event " + name);
  subscription.callback(&event);
}

size_t HostBoundary::DeliverEvent(const std::string& name, JsonValuePtr payload) {
  std::vector<Subscription> subscribers = subscriptions_.Find(name);
  // Without subscribers the payload is not converted at all. A null payload goes on as a null
  // value, which each delivery turns into an empty NativeValue.
  if (subscribers.empty()) return 0;
  return DeliverEvent(name, payload ? EventValue::FromJson(*payload) : nullptr,
                      std::move(subscribers));
}

size_t HostBoundary::DeliverEvent(const std::string& name, std::shared_ptr<const EventValue> value,
                                  std::vector<Subscription> subscribers) {
  for (const Subscription& subscription : subscribers) {
    // Each task owns a copy of the name and the subscription and a share of the value, because it
    // may run after this function has returned. The count returned below is of deliveries
    // scheduled, not of callbacks made.
    Schedule(false, name, 0, [this, name, value, subscription] {
      if (!live()) return;
      // Skip subscribers that left while the event waited.
      bool still = false;
      for (const Subscription& s : subscriptions_.Find(name)) {
        still |=
            s.plugin_handle == subscription.plugin_handle && s.callback == subscription.callback;
      }
      if (!still) return;
      // Each subscriber gets its own top-level value; what it points to is shared and
      // read-only.
      CallSubscriber(subscription, name, value ? value->value() : NativeValue{});
    });
  }
  return subscribers.size();
}

size_t HostBoundary::DeliverNow(const std::string& name, const NativeValue& value) {
  if (!live()) return 0;
  // The loop runs over a local list, so a callback may subscribe or unsubscribe without disturbing
  // it.
  std::vector<Subscription> subscribers = subscriptions_.Find(name);
  for (const Subscription& subscription : subscribers) CallSubscriber(subscription, name, value);
  return subscribers.size();
}

void HostBoundary::OnResourceChange(const ResourceChange& change) {
  auto payload = std::make_shared<rapidjson::Document>();
  auto& allocator = payload->GetAllocator();
  payload->SetObject();
  payload->AddMember("uri", rapidjson::Value(change.path.c_str(), allocator), allocator);
  // StringRef keeps the pointer without copying, so the text from ChangeTypeName has to outlive
  // the payload; the path above is copied into the allocator instead.
  payload->AddMember("eventType", rapidjson::StringRef(ChangeTypeName(change.type)), allocator);
  rapidjson::Value data;
  // A change without a value leaves data as JSON null, so the member is present either way.
  if (change.value) data.CopyFrom(*change.value, allocator);
  payload->AddMember("data", data, allocator);
  std::string name = ResourceEventName(change.path);
  PublishToStream("core", name, *payload);
  // Converted once for both names, and only when someone would hear it.
  std::vector<std::string> names = {name};
  if (name != "OnJsonApiEvent") names.push_back("OnJsonApiEvent");
  std::shared_ptr<const EventValue> value;
  for (const std::string& each : names) {
    std::vector<Subscription> subscribers = subscriptions_.Find(each);
    if (subscribers.empty()) continue;
    if (!value) value = EventValue::FromJson(*payload);
    DeliverEvent(each, value, std::move(subscribers));
  }
}

void HostBoundary::PublishToStream(const char* source, const std::string& name,
                                   const rapidjson::Value& payload) {
  if (!events_.has_listeners()) return;
  // Written straight from the payload: the line is {name, source, uri, eventType, data}.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("name");
  writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
  writer.Key("source");
  writer.String(source);
  // An object with a string uri and an eventType counts as a resource event, whichever source sent
  // it, and its parts go to their own members. Other payloads travel whole: {"x":1} gives a null
  // uri, a null eventType and {"x":1} as data.
  bool resource_event = payload.IsObject() && payload.HasMember("uri") &&
                        payload["uri"].IsString() && payload.HasMember("eventType");
  writer.Key("uri");
  if (resource_event) {
    payload["uri"].Accept(writer);
  } else {
    writer.Null();
  }
  writer.Key("eventType");
  if (resource_event) {
    payload["eventType"].Accept(writer);
  } else {
    writer.Null();
  }
  writer.Key("data");
  // The stream shows what passes, but not the secrets in it (the credentials' password).
  SecretMaskingHandler<rapidjson::Writer<rapidjson::StringBuffer>> masked(writer);
  if (!resource_event) {
    payload.Accept(masked);
  } else if (payload.HasMember("data")) {
    payload["data"].Accept(masked);
  } else {
    writer.Null();
  }
  writer.EndObject();
  events_.Publish(std::string(buffer.GetString(), buffer.GetSize()));
}

// Host functions. The plugin may call them from any of its threads.

int32_t HostBoundary::HostRequest(HostFunctions* self, NativeResponse* out, NativeRequest* in) {
  if (self == nullptr || out == nullptr || in == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "request");
  if (boundary->observer_) boundary->observer_->OnRequest(*in);
  std::memset(out, 0, sizeof(*out));
  if (boundary->request_hook_ && boundary->request_hook_(out, in)) return 0;
  boundary->AnswerFromCore(out, *in);
  return 0;
}

void HostBoundary::AnswerFromCore(NativeResponse* out, const NativeRequest& in) {
  out->statusText = const_cast<char*>(kEmptyText);
  out->free = &FreeResponse;
  std::string method = MethodText(in.method, in.methodName);
  std::string path = in.path == nullptr ? std::string() : std::string(in.path);
  rapidjson::Document params;
  std::string error;
  CoreReply reply;
  // The first check that fails gives a 400 without reaching the core. Only the first argument is
  // read as parameters.
  if (method.empty()) {
    reply = CoreReply{400, nullptr, "Request without a method"};
  } else if (in.argumentCount > 0 && in.arguments != nullptr &&
             !NativeToJson(in.arguments[0].value, &params, params.GetAllocator(), &error)) {
    reply = CoreReply{400, nullptr, "Request parameters cannot be read: " + error};
  } else {
    // Strip a query: the core's resources are named by path alone.
    path = path.substr(0, path.find('?'));
    // A null pointer stands for no parameters, as distinct from parameters that are JSON null.
    reply = core_.Handle(method, path, in.argumentCount > 0 ? &params : nullptr);
  }
  out->status = static_cast<uint32_t>(reply.status);
  if (reply.status >= 400) {
    // strdup allocates with malloc, which the free() in FreeResponse relies on. A success without
    // a value leaves out->value zeroed.
    out->error = strdup(reply.error.c_str());
    out->hasError = 1;
  } else if (reply.value) {
    out->value = JsonToNative(*reply.value);
  }
}

int32_t HostBoundary::HostReserved(HostFunctions* self, void* a, void* b) { return -1; }

int32_t HostBoundary::HostSendEvent(HostFunctions* self, NativeEvent* event) {
  if (self == nullptr || event == nullptr || event->name == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "sendEvent");
  if (boundary->observer_) boundary->observer_->OnSendEvent(*event);
  std::string name = event->name;
  // The stream needs the event's JSON; subscribers get a copy of the value as that JSON
  // would give it back, without going through it. An event that no one would hear needs
  // neither.
  const bool listeners = boundary->events_.has_listeners();
  std::vector<Subscription> subscribers = boundary->subscriptions_.Find(name);
  std::string error;
  rapidjson::Document payload;
  if (listeners && !NativeToJson(event->value, &payload, payload.GetAllocator(), &error)) {
    boundary->log_.Write(2, "devhost", "dropped event " + name + ": " + error);
    return -1;
  }
  std::shared_ptr<const EventValue> value;
  if (!subscribers.empty() && !(value = EventValue::FromPlugin(event->value, &error))) {
    boundary->log_.Write(2, "devhost", "dropped event " + name + ": " + error);
    return -1;
  }
  ++boundary->events_sent_;
  if (listeners) boundary->PublishToStream("plugin", name, payload);
  if (!subscribers.empty()) boundary->DeliverEvent(name, value, std::move(subscribers));
  return 0;
}

int32_t HostBoundary::HostSubscribe(HostFunctions* self, const char* name, uintptr_t plugin_handle,
                                    HostEventCallback callback, void* user, int32_t kind) {
  if (self == nullptr || name == nullptr || callback == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "subscribe");
  Subscription subscription{plugin_handle, callback, user, kind};
  if (boundary->observer_) boundary->observer_->OnSubscribe(name, subscription);
  boundary->subscriptions_.Subscribe(name, subscription);
  return 0;
}

int32_t HostBoundary::HostUnsubscribe(HostFunctions* self, const char* name,
                                      uintptr_t plugin_handle) {
  if (self == nullptr || name == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "unsubscribe");
  if (boundary->observer_) boundary->observer_->OnUnsubscribe(name, plugin_handle);
  return boundary->subscriptions_.Unsubscribe(name, plugin_handle) ? 0 : -1;
}

int32_t HostBoundary::HostSetTimer(HostFunctions* self, const char* name,
                                   HostTimerCallback callback, void* user, double seconds,
                                   int32_t zero) {
  if (self == nullptr || callback == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "setTimer");
  if (boundary->observer_) boundary->observer_->OnSetTimer(name ? name : "", seconds);
  std::string label =
      boundary->clock().enabled() ? std::string("timer ") + (name ? name : "") : std::string();
  boundary->Schedule(true, name ? name : "", seconds, [boundary, callback, user, label] {
    if (!boundary->live()) return;
    CallClock::Entry timed(boundary->clock(), label);
    callback(user);
  });
  return 0;
}

int32_t HostBoundary::HostYield(HostFunctions* self) {
  if (self == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "yield", true);
  if (boundary->observer_) boundary->observer_->OnYield();
  if (boundary->yield_hook_) {
    boundary->yield_hook_();
  } else {
    boundary->thread_.RunPending();
  }
  return 0;
}

int32_t HostBoundary::HostBeginWait(HostFunctions* self, const char* label, int32_t zero) {
  if (self == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "beginWait");
  if (boundary->observer_) boundary->observer_->OnBeginWait(label ? label : "");
  std::lock_guard lock(boundary->waits_mutex_);
  boundary->waits_.emplace_back(label == nullptr ? "" : label);
  return 0;
}

int32_t HostBoundary::HostEndWait(HostFunctions* self) {
  if (self == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "endWait");
  if (boundary->observer_) boundary->observer_->OnEndWait();
  std::lock_guard lock(boundary->waits_mutex_);
  if (boundary->waits_.empty()) return -1;
  boundary->waits_.pop_back();
  return 0;
}

int32_t HostBoundary::HostLogEntry(HostFunctions* self, int32_t level, const char* message) {
  if (self == nullptr) return -1;
  HostBoundary* boundary = From(self);
  CallClock::HostCall timed(boundary->clock(), "log");
  const char* text = message == nullptr ? "" : message;
  if (boundary->observer_) boundary->observer_->OnLog(level, text);
  boundary->log_.Write(level, boundary->log_source_, text);
  return 0;
}

void HostBoundary::FreeResponse(NativeResponse* response) {
  if (response == nullptr) return;
  ReleaseHostValue(&response->value);
  std::free(response->error);
  // free() takes null, so unset fields need no check; only the shared empty text has to be kept
  // from it.
  if (response->statusText != kEmptyText) std::free(response->statusText);
  // Leaves no stale pointers in the plugin's struct. The free member becomes null too, so a
  // response can be released through it only once.
  std::memset(response, 0, sizeof(*response));
}

}  // namespace arx::devhost
