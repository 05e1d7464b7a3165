/*
 * Tests Settings, which keeps a preferences document in memory and saves it through a
 * PreferencesStore. A synchronous write saves before it returns; an asynchronous one passes an
 * upload to the outlet, where FakeOutlet holds it until the test calls RunUploads. Each test then
 * compares three records: the documents that reached FakeStore, the announcements made to the
 * outlet, and the change signals collected in changes_.
 */
#include "chat/domain/settings.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "binding/json_reader.h"
#include "binding/json_writer.h"
#include "chat/domain/preferences_store.h"
#include "log_capture.h"

namespace arx::chat {
namespace {

using binding::BindingProperty;

// The result is unwrapped without a check, so the argument must be valid JSON.
BindingProperty Json(const char* text) { return binding::ReadJson(text).TakeValue(); }
// Comparing documents as text also tells JSON types apart: true and "true" give different strings.
std::string Text(const BindingProperty& value) { return binding::WriteJson(value); }

// A store whose saves are recorded, can fail, and can be held in flight.
class FakeStore : public PreferencesStore {
 public:
  void Begin() override {}
  bool IsReady() const override { return true; }
  ChatResult<> Clear() override { return {}; }
  ChatResult<> Save(const BindingProperty& document) override {
    // Runs before the mutex is taken, so a save held here does not block Saved or another Save.
    if (during_save) during_save();
    std::lock_guard<std::mutex> lock(mutex);
    if (failing) {
      ++failures;
      return ChatFailure{ChatError::kFailed, "store down"};
    }
    saved.push_back(Text(document));
    return {};
  }
  std::vector<std::string> Saved() {
    std::lock_guard<std::mutex> lock(mutex);
    return saved;
  }

  std::mutex mutex;
  bool failing = false;
  int failures = 0;
  std::vector<std::string> saved;
  std::function<void()> during_save;
};

// Records announcements; uploads wait until the test runs them.
class FakeOutlet : public Settings::Outlet {
 public:
  void DocumentLoaded(const BindingProperty& d) override { Add("Create settings " + Text(d)); }
  void DocumentWritten(const BindingProperty& d) override { Add("Update settings " + Text(d)); }
  void KeyChanged(const std::string& key, const BindingProperty& value) override {
    Add("Update " + key + " " + Text(value));
  }
  void KeyRemoved(const std::string& key) override { Add("Delete " + key); }
  void UploadFailed(const std::string& error) override { Add("telemetry " + error); }
  // Keeps the delay without waiting for it. delays is not emptied by RunUploads, so a test sees
  // the whole sequence.
  void ScheduleUpload(uint32_t delay, std::function<void()> upload) override {
    std::lock_guard<std::mutex> lock(mutex);
    delays.push_back(delay);
    uploads.push_back(std::move(upload));
  }
  // Runs the uploads scheduled so far; false when there were none.
  bool RunUploads() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The uploads are taken out under the lock but run without it: a failing upload schedules
      // its retry through ScheduleUpload, which needs the same mutex. That retry waits for the
      // next RunUploads.
      due.swap(uploads);
    }
    for (auto& upload : due) upload();
    return !due.empty();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<uint32_t> delays;
  std::vector<std::function<void()>> uploads;

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
};

class SettingsTest : public ::testing::Test, public net::SignalReceiver {
 protected:
  SettingsTest() {
    auto outlet = std::make_unique<FakeOutlet>();
    // The outlet is about to be moved into Settings, so its address is kept here. The pointer does
    // not own it and is good only while Settings keeps the outlet alive.
    outlet_ = outlet.get();
    store_ = std::make_shared<FakeStore>();
    settings_ = Settings::Create(store_, std::move(outlet));
    settings_->SettingsChanged.Connect(this, [this](const std::set<std::string>& keys, bool full) {
      // Gives lines such as "keys chatGroupMobile" or "full local stored". The set is sorted, so
      // the order of the names does not depend on the order of the writes.
      std::string line = full ? "full" : "keys";
      for (const std::string& key : keys) line += " " + key;
      changes_.push_back(line);
    });
  }

