/*
 * Keeps the player's settings as one document in memory and writes it to a preferences store,
 * either on the calling thread or through a scheduled upload that retries until it succeeds. Each
 * change raises revision_, and comparing revisions tells whether a finished save covered the
 * latest pending change. mutex_ guards the document and the upload state and is held only briefly;
 * save_mutex_ lets one save run at a time and is taken before mutex_, never after it. Events go
 * out with mutex_ released, so a handler can read the settings again.
 */
#include "chat/domain/settings.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "chat/core/chat_event_publisher.h"
#include "chat/core/property_member.h"
#include "chat/domain/preferences_store.h"
#include "runtime/app_module.h"
#include "runtime/log.h"
#include "runtime/remoting_client.h"

namespace arx::chat {

namespace {

// Upper limit of the retry delay. An upload starts at 0 seconds and failures follow at 1, 2, 3, 4,
// 5 and then every 5 seconds.
constexpr uint32_t kMaxUploadDelaySeconds = 5;

bool IsObject(const binding::BindingProperty& value) {
  return value.kind() == binding::PropertyKind::kStructure;
}

std::set<std::string> TopLevelKeys(const binding::BindingProperty& document) {
  std::set<std::string> keys;
  for (const auto& [key, value] : document.members()) keys.emplace(key.view());
  return keys;
}

// The plugin's events, its one-shot callbacks and its telemetry.
class AppOutlet : public Settings::Outlet {
 public:
  explicit AppOutlet(runtime::AppModule& app) : app_(app), events_(app) {}

  void DocumentLoaded(const Settings::Document& document) override {
    events_.SettingsLoaded(document);
  }
  void DocumentWritten(const Settings::Document& document) override {
    events_.SettingsWritten(document);
  }
  void KeyChanged(const std::string& key, const Settings::Document& value) override {
    events_.SettingChanged(key, value);
  }
  void KeyRemoved(const std::string& key) override { events_.SettingRemoved(key); }
  void UploadFailed(const std::string& error) override {
    runtime::RemotingClient* remoting = app_.remoting();
    // Without a remoting client the telemetry is dropped; ReportUploadFailure has already logged
    // the error by then.
    if (remoting == nullptr) return;
    binding::BindingProperty data = binding::BindingProperty::Structure();
    data["failure"].SetString(error);
    remoting->Telemetry("settings-upload", data);
  }
  void ScheduleUpload(uint32_t delay_seconds, std::function<void()> upload) override {
    app_.Schedule("arx-chat.settings-upload", std::move(upload),
                  runtime::AppModule::Clock::now() + std::chrono::seconds(delay_seconds));
  }

 private:
  runtime::AppModule& app_;
  ChatEventPublisher events_;
};

}  // namespace

std::shared_ptr<Settings> Settings::Create(runtime::AppModule& app) {
  return Create(std::make_shared<CorePreferencesStore>(app), std::make_unique<AppOutlet>(app));
}

// The object has to be owned by a shared_ptr, because ScheduleUpload takes weak_from_this().
// Without an owner that pointer would be empty and each upload would silently do nothing.
std::shared_ptr<Settings> Settings::Create(std::shared_ptr<PreferencesStore> store,
                                           std::unique_ptr<Outlet> outlet) {
  return std::shared_ptr<Settings>(new Settings(std::move(store), std::move(outlet)));
}

Settings::Settings(std::shared_ptr<PreferencesStore> store, std::unique_ptr<Outlet> outlet)
    : store_(std::move(store)), outlet_(std::move(outlet)) {
  // Connected during construction, before anyone can call Begin, so a load it sets off finds its
  // handler.
  store_->Loaded.Connect(this, &Settings::OnLoaded);
}

Settings::~Settings() = default;

void Settings::Begin() { store_->Begin(); }

// Returns a copy, and an empty document comes out as an empty structure, so callers can go through
// its members before anything has been loaded.
Settings::Document Settings::GetDocument() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return document_.IsEmpty() ? Document::Structure() : document_;
}

