#include "devhost/core_service.h"

namespace arx::devhost {
namespace {

constexpr char kTelemetryPrefix[] = "/telemetry/v1/events/";
constexpr char kUxFlash[] = "/orvoshell/ux-flash";
constexpr char kSanitize[] = "/sanitizer/v1/sanitize";
constexpr char kPreference[] = "/arx-player-preferences/v1/preference";

CoreReply Error(int status, std::string message) {
  CoreReply reply;
  reply.status = status;
  reply.error = std::move(message);
  return reply;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void CoreService::SetChangeListener(ChangeListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void CoreService::Count(const std::string& what) {
  std::lock_guard lock(mutex_);
  ++counters_[what];
}

std::map<std::string, uint64_t> CoreService::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void CoreService::Notify(const ResourceChange& change) {
  ChangeListener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(change);
}

CoreReply CoreService::Handle(const std::string& method, const std::string& path,
                              const rapidjson::Value* params) {
  if (path.empty() || path[0] != '/') return Error(400, "Core resource path must begin with '/'");
  static const rapidjson::Value kNull;
  const rapidjson::Value& value = params == nullptr ? kNull : *params;

  if (method == "POST" && path == kUxFlash) {
    Count("ux-flash");
    return CoreReply{204, nullptr, {}};
  }
  if (method == "POST" && StartsWith(path, kTelemetryPrefix) &&
      path.size() > sizeof(kTelemetryPrefix) - 1) {
    Count("telemetry/" + path.substr(sizeof(kTelemetryPrefix) - 1));
    return CoreReply{204, nullptr, {}};
  }
  if (method == "POST" && path == kSanitize) {
    // Nothing is offensive here: the texts come back as they were sent.
    auto answer = std::make_shared<rapidjson::Document>();
    answer->SetObject();
    auto& allocator = answer->GetAllocator();
    rapidjson::Value texts(rapidjson::kArrayType);
    if (value.IsObject() && value.HasMember("texts") && value["texts"].IsArray()) {
      texts.CopyFrom(value["texts"], allocator);
    }
    answer->AddMember("texts", texts, allocator);
    answer->AddMember("modified", false, allocator);
    return CoreReply{200, answer, {}};
  }

  if (method == "GET" || method == "HEAD") {
    JsonValuePtr stored = store_.Get(path);
    if (!stored) return Error(404, "No core resource at " + path);
    return CoreReply{200, stored, {}};
  }
  if (method == "PUT" || method == "POST") {
    std::string target = path;
    // Player preferences are written to the collection and read back by their type.
    if (path == kPreference) {
      if (!value.IsObject() || !value.HasMember("type") || !value["type"].IsString() ||
          value["type"].GetStringLength() == 0) {
        return Error(400, "A player preference needs a non-empty text member \"type\"");
      }
      target = path + "/" + value["type"].GetString();
    }
    ResourceChange change = store_.Put(target, CopyJson(value));
    Notify(change);
    return CoreReply{change.type == ChangeType::kCreate ? 201 : 200, change.value, {}};
  }
  if (method == "PATCH") {
    if (!value.IsObject()) return Error(400, "A PATCH of " + path + " needs an object");
    auto change = store_.Patch(path, value);
    if (!change) return Error(404, "No core resource at " + path);
    Notify(*change);
    return CoreReply{200, change->value, {}};
  }
  if (method == "DELETE") {
    auto change = store_.Remove(path);
    if (!change) return Error(404, "No core resource at " + path);
    Notify(*change);
    return CoreReply{204, nullptr, {}};
  }
  return Error(405, "Method " + method + " is not supported for core resources");
}

}  // namespace arx::devhost