  std::shared_ptr<FakeStore> store_;
  FakeOutlet* outlet_;
  std::shared_ptr<Settings> settings_;
  std::vector<std::string> changes_;
};

TEST_F(SettingsTest, SynchronousWriteSavesAndAnnouncesOnlyRealChanges) {
  ASSERT_TRUE(settings_->SetValue("chatGroupMobile", Json("true"), false).ok());
  ASSERT_TRUE(settings_->SetValue("chatGroupMobile", Json("true"), false).ok());
  // Same value of another JSON type is a change.
  ASSERT_TRUE(settings_->SetValue("chatGroupMobile", Json("\"true\""), false).ok());
  // Three writes leave two saves, two announcements and two signals: repeating the same value does
  // nothing, yet still succeeds.
  EXPECT_EQ(store_->Saved(), (std::vector<std::string>{R"({"chatGroupMobile":true})",
                                                       R"({"chatGroupMobile":"true"})"}));
  EXPECT_EQ(outlet_->Events(), (std::vector<std::string>{"Update chatGroupMobile true",
                                                         "Update chatGroupMobile \"true\""}));
  EXPECT_EQ(changes_, (std::vector<std::string>{"keys chatGroupMobile", "keys chatGroupMobile"}));
  EXPECT_FALSE(settings_->HasUnsavedChanges());
}

TEST_F(SettingsTest, FailedSynchronousWriteKeepsTheChangeAndReportsIt) {
  testing::LogCapture log;
  store_->failing = true;
  auto result = settings_->SetString("chat-status-message", "afk", false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().text, "store down");
  // The new value stays in memory although the store refused it, so it is not lost to readers.
  EXPECT_EQ(settings_->GetString("chat-status-message", ""), "afk");
  EXPECT_EQ(outlet_->Events(), (std::vector<std::string>{"telemetry store down"}));
  EXPECT_TRUE(log.Contains(2, "failed to upload player preferences: 'store down'"));
  EXPECT_TRUE(log.Contains(2, "failed to store updated settings: 'store down'"));
  // No change signal goes out for a synchronous write that was not saved.
  EXPECT_TRUE(changes_.empty());

  // The shutdown save is not reported.
  EXPECT_FALSE(settings_->SaveNow().ok());
  EXPECT_EQ(outlet_->Events().size(), 1u);
}

TEST_F(SettingsTest, AsynchronousWritesRetryWithBackOffAndUploadTheLatestDocumentOnce) {
  store_->failing = true;
  ASSERT_TRUE(settings_->SetValue("a", Json("1"), true).ok());
  ASSERT_TRUE(settings_->SetValue("b", Json("2"), true).ok());
  EXPECT_EQ(Text(settings_->GetDocument()), R"({"a":1,"b":2})");
  EXPECT_TRUE(settings_->HasUnsavedChanges());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(outlet_->RunUploads());
  // Both writes share the one upload scheduled with delay 0. Each of the seven failed runs
  // schedules the next, one longer than the last up to 5, which makes eight delays in all.
  EXPECT_EQ(outlet_->delays, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 5, 5}));
  EXPECT_EQ(store_->failures, 7);

  store_->failing = false;
  ASSERT_TRUE(outlet_->RunUploads());
  // Success ends the chain: nothing is scheduled any more, and the single saved document holds
  // both keys.
  EXPECT_FALSE(outlet_->RunUploads());
  EXPECT_EQ(store_->Saved(), (std::vector<std::string>{R"({"a":1,"b":2})"}));
  EXPECT_FALSE(settings_->HasUnsavedChanges());
}

