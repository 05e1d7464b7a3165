// The player's chat preferences: one JSON document, served to the client,
// announced key by key to the rest of the plugin and kept in the preferences
// store, either at once or through an upload that retries until it succeeds.
//
// The mutex guards only the document and the pending upload; requests to the
// core and announcements happen outside it, so a slow store never blocks a
// reader or the session's thread. Saves are serialised and each copies the
// latest document when its turn comes, so they reach the store in order and
// an older save never stands in for a newer pending upload.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "binding/binding_property.h"
#include "chat/core/chat_result.h"
#include "net/signal.h"

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

class PreferencesStore;

class Settings : public net::SignalReceiver, public std::enable_shared_from_this<Settings> {
 public:
  using Document = binding::BindingProperty;

  // Where the settings announce themselves and schedule their uploads.
  class Outlet {
   public:
    virtual ~Outlet() = default;
    // The whole document: loaded (created) or written through the API.
    virtual void DocumentLoaded(const Document& document) = 0;
    virtual void DocumentWritten(const Document& document) = 0;
    virtual void KeyChanged(const std::string& key, const Document& value) = 0;
    virtual void KeyRemoved(const std::string& key) = 0;
    virtual void UploadFailed(const std::string& error) = 0;
    // Runs `upload` once, `delay_seconds` from now, on the plugin thread.
    virtual void ScheduleUpload(uint32_t delay_seconds, std::function<void()> upload) = 0;
  };

  // The settings of a plugin: the store of the core and the module's events.
  static std::shared_ptr<Settings> Create(runtime::AppModule& app);
  // Takes the store and outlet given; Begin connects to the store.
  static std::shared_ptr<Settings> Create(std::shared_ptr<PreferencesStore> store,
                                          std::unique_ptr<Outlet> outlet);
  ~Settings() override;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Starts the store; its loads replace the document from then on.
  void Begin();

  // The document as a copy; an empty object until the first load.
  Document GetDocument() const;
  // Calls `read` with the document under the mutex, without a copy: for an answer written
  // straight from it. `read` must not call back into the settings.
  template <class Read>
  auto ReadDocument(Read&& read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    static const Document kEmpty = Document::Structure();
    return read(document_.IsEmpty() ? kEmpty : document_);
  }
  std::optional<Document> TryGet(const std::string& key) const;
  Document GetValue(const std::string& key) const;
  std::string GetString(const std::string& key, const std::string& fallback) const;

  ChatResult<Document> SetValue(const std::string& key, const Document& value, bool async);
  ChatResult<Document> SetString(const std::string& key, const std::string& text, bool async);
  ChatResult<Document> SetMap(const std::string& key, const std::map<std::string, std::string>& map,
                              bool async);
  // Replaces the whole document, which must be an object (kInvalid
  // otherwise); sends no notification.
  ChatResult<> SetAll(const Document& document, bool async);
  // Announces the whole document as written and raises SettingsChanged.
  void NotifyWritten();
  // The removed value, null when the key was absent.
  ChatResult<Document> Remove(const std::string& key, bool async);

  // Saves at once, without reporting a failure to telemetry.
  ChatResult<> SaveNow();
  // An asynchronous save is waiting or retrying.
  bool HasUnsavedChanges() const;
  // The store has loaded the player's settings: until then a save has nothing to save into.
  bool IsReady() const;

  // The keys concerned and whether they come from a full load.
  net::Signal2<const std::set<std::string>&, bool, net::LocalMultiThreaded> SettingsChanged;

 private:
  Settings(std::shared_ptr<PreferencesStore> store, std::unique_ptr<Outlet> outlet);

  void OnLoaded(const Document& loaded);
  // Saves the latest document; with `report`, a failure is logged and sent to
  // telemetry.
  ChatResult<> SaveSync(bool report);
  // Marks the document for upload; call with the mutex held.
  void QueueUploadLocked();
  void ScheduleUpload(uint64_t chain, uint32_t delay_seconds);
  void Upload(uint64_t chain, uint32_t delay_seconds);
  void ReportUploadFailure(const std::string& error);
  // Applies a change that the caller made under the mutex: upload or save.
  ChatResult<> Persist(bool async);

  std::shared_ptr<PreferencesStore> store_;
  std::unique_ptr<Outlet> outlet_;

  mutable std::mutex mutex_;
  Document document_;
  uint64_t revision_ = 0;
  bool upload_pending_ = false;
  Document pending_document_;
  uint64_t pending_revision_ = 0;
  // Each run of uploads has its own number, so a run that was superseded
  // stops instead of uploading beside the new one.
  uint64_t upload_chain_ = 0;

  // Held for the whole of each save; re-entrant because a request to the core
  // may run the host's work on this thread.
  std::recursive_mutex save_mutex_;
};

}  // namespace arx::chat
