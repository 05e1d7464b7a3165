#include "fake_host.h"

#include <cstring>

namespace arx::testing {

FakeHost::FakeHost() {
  host_log_.SetQuiet(true);
  devhost::HostBoundary& boundary = host_.boundary();
  boundary.SetObserver(this);
  // The callback is looked up on each request, so a test may set or clear it at any time; false
  // hands the request on to the core.
  boundary.SetRequestHook([this](NativeResponse* out, NativeRequest* in) {
    if (!on_request) return false;
    on_request(out, in);
    return true;
  });
  boundary.SetYieldHook([this] {
    if (on_yield) on_yield();
  });
  boundary.HoldWork(true);
  context_ = host_.Attach();
}

FakeHost::~FakeHost() {
  host_.Detach();
  // Cleared before the members are destroyed, so that host_ does not keep a pointer to an observer
  // that is going away.
  host_.boundary().SetObserver(nullptr);
}

size_t FakeHost::RunTimers() { return host_.boundary().RunHeldWork(); }

std::vector<devhost::HeldTimer> FakeHost::timers() const { return host_.boundary().held_timers(); }

void FakeHost::Deliver(const std::string& name, const NativeValue& value) {
  host_.boundary().DeliverNow(name, value);
}

void FakeHost::OnRequest(const NativeRequest& in) {
  // A null path is recorded as empty, since a std::string cannot be built from null.
  requests.push_back({in.method, in.path ? in.path : "", in.argumentCount, in.origin});
}

void FakeHost::OnSendEvent(const NativeEvent& event) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  sent_events.push_back({event.name ? event.name : "", RenderValue(event.value)});
}

void FakeHost::OnSubscribe(const char* name, const devhost::Subscription& s) {
  subscriptions.push_back({name, s.plugin_handle, s.callback, s.user, s.kind});
}

void FakeHost::OnUnsubscribe(const char* name, uintptr_t) { unsubscriptions.push_back(name); }

void FakeHost::OnYield() { ++yields; }

void FakeHost::OnBeginWait(const char* label) { waits.push_back(std::string("begin ") + label); }

void FakeHost::OnEndWait() { waits.push_back("end"); }

void FakeHost::OnLog(int32_t level, const char* message) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log.push_back({level, message});
}

// Recurses into lists and records: a signed 5 under a and a list holding the text x under b give
// {a:5,b:['x']}. Quotes inside a text are not escaped.
std::string RenderValue(const NativeValue& v) {
  switch (v.kind) {
    case kNativeEmpty:
      return "null";
    case kNativeBool:
      return v.u.boolean ? "true" : "false";
    case kNativeSigned:
      return std::to_string(v.u.i64);
    case kNativeUnsigned:
      return std::to_string(v.u.u64);
    case kNativeFloat:
      // std::to_string prints six decimals, so 1.5 becomes 1.500000.
      return std::to_string(v.u.f64);
    case kNativeStringBorrowed:
    case kNativeStringOwned:
      return "'" + std::string(v.u.str.data, v.u.str.length) + "'";
    case kNativeCollection: {
      std::string out = "[";
      for (uint32_t i = 0; i < v.u.list.count; ++i)
        out += (i ? "," : "") + RenderValue(v.u.list.items[i]);
      return out + "]";
    }
    case kNativeStructure: {
      std::string out = "{";
      for (uint32_t i = 0; i < v.u.record.count; ++i)
        out += std::string(i ? "," : "") + v.u.record.fields[i].key + ":" +
               RenderValue(v.u.record.fields[i].value);
      return out + "}";
    }
    default:
      return "kind" + std::to_string(v.kind);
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

// Keeps the pointer to the caller's array, which must outlive the value.
NativeValue Record(NativeField* fields, uint32_t count) {
  NativeValue v{};
  v.kind = kNativeStructure;
  v.u.record.fields = fields;
  v.u.record.count = count;
  return v;
}

}  // namespace arx::testing
