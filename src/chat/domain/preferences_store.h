// Where the player's chat settings document is kept: a player-preferences
// record of the core, loaded each time the core reports player preferences
// ready. The first load moves an older copy over from the account settings
// bucket.
#pragma once

#include <atomic>

#include "binding/binding_property.h"
#include "chat/core/chat_result.h"
#include "net/signal.h"

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // Starts following the core's readiness; each ready report loads the
  // document and raises Loaded.
  virtual void Begin() = 0;
  // True from the first successful load on.
  virtual bool IsReady() const = 0;
  // Empties both the record and the old bucket.
  virtual ChatResult<> Clear() = 0;
  // Fails with "not ready" before the first load.
  virtual ChatResult<> Save(const binding::BindingProperty& document) = 0;

  net::Signal1<const binding::BindingProperty&, net::LocalMultiThreaded> Loaded;
};

class CorePreferencesStore : public PreferencesStore {
 public:
  // The module is not owned; it makes the requests and keeps the observation.
  explicit CorePreferencesStore(runtime::AppModule& app) : app_(app) {}

  void Begin() override;
  bool IsReady() const override { return ready_; }
  ChatResult<> Clear() override;
  ChatResult<> Save(const binding::BindingProperty& document) override;

  // The stored document, migrated from the old bucket when there is no
  // record yet. Fails, and nothing is written, when the record cannot be
  // read for any other reason: the player's real preferences may still be
  // there.
  ChatResult<binding::BindingProperty> Load();

 private:
  ChatResult<> Put(const binding::BindingProperty& document);
  // Keeps only the entries that stay with the account settings.
  ChatResult<> RewriteOldBucket(const binding::BindingProperty& old_value);

  runtime::AppModule& app_;
  // Set on the plugin thread, read by saves from any thread.
  std::atomic<bool> ready_{false};
};

}  // namespace arx::chat
