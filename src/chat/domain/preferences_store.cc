#include "chat/domain/preferences_store.h"

#include "binding/json_reader.h"
#include "binding/json_writer.h"
#include "chat/core/chat_api_types.h"
#include "runtime/app_module.h"
#include "runtime/log.h"
#include "runtime/remoting_client.h"

namespace arx::chat {

using binding::BindingProperty;
using Orvo::Client::Api::PlayerPreferences;
using runtime::Outcome;

namespace {

constexpr char kReady[] = "/arx-player-preferences/v1/player-preferences-ready";
constexpr char kPreference[] = "/arx-player-preferences/v1/preference";
constexpr char kRecord[] = "/arx-player-preferences/v1/preference/VeySocialPreferences";
constexpr char kOldBucket[] = "/arx-settings/v2/account/VEYPreferences/arx-chat";
constexpr char kType[] = "VeySocialPreferences";
// SHA-256 of the empty text: the hash of a cleared record.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAccountKeys[] = {"chatFilterDisabled", "linkClickWarningEnabled"};

bool IsEmptyValue(const BindingProperty& value) {
  return value.IsEmpty() ||
         (value.kind() == binding::PropertyKind::kStructure && value.size() == 0);
}

// Keyed operations need an object: stored text that is some other JSON value
// becomes an empty document instead of breaking them.
BindingProperty AsDocument(BindingProperty value) {
  if (value.kind() != binding::PropertyKind::kStructure) return BindingProperty::Structure();
  return value;
}

const ChatFailure kNotReady{ChatError::kFailed, "not ready"};

// A request to the core as a result of the chat model; a failure's text is
// `prefix` with the core's text quoted, or the core's text alone.
ChatResult<> FromCore(const Outcome<>& outcome, const std::string& prefix = "") {
  if (outcome.ok) return {};
  return ChatFailure{ChatError::kFailed,
                     prefix.empty() ? outcome.error : prefix + ": '" + outcome.error + "'"};
}

}  // namespace

void CorePreferencesStore::Begin() {
  app_.Observe<bool>(
      kReady,
      [this](const runtime::ResourceChange<bool>& change) {
        if (change.type == runtime::PluginResourceEventType::Delete || !change.data) return;
        ChatResult<BindingProperty> loaded = Load();
        if (!loaded.ok()) return;
        ready_ = true;
        Loaded(loaded.value());
      },
      true);
}

ChatResult<BindingProperty> CorePreferencesStore::Load() {
  runtime::RemotingClient* remoting = app_.remoting();
  if (remoting == nullptr) return kNotReady;
  Outcome<PlayerPreferences> record = remoting->Get<PlayerPreferences>(kRecord);
  if (record.ok && !record.value.data.empty()) {
    binding::BindingResult parsed = binding::ReadJson(record.value.data);
    if (!parsed.ok()) return BindingProperty();
    return AsDocument(parsed.TakeValue());
  }
  if (!record.ok && record.status != 404) {
    runtime::Log(runtime::kLogError, runtime::kLogDbg, "failed to read player preferences: '%s'",
                 record.error.c_str());
    return ChatFailure{ChatError::kFailed, record.error};
  }

  // No record yet, or an empty one: move the old bucket over.
  Outcome<BindingProperty> old = remoting->Get<BindingProperty>(kOldBucket);
  if (!old.ok || IsEmptyValue(old.value) || old.value.kind() != binding::PropertyKind::kStructure) {
    return BindingProperty();
  }
  BindingProperty document = old.value;
  for (const char* key : kAccountKeys) document.Remove(key);
  if (BindingProperty* closed = document.Find("closed-conversations")) {
    // Older clients kept the closed table as JSON text.
    binding::BindingResult parsed = binding::ReadJson(closed->AsText());
    if (parsed.ok()) *closed = parsed.TakeValue();
  }
  // Written straight away: the store is not ready until this load finishes. A write that
  // fails leaves the old bucket as it was, and the next save writes the record again.
  if (Put(document).ok()) (void)RewriteOldBucket(old.value);
  return document;
}

ChatResult<> CorePreferencesStore::Save(const BindingProperty& document) {
  if (!ready_) return kNotReady;
  return Put(document);
}

ChatResult<> CorePreferencesStore::Put(const BindingProperty& document) {
  runtime::RemotingClient* remoting = app_.remoting();
  if (remoting == nullptr) return kNotReady;
  PlayerPreferences record;
  record.data = binding::WriteJson(document, "\r\n");
  record.type = kType;
  return FromCore(remoting->Request(kNativeMethodPut, kPreference, record));
}

ChatResult<> CorePreferencesStore::RewriteOldBucket(const BindingProperty& old_value) {
  BindingProperty kept = BindingProperty::Structure();
  for (const char* key : kAccountKeys) {
    if (const BindingProperty* value = old_value.Find(key)) kept[key] = *value;
  }
  return FromCore(app_.remoting()->Request(kNativeMethodPut, kOldBucket, kept));
}

ChatResult<> CorePreferencesStore::Clear() {
  if (!ready_) return kNotReady;
  runtime::RemotingClient* remoting = app_.remoting();
  Outcome<BindingProperty> old = remoting->Get<BindingProperty>(kOldBucket);
  if (!old.ok) {
    return ChatFailure{ChatError::kFailed, "failed to retrieve old prefs: '" + old.error + "'"};
  }
  ChatResult<> rewritten = RewriteOldBucket(old.value);
  if (!rewritten.ok()) {
    return ChatFailure{ChatError::kFailed,
                       "failed to clear prefs from old bucket: '" + rewritten.failure().text + "'"};
  }
  PlayerPreferences record;
  record.type = kType;
  record.hash = kEmptyHash;
  return FromCore(remoting->Request(kNativeMethodPut, kPreference, record),
                  "failed to clear prefs from new bucket");
}

}  // namespace arx::chat