TEST_F(SettingsTest, LoadWhileAnUploadIsPendingKeepsStoredKeysBesideTheLocalOnes) {
  store_->failing = true;
  ASSERT_TRUE(settings_->SetValue("local", Json("1"), true).ok());
  // The load arrives while "local" is still waiting to be uploaded. The local 1 wins over the
  // stored 0, and "stored", which exists only in the loaded document, is added.
  store_->Loaded(Json(R"({"stored":true,"local":0})"));
  EXPECT_EQ(Text(settings_->GetDocument()), R"({"local":1,"stored":true})");
  EXPECT_EQ(outlet_->Events().back(), R"(Create settings {"local":1,"stored":true})");
  EXPECT_EQ(changes_.back(), "full local stored");

  store_->failing = false;
  // Runs until nothing is scheduled, so the check below covers every save that follows from the
  // load, and there must be just one.
  while (outlet_->RunUploads()) {
  }
  EXPECT_EQ(store_->Saved(), (std::vector<std::string>{R"({"local":1,"stored":true})"}));
}

TEST_F(SettingsTest, WholeDocumentAndRemovalRules) {
  // A whole document has to be a JSON object; an array or a plain string is refused as invalid.
  EXPECT_TRUE(settings_->SetAll(Json("[1]"), false).Is(ChatError::kInvalid));
  EXPECT_TRUE(settings_->SetAll(Json("\"text\""), false).Is(ChatError::kInvalid));
  ASSERT_TRUE(settings_->SetAll(Json(R"({"k":1})"), false).ok());
  ASSERT_TRUE(settings_->SetAll(Json(R"({"k":1})"), false).ok());  // equal: not saved again
  EXPECT_EQ(store_->Saved().size(), 1u);

  // Removing a key that is not there succeeds with an empty value, and the deletion is announced
  // all the same.
  auto removed = settings_->Remove("missing", false);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value().IsEmpty());
  removed = settings_->Remove("k", false);
  EXPECT_EQ(Text(removed.value()), "1");
  // Only the removals appear here: the synchronous whole-document write above is expected to
  // announce nothing through the outlet.
  EXPECT_EQ(outlet_->Events(), (std::vector<std::string>{"Delete missing", "Delete k"}));
  EXPECT_EQ(Text(settings_->GetDocument()), "{}");
}

TEST_F(SettingsTest, NonObjectLoadStillTakesKeyedWrites) {
  store_->Loaded(BindingProperty::String("not a document"));
  // The loaded value is a string and cannot hold keys, so the write starts a new object in its
  // place.
  ASSERT_TRUE(settings_->SetValue("k", Json("1"), false).ok());
  EXPECT_EQ(Text(settings_->GetDocument()), R"({"k":1})");
}

// A save in flight holds no lock that readers or writers need, and when it
// ends it does not clear an upload queued after its copy was taken.
TEST_F(SettingsTest, SaveInFlightBlocksNobodyAndCannotClearANewerUpload) {
  std::promise<void> in_flight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  store_->during_save = [&] {
    // Only the first save is held. The upload at the end calls this hook as well, and setting
    // in_flight a second time would throw.
    if (!first) return;
    first = false;
    in_flight.set_value();
    released.wait();
  };
  auto sync_write = std::async(std::launch::async,
                               [&] { return settings_->SetValue("a", Json("1"), false).ok(); });
  // Once this is ready, the save of "a" has started and is waiting for release, so the calls below
  // are sure to overlap it.
  ASSERT_EQ(in_flight.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto other = std::async(std::launch::async, [&] {
    // A value can be read before its save has ended.
    EXPECT_EQ(Text(settings_->GetValue("a")), "1");
    return settings_->SetValue("b", Json("2"), true).ok();
  });
  // release is not set until after this wait, so finishing here shows that neither the read nor
  // the write waited for the save.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  release.set_value();
  ASSERT_TRUE(sync_write.get());

  EXPECT_TRUE(settings_->HasUnsavedChanges());
  ASSERT_TRUE(outlet_->RunUploads());
  // The first save holds the copy made before "b" was written; the upload then carries the
  // complete document.
  EXPECT_EQ(store_->Saved(), (std::vector<std::string>{R"({"a":1})", R"({"a":1,"b":2})"}));
  EXPECT_FALSE(settings_->HasUnsavedChanges());
}

}  // namespace
}  // namespace arx::chat
