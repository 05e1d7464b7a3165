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

}  // namespace

void CorePreferencesStore::Begin() {
  app_.Observe<bool>(
      kReady,
      [this](const runtime::ResourceChange<bool>& change) {
        if (change.type == runtime::PluginResourceEventType::Delete || !change.data) return;
        Outcome<BindingProperty> loaded = Load();
        if (!loaded.ok) return;
        ready_ = true;
        Loaded(loaded.value);
      },
      true);
}

Outcome<BindingProperty> CorePreferencesStore::Load() {
  runtime::RemotingClient* remoting = app_.remoting();
  if (remoting == nullptr) return Outcome<BindingProperty>::Failure(0, "not ready");
  Outcome<PlayerPreferences> record = remoting->Get<PlayerPreferences>(kRecord);
  if (record.ok && !record.value.data.empty()) {
    binding::BindingResult parsed = binding::ReadJson(record.value.data);
    if (!parsed.ok()) return Outcome<BindingProperty>::Success();
    return Outcome<BindingProperty>::Success(AsDocument(parsed.TakeValue()));
  }
  if (!record.ok && record.status != 404) {
    runtime::Log(runtime::kLogError, runtime::kLogDbg, "failed to read player preferences: '%s'",
                 record.error.c_str());
    return Outcome<BindingProperty>::Failure(record.status, record.error);
  }

  // No record yet, or an empty one: move the old bucket over.
  Outcome<BindingProperty> old = remoting->Get<BindingProperty>(kOldBucket);
  if (!old.ok || IsEmptyValue(old.value) || old.value.kind() != binding::PropertyKind::kStructure) {
    return Outcome<BindingProperty>::Success();
  }
  BindingProperty document = old.value;
  for (const char* key : kAccountKeys) document.Remove(key);
  if (BindingProperty* closed = document.Find("closed-conversations")) {
    // Older clients kept the closed table as JSON text.
    binding::BindingResult parsed = binding::ReadJson(closed->AsText());
    if (parsed.ok()) *closed = parsed.TakeValue();
  }
  // Written straight away: the store is not ready until this load finishes.
  Put(document);
  RewriteOldBucket(old.value);
  return Outcome<BindingProperty>::Success(std::move(document));
}

Outcome<> CorePreferencesStore::Save(const BindingProperty& document) {
  if (!ready_) return Outcome<>::Failure(0, "not ready");
  return Put(document);
}

Outcome<> CorePreferencesStore::Put(const BindingProperty& document) {
  runtime::RemotingClient* remoting = app_.remoting();
  if (remoting == nullptr) return Outcome<>::Failure(0, "not ready");
  PlayerPreferences record;
  record.data = binding::WriteJson(document, "\r\n");
  record.type = kType;
  return remoting->Request(kNativeMethodPut, kPreference, record);
}

Outcome<> CorePreferencesStore::RewriteOldBucket(const BindingProperty& old_value) {
  BindingProperty kept = BindingProperty::Structure();
  for (const char* key : kAccountKeys) {
    if (const BindingProperty* value = old_value.Find(key)) kept[key] = *value;
  }
  return app_.remoting()->Request(kNativeMethodPut, kOldBucket, kept);
}

Outcome<> CorePreferencesStore::Clear() {
  if (!ready_) return Outcome<>::Failure(0, "not ready");
  runtime::RemotingClient* remoting = app_.remoting();
  Outcome<BindingProperty> old = remoting->Get<BindingProperty>(kOldBucket);
  if (!old.ok)
    return Outcome<>::Failure(old.status, "failed to retrieve old prefs: '" + old.error + "'");
  Outcome<> rewritten = RewriteOldBucket(old.value);
  if (!rewritten.ok) {
    return Outcome<>::Failure(rewritten.status,
                              "failed to clear prefs from old bucket: '" + rewritten.error + "'");
  }
  PlayerPreferences record;
  record.type = kType;
  record.hash = kEmptyHash;
  Outcome<> cleared = remoting->Request(kNativeMethodPut, kPreference, record);
  if (!cleared.ok) {
    return Outcome<>::Failure(cleared.status,
                              "failed to clear prefs from new bucket: '" + cleared.error + "'");
  }
  return cleared;
}

}  // namespace arx::chat
