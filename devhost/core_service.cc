/*
 * Turns a method, a path and an optional JSON value into a status with a value or an error text.
 * Handle first picks out the posts with a behaviour of their own (flash, telemetry, sanitize) and
 * lets the rest fall through to plain reads and writes of the store. A write that succeeds is
 * passed to the change listener before the reply is returned. The mutex here guards only the
 * counters and the listener, as the store does its own locking. The sanitizer's state and the
 * failure switch are ordinary resources, read afresh on each request, so a PUT to them takes
 * effect at the next one.
 */
#include "devhost/core_service.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace arx::devhost {
namespace {

constexpr char kTelemetryPrefix[] = "/telemetry/v1/events/";
constexpr char kUxFlash[] = "/orvoshell/ux-flash";
constexpr char kSanitize[] = "/sanitizer/v1/sanitize";
constexpr char kPreference[] = "/arx-player-preferences/v1/preference";
// Switches and data of the stand-ins, kept in the store so tests and people
// change them like any other resource.
constexpr char kSanitizerStatus[] = "/sanitizer/v1/status";
constexpr char kSanitizerWords[] = "/sanitizer/v1/words";
constexpr char kPreferenceStoreFailing[] = "/arx-player-preferences/v1/store-failing";

CoreReply Error(int status, std::string message) {
  CoreReply reply;
  reply.status = status;
  reply.error = std::move(message);
  return reply;
}

// With 0 as the start position rfind can match only at the beginning, so a long text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Every occurrence of a listed word, in any case, becomes one '*' per byte.
bool MaskWords(std::string& text, const std::vector<std::string>& words) {
  bool changed = false;
  // The search runs on a lower-case copy with the same byte offsets as text, so the listed words
  // must already be lower case. The copy is never masked, so a word overlapping an earlier match
  // is still found: "foo" and "oba" turn "foobar" into "*****r".
  std::string lowered(text.size(), ' ');
  std::transform(text.begin(), text.end(), lowered.begin(), Lower);
  for (const std::string& word : words) {
    // An empty word would match at the same position forever.
    if (word.empty()) continue;
    for (size_t at = lowered.find(word); at != std::string::npos;
         at = lowered.find(word, at + word.size())) {
      text.replace(at, word.size(), word.size(), '*');
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// A missing resource or one that is not a boolean counts as false.
bool CoreService::Flag(const std::string& path) const {
  JsonValuePtr value = store_.Get(path);
  return value && value->IsBool() && value->GetBool();
}

// Readiness is checked before the request's form, so a malformed request also gets 503 while the
// status is not ready. Only a request that passes both checks is counted.
CoreReply CoreService::Sanitize(const rapidjson::Value& request) {
  JsonValuePtr status = store_.Get(kSanitizerStatus);
  if (!status || !status->IsObject() || !status->HasMember("ready") ||
      !(*status)["ready"].IsBool() || !(*status)["ready"].GetBool()) {
    return Error(503, "Sanitizer is not ready");
  }
  if (!request.IsObject() || !request.HasMember("texts") || !request["texts"].IsArray()) {
    return Error(400, "A sanitize request needs an array member \"texts\"");
  }
  std::vector<std::string> words;
  if (JsonValuePtr listed = store_.Get(kSanitizerWords); listed && listed->IsArray()) {
    for (const rapidjson::Value& word : listed->GetArray()) {
      if (!word.IsString()) continue;
      std::string lowered = word.GetString();
      // MaskWords compares with lower-case text, so a word listed as "Foo" has to become "foo" to
      // match.
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), Lower);
      words.push_back(std::move(lowered));
    }
  }
  Count("sanitize");
  auto answer = std::make_shared<rapidjson::Document>();
  answer->SetObject();
  auto& allocator = answer->GetAllocator();
  rapidjson::Value texts(rapidjson::kArrayType);
  bool modified = false;
  for (const rapidjson::Value& text : request["texts"].GetArray()) {
    // An item that is not a string becomes an empty text instead of being dropped, so each answer
    // keeps the position of its question.
    std::string filtered = text.IsString() ? text.GetString() : "";
    // MaskWords stands on the left of || so that it still runs once modified is true; the other
    // way round, texts after the first masked one would stay unmasked.
    modified = MaskWords(filtered, words) || modified;
    texts.PushBack(rapidjson::Value(filtered.c_str(), allocator), allocator);
  }
  answer->AddMember("texts", texts, allocator);
  answer->AddMember("modified", modified, allocator);
  return CoreReply{200, answer, {}};
}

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
    // The listener is copied under the lock and called after its release, so it can call Counters
    // or SetChangeListener without deadlock. A listener that has just been replaced may therefore
    // still receive one change.
    listener = listener_;
  }
  if (listener) listener(change);
}

CoreReply CoreService::Handle(const std::string& method, const std::string& path,
                              const rapidjson::Value* params) {
  if (path.empty() || path[0] != '/') return Error(400, "Core resource path must begin with '/'");
  // Absent params are treated as JSON null, so a PUT without a value stores null, and a later GET
  // finds it with status 200 rather than 404.
  static const rapidjson::Value kNull;
  const rapidjson::Value& value = params == nullptr ? kNull : *params;

  if (method == "POST" && path == kUxFlash) {
    Count("ux-flash");
    return CoreReply{204, nullptr, {}};
  }
  // sizeof counts the closing zero byte, hence the - 1. "/telemetry/v1/events/open" is counted as
  // "telemetry/open", and the size test demands at least one character after the prefix.
  if (method == "POST" && StartsWith(path, kTelemetryPrefix) &&
      path.size() > sizeof(kTelemetryPrefix) - 1) {
    Count("telemetry/" + path.substr(sizeof(kTelemetryPrefix) - 1));
    return CoreReply{204, nullptr, {}};
  }
  if (method == "POST" && path == kSanitize) return Sanitize(value);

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
      // A preference {"type": "volume"} goes to "/arx-player-preferences/v1/preference/volume",
      // and the change announced below carries that longer path. The stored value keeps its "type"
      // member.
      target = path + "/" + value["type"].GetString();
      // The switch is read after validation, so a malformed preference gets 400 even while the
      // store is failing. A refused upload is counted, but nothing is stored or announced.
      if (Flag(kPreferenceStoreFailing)) {
        Count("preference-upload-failed");
        return Error(503, "Player preferences store is unavailable");
      }
      Count("preference-upload");
    }
    ResourceChange change = store_.Put(target, CopyJson(value));
    Notify(change);
    return CoreReply{change.type == ChangeType::kCreate ? 201 : 200, change.value, {}};
  }
  if (method == "PATCH") {
    // MergePatch would replace the whole resource with a patch that is not an object, so such a
    // patch is turned away here.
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