std::optional<Settings::Document> Settings::TryGet(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Document* value = MemberOf(document_, key);
  if (value == nullptr) return std::nullopt;
  // MemberOf points into document_, so the value is copied before the lock is released.
  return *value;
}

// A missing key gives an empty Document. Use TryGet where absent and empty must be told apart.
Settings::Document Settings::GetValue(const std::string& key) const {
  return TryGet(key).value_or(Document());
}

std::string Settings::GetString(const std::string& key, const std::string& fallback) const {
  std::optional<Document> value = TryGet(key);
  return value ? value->AsText() : fallback;
}

ChatResult<Settings::Document> Settings::SetValue(const std::string& key, const Document& value,
                                                  bool async) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Document* current = MemberOf(document_, key);
    // Setting the value a key already has neither saves nor raises events.
    if (current != nullptr && *current == value) return value;
    if (!IsObject(document_)) document_ = Document::Structure();
    document_[key] = value;
    ++revision_;
    // Queued under the same lock as the change, so the pending copy and its revision match this
    // exact state.
    if (async) QueueUploadLocked();
  }
  // mutex_ must be free here, since SaveSync locks it again and it is not recursive. A synchronous
  // change is announced only after the store took it; an asynchronous one is announced at once,
  // ahead of its upload.
  ChatResult<> saved = Persist(async);
  if (!saved.ok()) return saved.failure();
  outlet_->KeyChanged(key, value);
  SettingsChanged(std::set<std::string>{key}, false);
  return value;
}

ChatResult<Settings::Document> Settings::SetString(const std::string& key, const std::string& text,
                                                   bool async) {
  return SetValue(key, Document::String(text), async);
}

ChatResult<Settings::Document> Settings::SetMap(const std::string& key,
                                                const std::map<std::string, std::string>& map,
                                                bool async) {
  Document object = Document::Structure();
  for (const auto& [name, text] : map) object[name].SetString(text);
  return SetValue(key, object, async);
}

// Raises no events itself; NotifyWritten announces the whole document.
ChatResult<> Settings::SetAll(const Document& document, bool async) {
  if (!IsObject(document))
    return ChatFailure{ChatError::kInvalid, "settings must be a JSON object"};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (document_ == document) return {};
    document_ = document;
    ++revision_;
    if (async) QueueUploadLocked();
  }
  return Persist(async);
}

void Settings::NotifyWritten() {
  Document copy = GetDocument();
  outlet_->DocumentWritten(copy);
  SettingsChanged(TopLevelKeys(copy), false);
}

// Removing an absent key still counts as a change: it is saved, KeyRemoved goes out and the
// returned document is empty.
ChatResult<Settings::Document> Settings::Remove(const std::string& key, bool async) {
  Document removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Document* value = IsObject(document_) ? document_.Find(key) : nullptr) {
      // Copied first, because value points into the document that the next line alters.
      removed = *value;
      document_.Remove(key);
    }
    ++revision_;
    if (async) QueueUploadLocked();
  }
  ChatResult<> saved = Persist(async);
  if (!saved.ok()) return saved.failure();
  outlet_->KeyRemoved(key);
  return removed;
}

// For an asynchronous change there is nothing left to do, as the caller has already queued the
// upload.
ChatResult<> Settings::Persist(bool async) {
  if (async) return {};
  ChatResult<> saved = SaveSync(true);
  if (!saved.ok()) {
    runtime::Log(runtime::kLogError, runtime::kLogDbg, "failed to store updated settings: '%s'",
                 saved.failure().text.c_str());
  }
  return saved;
}

// Passes false, so a failure is neither logged nor sent as telemetry here and reaches the caller
// only as the result.
ChatResult<> Settings::SaveNow() { return SaveSync(false); }

bool Settings::IsReady() const { return store_->IsReady(); }

bool Settings::HasUnsavedChanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upload_pending_;
}

