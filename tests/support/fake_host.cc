#include "fake_host.h"

#include <cstring>

namespace arx::testing {
namespace {

char kNotFound[] = "not found";
void FreeNothing(NativeResponse* response) { *response = NativeResponse{}; }

}  // namespace

FakeHost::FakeHost() {
  HostFunctions& f = table_.functions;
  table_.owner = this;
  f.request = [](HostFunctions* self, NativeResponse* out, NativeRequest* in) -> int32_t {
    FakeHost& host = Of(self);
    host.requests.push_back({in->method, in->path ? in->path : "", in->argumentCount, in->origin});
    if (host.on_request) {
      host.on_request(out, in);
    } else {
      out->error = kNotFound;
      out->hasError = 1;
      out->status = 404;
      out->free = &FreeNothing;
    }
    return 1;
  };
  f.reserved = [](HostFunctions*, void*, void*) -> int32_t { return 0; };
  f.sendEvent = [](HostFunctions* self, NativeEvent* event) -> int32_t {
    Of(self).sent_events.push_back({event->name ? event->name : "", event->value.kind});
    return 1;
  };
  f.subscribe = [](HostFunctions* self, const char* name, uintptr_t handle,
                   HostEventCallback callback, void* user, int32_t kind) -> int32_t {
    Of(self).subscriptions.push_back({name, handle, callback, user, kind});
    return 1;
  };
  f.unsubscribe = [](HostFunctions* self, const char* name, uintptr_t) -> int32_t {
    FakeHost& host = Of(self);
    host.unsubscriptions.push_back(name);
    std::erase_if(host.subscriptions, [&](const Subscription& s) { return s.name == name; });
    return 1;
  };
  f.setTimer = [](HostFunctions* self, const char* name, HostTimerCallback callback, void* user,
                  double seconds, int32_t) -> int32_t {
    Of(self).timers.push_back({name, callback, user, seconds});
    return 1;
  };
  f.yield = [](HostFunctions* self) -> int32_t {
    FakeHost& host = Of(self);
    ++host.yields;
    if (host.on_yield) host.on_yield();
    return 1;
  };
  f.beginWait = [](HostFunctions* self, const char* label, int32_t) -> int32_t {
    Of(self).waits.push_back(std::string("begin ") + label);
    return 1;
  };
  f.endWait = [](HostFunctions* self) -> int32_t {
    Of(self).waits.push_back("end");
    return 7;
  };
  f.log = [](HostFunctions* self, int32_t level, const char* message) -> int32_t {
    Of(self).log.push_back({level, message});
    return 1;
  };
  context_.functions = &table_.functions;
  context_.pluginHandle = kPluginHandle;
}

FakeHost& FakeHost::Of(HostFunctions* self) { return *reinterpret_cast<Table*>(self)->owner; }

size_t FakeHost::RunTimers() {
  std::vector<Timer> due;
  due.swap(timers);
  for (const Timer& t : due) t.callback(t.user);
  return due.size();
}

void FakeHost::Deliver(const std::string& name, const NativeValue& value) {
  std::vector<Subscription> targets;
  for (const Subscription& s : subscriptions)
    if (s.name == name) targets.push_back(s);
  for (const Subscription& s : targets) {
    NativeEvent event{};
    event.name = name.c_str();
    event.value = value;
    event.user = s.user;
    s.callback(&event);
  }
}

NativeValue TextValue(const char* text) {
  NativeValue v{};
  v.kind = kNativeStringBorrowed;
  v.u.str.data = const_cast<char*>(text);
  v.u.str.length = static_cast<uint32_t>(strlen(text));
  return v;
}

NativeField Field(const char* key, NativeValue value) {
  NativeField f{};
  f.key = const_cast<char*>(key);
  f.value = value;
  return f;
}

NativeValue Record(NativeField* fields, uint32_t count) {
  NativeValue v{};
  v.kind = kNativeStructure;
  v.u.record.fields = fields;
  v.u.record.count = count;
  return v;
}

}  // namespace arx::testing
