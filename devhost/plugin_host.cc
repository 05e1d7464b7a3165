#include "devhost/plugin_host.h"

#include <cstdlib>
#include <cstring>
#include <future>

#include "devhost/native_value_json.h"

namespace arx::devhost {
namespace {

// A streamed answer larger than this is cut off with an error.
constexpr size_t kMaxStreamBytes = 64u << 20;
const char kEmptyText[] = "";

std::string HeaderValue(const NativeHeader& header, bool name) {
  const char* text = name ? header.name : header.value;
  return text == nullptr ? std::string() : std::string(text);
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

HttpAnswer ErrorAnswer(int status, const std::string& message) {
  rapidjson::Document body;
  body.SetObject();
  body.AddMember("httpStatus", status, body.GetAllocator());
  body.AddMember("message", rapidjson::Value(message.c_str(), body.GetAllocator()),
                 body.GetAllocator());
  HttpAnswer answer;
  answer.status = status;
  answer.body = JsonText(body);
  return answer;
}

PluginHost::PluginHost(HostLog& log, CoreService& core, EventStream& events)
    : log_(log), core_(core), events_(events) {
  binding_.functions =
      HostFunctions{&HostRequest,  &HostReserved, &HostSendEvent, &HostSubscribe, &HostUnsubscribe,
                    &HostSetTimer, &HostYield,    &HostBeginWait, &HostEndWait,   &HostLogEntry};
  binding_.host = this;
  context_.functions = &binding_.functions;
  context_.pluginHandle = reinterpret_cast<uintptr_t>(this);
  core_.SetChangeListener([this](const ResourceChange& change) { OnResourceChange(change); });
}

PluginHost::~PluginHost() {
  Shutdown();
  core_.SetChangeListener(nullptr);
  thread_.Stop();
}

PluginHost* PluginHost::From(HostFunctions* self) { return reinterpret_cast<Binding*>(self)->host; }

bool PluginHost::Live() const {
  State state = state_.load();
  return state == State::kRunning || state == State::kShuttingDown;
}

std::string PluginHost::plugin_version() const {
  return std::to_string(registration_.apiMajor) + "." + std::to_string(registration_.apiMinor) +
         "." + std::to_string(registration_.apiPatch);
}

std::vector<std::string> PluginHost::open_waits() const {
  std::lock_guard lock(waits_mutex_);
  return waits_;
}

bool PluginHost::Load(const std::string& library_path, std::string* error, CoreVersion core) {
  if (state_.load() != State::kEmpty) {
    *error = "a plugin is already loaded";
    return false;
  }
  library_ = PluginLibrary::Open(library_path, error);
  if (!library_) return false;
  registration_ = PluginRegistration{};
  registration_.apiMajor = core.major;
  registration_.apiMinor = core.minor;
  registration_.apiPatch = core.patch;
  CreateFunction create = library_->create();
  thread_.RunAndWait([&] { create(&registration_); });
  if (registration_.callbacks == nullptr || registration_.callbacks->initialize == nullptr ||
      registration_.callbacks->shutdown == nullptr) {
    *error = "plugin '" + library_path + "' did not register with core " +
             std::to_string(core.major) + "." + std::to_string(core.minor) + "." +
             std::to_string(core.patch) + " (see its log)";
    return false;
  }
  plugin_name_ = registration_.name == nullptr ? "plugin" : registration_.name;
  routes_ = RouteTable(registration_.api);
  state_ = State::kCreated;
  const ApiDescription* api = registration_.api;
  log_.Write(0, "devhost",
             "loaded plugin '" + plugin_name_ + "' " + plugin_version() + " from " + library_path +
                 ": " + std::to_string(api ? api->endpointCount : 0) + " endpoints, " +
                 std::to_string(api ? api->typeCount : 0) + " types, " +
                 std::to_string(api ? api->eventCount : 0) + " events");
  return true;
}

bool PluginHost::Initialize(std::string* error) {
  if (state_.load() != State::kCreated) {
    *error = "no plugin is waiting to be initialized";
    return false;
  }
  state_ = State::kRunning;
  uint8_t started = 0;
  thread_.RunAndWait(
      [&] { started = registration_.callbacks->initialize(registration_.context, &context_); });
  if (!started) {
    *error = "plugin '" + plugin_name_ + "' failed to start (initialize returned 0)";
    return false;
  }
  log_.Write(0, "devhost", "plugin '" + plugin_name_ + "' initialized");
  return true;
}

void PluginHost::Shutdown() {
  State state = state_.load();
  if (state != State::kCreated && state != State::kRunning) return;
  state_ = State::kShuttingDown;
  log_.Write(0, "devhost", "shutting down plugin '" + plugin_name_ + "'");
  thread_.RunAndWait([this] { registration_.callbacks->shutdown(registration_.context); });
  state_ = State::kShutDown;
  subscriptions_.Clear();
  log_.Write(0, "devhost", "plugin '" + plugin_name_ + "' shut down");
}

HttpAnswer PluginHost::Invoke(const EndpointRoute& route, EndpointCall call,
                              std::chrono::milliseconds timeout) {
  struct Pending {
    EndpointCall call;
    const EndpointEntry* entry;
    std::promise<HttpAnswer> answer;
  };
  // Shared, so that an answer that comes after the caller gave up has somewhere to go.
  auto pending = std::make_shared<Pending>(Pending{std::move(call), route.entry, {}});
  std::future<HttpAnswer> answer = pending->answer.get_future();
  thread_.Post([this, pending] {
    if (state_.load() != State::kRunning) {
      pending->answer.set_value(ErrorAnswer(503, "The plugin is not running"));
      return;
    }
    pending->answer.set_value(RunEndpoint(pending->entry, pending->call));
  });
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return ErrorAnswer(
        504, "The plugin did not answer within " + std::to_string(timeout.count()) + " ms");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The plugin thread stopped before it took the call.
    return ErrorAnswer(503, "The plugin is not running");
  }
}

HttpAnswer PluginHost::RunEndpoint(const EndpointEntry* entry, const EndpointCall& call) {
  std::vector<NativeArgument> arguments(call.query.size());
  for (size_t i = 0; i < call.query.size(); ++i) {
    arguments[i].name = call.query[i].first.c_str();
    arguments[i].value.kind = kNativeStringBorrowed;
    arguments[i].value.u.str.data = const_cast<char*>(call.query[i].second.c_str());
    arguments[i].value.u.str.length = static_cast<uint32_t>(call.query[i].second.size());
  }
  std::vector<NativeHeader> headers(call.headers.size());
  for (size_t i = 0; i < call.headers.size(); ++i) {
    headers[i] = {call.headers[i].first.c_str(), call.headers[i].second.c_str()};
  }
  NativeRequest request{};
  request.method = MethodNumber(call.method);
  request.path = call.path.c_str();
  request.arguments = arguments.empty() ? nullptr : arguments.data();
  request.argumentCount = static_cast<uint32_t>(arguments.size());
  request.endpointContext = entry->context;
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<uint32_t>(headers.size());
  if (call.has_body) {
    // std::string keeps a zero byte after its data, which text bodies need.
    request.contentType = call.content_type.c_str();
    request.body = reinterpret_cast<const uint8_t*>(call.body.c_str());
    request.bodyLength = static_cast<uint32_t>(call.body.size());
  }
  request.methodName = request.method == kNativeMethodOther ? call.method.c_str() : kEmptyText;

  NativeResponse response{};
  entry->invoke(&response, &request);

  HttpAnswer answer;
  bool has_error = response.hasError != 0 || response.error != nullptr;
  std::string error = response.error == nullptr ? std::string() : std::string(response.error);
  std::string stream_error;
  bool streamed = response.read != nullptr;
  if (streamed) {
    std::vector<char> buffer(4096);
    uint8_t more = 1;
    while (more) {
      uint32_t length = static_cast<uint32_t>(buffer.size());
      if (response.read(response.stream, buffer.data(), &length, &more) == 0) {
        stream_error = "Stream read error";
        break;
      }
      answer.body.append(buffer.data(), std::min<size_t>(length, buffer.size()));
      if (answer.body.size() > kMaxStreamBytes) {
        stream_error = "Streamed answer larger than " + std::to_string(kMaxStreamBytes) + " bytes";
        break;
      }
    }
    if (response.close != nullptr) response.close(response.stream);
  }
  for (uint32_t i = 0; response.headers != nullptr && i < response.headerCount; ++i) {
    std::string name = HeaderValue(response.headers[i], true);
    std::string value = HeaderValue(response.headers[i], false);
    if (EqualsIgnoringCase(name, "Content-Type")) {
      answer.content_type = value;
    } else if (!EqualsIgnoringCase(name, "Content-Length") &&
               !EqualsIgnoringCase(name, "Transfer-Encoding") && !name.empty()) {
      answer.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  int status = static_cast<int>(response.status);
  std::string value_error;
  rapidjson::Document value;
  bool empty_value = response.value.kind == kNativeEmpty;
  if (!has_error && !streamed) {
    if (!NativeToJson(response.value, &value, value.GetAllocator(), &value_error)) {
      value_error = "The plugin's answer cannot be rendered as JSON: " + value_error;
    }
  }
  if (response.free != nullptr) response.free(&response);

  if (!stream_error.empty()) return ErrorAnswer(502, stream_error);
  if (!value_error.empty()) return ErrorAnswer(502, value_error);
  if (has_error) {
    // Status 0 with an error: the call never reached the handler (binding or decoding).
    int error_status = status == 0 ? 400 : status;
    HttpAnswer failed = ErrorAnswer(error_status, error);
    failed.headers = std::move(answer.headers);
    return failed;
  }
  if (streamed) {
    answer.status = status == 0 ? 200 : status;
    return answer;
  }
  if (status == 0) status = empty_value ? 204 : 200;
  answer.status = status;
  if (status != 204) answer.body = JsonText(value);
  return answer;
}

size_t PluginHost::DeliverEvent(const std::string& name, JsonValuePtr payload) {
  std::vector<Subscription> subscribers = subscriptions_.Find(name);
  for (const Subscription& subscription : subscribers) {
    thread_.Post([this, name, payload, subscription] {
      if (!Live()) return;
      // Skip subscribers that left while the event waited.
      bool still = false;
      for (const Subscription& s : subscriptions_.Find(name)) {
        still |=
            s.plugin_handle == subscription.plugin_handle && s.callback == subscription.callback;
      }
      if (!still) return;
      NativeEvent event{};
      event.name = name.c_str();
      event.value = payload ? JsonToNative(*payload) : NativeValue{};
      event.user = subscription.user;
      subscription.callback(&event);
      ReleaseHostValue(&event.value);
    });
  }
  return subscribers.size();
}

void PluginHost::OnResourceChange(const ResourceChange& change) {
  auto payload = std::make_shared<rapidjson::Document>();
  auto& allocator = payload->GetAllocator();
  payload->SetObject();
  payload->AddMember("uri", rapidjson::Value(change.path.c_str(), allocator), allocator);
  payload->AddMember("eventType", rapidjson::StringRef(ChangeTypeName(change.type)), allocator);
  rapidjson::Value data;
  if (change.value) data.CopyFrom(*change.value, allocator);
  payload->AddMember("data", data, allocator);
  std::string name = ResourceEventName(change.path);
  PublishToStream("core", name, *payload);
  DeliverEvent(name, payload);
  if (name != "OnJsonApiEvent") DeliverEvent("OnJsonApiEvent", payload);
}

void PluginHost::PublishToStream(const char* source, const std::string& name,
                                 const rapidjson::Value& payload) {
  rapidjson::Document line;
  auto& allocator = line.GetAllocator();
  line.SetObject();
  line.AddMember("name", rapidjson::Value(name.c_str(), allocator), allocator);
  line.AddMember("source", rapidjson::StringRef(source), allocator);
  rapidjson::Value uri;
  rapidjson::Value event_type;
  rapidjson::Value data;
  bool resource_event = payload.IsObject() && payload.HasMember("uri") &&
                        payload["uri"].IsString() && payload.HasMember("eventType");
  if (resource_event) {
    uri.CopyFrom(payload["uri"], allocator);
    event_type.CopyFrom(payload["eventType"], allocator);
    if (payload.HasMember("data")) data.CopyFrom(payload["data"], allocator);
  } else {
    data.CopyFrom(payload, allocator);
  }
  line.AddMember("uri", uri, allocator);
  line.AddMember("eventType", event_type, allocator);
  line.AddMember("data", data, allocator);
  events_.Publish(JsonText(line));
}

// Host functions. The plugin may call them from any of its threads.

int32_t PluginHost::HostRequest(HostFunctions* self, NativeResponse* out, NativeRequest* in) {
  if (self == nullptr || out == nullptr || in == nullptr) return -1;
  PluginHost* host = From(self);
  std::memset(out, 0, sizeof(*out));
  out->statusText = const_cast<char*>(kEmptyText);
  out->free = &FreeResponse;
  std::string method = MethodText(in->method, in->methodName);
  std::string path = in->path == nullptr ? std::string() : std::string(in->path);
  rapidjson::Document params;
  std::string error;
  CoreReply reply;
  if (method.empty()) {
    reply = CoreReply{400, nullptr, "Request without a method"};
  } else if (in->argumentCount > 0 && in->arguments != nullptr &&
             !NativeToJson(in->arguments[0].value, &params, params.GetAllocator(), &error)) {
    reply = CoreReply{400, nullptr, "Request parameters cannot be read: " + error};
  } else {
    // Strip a query: the core's resources are named by path alone.
    path = path.substr(0, path.find('?'));
    reply = host->core_.Handle(method, path, in->argumentCount > 0 ? &params : nullptr);
  }
  out->status = static_cast<uint32_t>(reply.status);
  if (reply.status >= 400) {
    out->error = strdup(reply.error.c_str());
    out->hasError = 1;
  } else if (reply.value) {
    out->value = JsonToNative(*reply.value);
  }
  return 0;
}

int32_t PluginHost::HostReserved(HostFunctions* self, void* a, void* b) { return -1; }

int32_t PluginHost::HostSendEvent(HostFunctions* self, NativeEvent* event) {
  if (self == nullptr || event == nullptr || event->name == nullptr) return -1;
  PluginHost* host = From(self);
  auto payload = std::make_shared<rapidjson::Document>();
  std::string error;
  if (!NativeToJson(event->value, payload.get(), payload->GetAllocator(), &error)) {
    host->log_.Write(2, "devhost", std::string("dropped event ") + event->name + ": " + error);
    return -1;
  }
  ++host->events_sent_;
  std::string name = event->name;
  host->PublishToStream("plugin", name, *payload);
  host->DeliverEvent(name, payload);
  return 0;
}

int32_t PluginHost::HostSubscribe(HostFunctions* self, const char* name, uintptr_t plugin_handle,
                                  HostEventCallback callback, void* user, int32_t kind) {
  if (self == nullptr || name == nullptr || callback == nullptr) return -1;
  From(self)->subscriptions_.Subscribe(name, Subscription{plugin_handle, callback, user, kind});
  return 0;
}

int32_t PluginHost::HostUnsubscribe(HostFunctions* self, const char* name,
                                    uintptr_t plugin_handle) {
  if (self == nullptr || name == nullptr) return -1;
  return From(self)->subscriptions_.Unsubscribe(name, plugin_handle) ? 0 : -1;
}

int32_t PluginHost::HostSetTimer(HostFunctions* self, const char* name, HostTimerCallback callback,
                                 void* user, double seconds, int32_t zero) {
  if (self == nullptr || callback == nullptr) return -1;
  PluginHost* host = From(self);
  host->thread_.PostAfter(seconds, [host, callback, user] {
    if (host->Live()) callback(user);
  });
  return 0;
}

int32_t PluginHost::HostYield(HostFunctions* self) {
  if (self == nullptr) return -1;
  From(self)->thread_.RunPending();
  return 0;
}

int32_t PluginHost::HostBeginWait(HostFunctions* self, const char* label, int32_t zero) {
  if (self == nullptr) return -1;
  PluginHost* host = From(self);
  std::lock_guard lock(host->waits_mutex_);
  host->waits_.emplace_back(label == nullptr ? "" : label);
  return 0;
}

int32_t PluginHost::HostEndWait(HostFunctions* self) {
  if (self == nullptr) return -1;
  PluginHost* host = From(self);
  std::lock_guard lock(host->waits_mutex_);
  if (host->waits_.empty()) return -1;
  host->waits_.pop_back();
  return 0;
}

int32_t PluginHost::HostLogEntry(HostFunctions* self, int32_t level, const char* message) {
  if (self == nullptr) return -1;
  PluginHost* host = From(self);
  host->log_.Write(level, host->plugin_name_, message == nullptr ? "" : message);
  return 0;
}

void PluginHost::FreeResponse(NativeResponse* response) {
  if (response == nullptr) return;
  ReleaseHostValue(&response->value);
  std::free(response->error);
  if (response->statusText != kEmptyText) std::free(response->statusText);
  std::memset(response, 0, sizeof(*response));
}

}  // namespace arx::devhost