// mutex_ is held just for the copy and the bookkeeping, so settings can be read and changed while
// the store is saving.
ChatResult<> Settings::SaveSync(bool report) {
  std::lock_guard<std::recursive_mutex> turn(save_mutex_);
  Document copy;
  uint64_t revision;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = document_;
    revision = revision_;
  }
  ChatResult<> saved = store_->Save(copy);
  if (!saved.ok()) {
    if (report) ReportUploadFailure(saved.failure().text);
    return saved;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The saved copy holds every change up to its revision; a newer pending
  // upload still has to go.
  if (upload_pending_ && pending_revision_ <= revision) {
    upload_pending_ = false;
    pending_document_.Clear();
  }
  return saved;
}

// The caller must hold mutex_. While an upload is pending only its document and revision are
// replaced, and the callback already scheduled picks up the newest. A new chain number makes
// leftover callbacks harmless: if chain 3 waits for a retry, SaveSync clears it and a change
// starts chain 4, the late callback of 3 returns at once.
void Settings::QueueUploadLocked() {
  pending_document_ = document_;
  pending_revision_ = revision_;
  if (upload_pending_) return;
  upload_pending_ = true;
  ScheduleUpload(++upload_chain_, 0);
}

// Called with mutex_ held from QueueUploadLocked and from the end of Upload, so the outlet must
// run the callback later and not inside this call, or Upload would block on that lock. The weak
// pointer keeps a waiting upload from prolonging the object's life.
void Settings::ScheduleUpload(uint64_t chain, uint32_t delay_seconds) {
  std::weak_ptr<Settings> weak = weak_from_this();
  outlet_->ScheduleUpload(delay_seconds, [weak, chain, delay_seconds] {
    if (std::shared_ptr<Settings> self = weak.lock()) self->Upload(chain, delay_seconds);
  });
}

void Settings::Upload(uint64_t chain, uint32_t delay_seconds) {
  std::lock_guard<std::recursive_mutex> turn(save_mutex_);
  Document copy;
  uint64_t revision;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!upload_pending_ || chain != upload_chain_) return;
    copy = pending_document_;
    revision = pending_revision_;
  }
  ChatResult<> saved = store_->Save(copy);
  if (!saved.ok()) {
    ReportUploadFailure(saved.failure().text);
    // The upload stays pending on the same chain, so the retry takes whatever document is newest
    // by then.
    ScheduleUpload(chain, std::min(delay_seconds + 1, kMaxUploadDelaySeconds));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // If revision 8 was uploaded and 9 is now pending, the same chain goes on without delay.
  if (pending_revision_ <= revision) {
    upload_pending_ = false;
    pending_document_.Clear();
  } else {
    // A newer change came while this one was on its way.
    ScheduleUpload(chain, 0);
  }
}

void Settings::ReportUploadFailure(const std::string& error) {
  runtime::Log(runtime::kLogError, runtime::kLogDbg, "failed to upload player preferences: '%s'",
               error.c_str());
  outlet_->UploadFailed(error);
}

// Joins a loaded document with changes still waiting for upload, then announces the result.
void Settings::OnLoaded(const Document& loaded) {
  Document copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    document_ = loaded;
    if (upload_pending_) {
      // Keys written before the load stay, over whatever else was stored;
      // the pending upload then saves the two together.
      if (!IsObject(document_)) document_ = Document::Structure();
      // Merges top-level keys only: stored {a:1, b:2} with pending {b:3} gives {a:1, b:3}, and a
      // nested object is replaced as a whole.
      for (const auto& [key, value] : pending_document_.members()) document_[key.view()] = value;
      pending_document_ = document_;
      // The new number makes an upload already on its way with the unmerged document count as
      // outdated, so the merged one is sent after it.
      pending_revision_ = ++revision_;
    } else {
      ++revision_;
    }
    copy = document_.IsEmpty() ? Document::Structure() : document_;
  }
  outlet_->DocumentLoaded(copy);
  // The flag is true only here; SetValue and NotifyWritten pass false.
  SettingsChanged(TopLevelKeys(copy), true);
}

}  // namespace arx::chat
