/*
 * Loads the real plugin library and plays the host for it, so tests drive it across the native
 * boundary. Create fills the plugin record, Initialize hands over the host context and creates
 * first if needed, and Shutdown runs at most once. After that, Call invokes an endpoint the plugin
 * registered, while the Deliver methods push events into it. Requests the plugin makes itself are
 * answered from the store map of paths to JSON texts.
 */
#include "loaded_chat_plugin.h"

#include <cstring>

#include "binding/json_reader.h"
#include "binding/json_writer.h"
#include "binding/native_value.h"
#include "runtime/app_module.h"

namespace arx::chat::testing {

namespace {

// Handed to the plugin with each answer. Resetting the response afterwards leaves no pointers to
// freed memory.
void FreeAnswer(NativeResponse* response) {
  binding::ReleaseNativeValue(&response->value);
  binding::NativeFree(response->error);
  *response = NativeResponse{};
}

// Text that does not parse gives a zeroed value. The caller owns the result and must release it.
NativeValue ToNative(const std::string& json) {
  NativeValue value{};
  binding::BindingResult parsed = binding::ReadJson(json);
  if (parsed.ok()) binding::ToNativeValue(parsed.value(), nullptr, &value);
  return value;
}

}  // namespace

LoadedChatPlugin::LoadedChatPlugin()
    : library_(arx::devhost::PluginLibrary::Open(ARX_PLUGIN_PATH, &load_error_)) {
  // The callback captures this, so the object must stay at its address while the host can call it.
  host.on_request = [this](NativeResponse* out, NativeRequest* in) {
    std::string path = in->path ? in->path : "";
    auto it = store.find(path);
    // Set before the early return, so that the 404 answer's error text can be freed too.
    out->free = &FreeAnswer;
    if (in->method != kNativeMethodGet || it == store.end()) {
      out->error = binding::NativeCopyText("not found");
      out->hasError = 1;
      out->status = 404;
      return;
    }
    out->value = ToNative(it->second);
    out->status = 200;
  };
}

LoadedChatPlugin::~LoadedChatPlugin() { Shutdown(); }

bool LoadedChatPlugin::Create() {
  if (!library_) return false;
  record_.apiMajor = 17;
  record_.apiMinor = 1;
  record_.apiPatch = 0;
  library_->Create(&record_);
  return created();
}

bool LoadedChatPlugin::Initialize() {
  // Callers may skip Create.
  if (!created() && !Create()) return false;
  return record_.callbacks->initialize(record_.context, host.context()) != 0;
}

void LoadedChatPlugin::Shutdown() {
  if (!created() || shut_down_) return;
  // Set before the callback, so the destructor or a nested call cannot shut down twice.
  shut_down_ = true;
  record_.callbacks->shutdown(record_.context);
}

LoadedChatPlugin::Answer LoadedChatPlugin::Call(const std::string& function, uint32_t method,
                                                const std::string& path,
                                                const std::string& json_body) {
  Answer answer;
  const EndpointEntry* entry = nullptr;
  // An endpointCount of zero means the list is not walked at all. The walk does not stop at a
  // match, so the last entry of that name wins.
  for (const EndpointEntry* e = api().endpointCount ? api().endpoints : nullptr; e; e = e->next) {
    if (function == e->functionName) entry = e;
  }
  if (entry == nullptr) {
    answer.error = "no endpoint " + function;
    return answer;
  }
  // The request only borrows path and body, which live until this method returns.
  NativeRequest request{};
  request.method = method;
  request.path = path.c_str();
  request.endpointContext = entry->context;
  std::string body = json_body;
  if (!body.empty()) {
    request.contentType = "application/json";
    request.body = reinterpret_cast<const uint8_t*>(body.c_str());
    request.bodyLength = static_cast<uint32_t>(body.size());
  }
  NativeResponse response{};
  entry->invoke(&response, &request);
  answer.status = response.status;
  // Error and value are copied out before free runs, so the answer stays valid afterwards.
  if (response.hasError && response.error) answer.error = response.error;
  binding::BindingResult value = binding::FromNativeValue(response.value);
  if (value.ok()) answer.value = value.TakeValue();
  answer.json = binding::WriteJson(answer.value);
  if (response.free) response.free(&response);
  return answer;
}

void LoadedChatPlugin::DeliverResourceEvent(const std::string& path, const char* event_type,
                                            const std::string& json_data) {
  // Empty data is sent as JSON null. Other data must be valid JSON, because its value is taken
  // unconditionally.
  binding::BindingResult data = binding::ReadJson(json_data.empty() ? "null" : json_data);
  binding::BindingProperty event = binding::BindingProperty::Structure();
  event["uri"].SetString(path);
  event["eventType"].SetString(event_type);
  event["data"] = data.value();
  NativeValue value{};
  binding::ToNativeValue(event, nullptr, &value);
  host.Deliver(runtime::AppModule::EventNameOfPath(path), value);
  // Released as soon as Deliver returns, so a receiver that needs the value longer must copy it.
  binding::ReleaseNativeValue(&value);
}

// Passes the payload as it is, without the uri, eventType and data wrapping of a resource event.
void LoadedChatPlugin::DeliverEvent(const std::string& name, const std::string& json_payload) {
  NativeValue value = ToNative(json_payload);
  host.Deliver(name, value);
  binding::ReleaseNativeValue(&value);
}

size_t LoadedChatPlugin::CountLog(int level, const std::string& text) const {
  size_t count = 0;
  for (const auto& line : host.log) {
    if (line.level == level && line.message.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace arx::chat::testing
