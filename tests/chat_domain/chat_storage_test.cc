#include "chat/domain/chat_storage.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

using Orvo::Client::Api::ErrorResource;
using Orvo::Client::Api::FriendResource;

// Records the error signals as "+id" and "-id".
struct ErrorLog : net::SignalReceiver {
  explicit ErrorLog(ChatStorage& storage) {
    storage.ErrorAdded.Connect(
        this, [this](const ErrorResource& e) { seen.push_back("+" + std::to_string(e.id)); });
    storage.ErrorRemoved.Connect(this,
                                 [this](uint64_t id) { seen.push_back("-" + std::to_string(id)); });
  }
  std::vector<std::string> seen;
};

TEST(ChatStorageErrors, RecordedErrorsGetConsecutiveIdsAndRemovalIsAnnounced) {
  ChatStorage storage;
  ErrorLog log(storage);
  EXPECT_EQ(storage.RecordError("room@arx.test", 404, "item-not-found", ""), 0u);
  EXPECT_EQ(storage.RecordError("room@arx.test", 403, "forbidden", "banned"), 1u);
  std::vector<ErrorResource> errors = storage.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code, 403u);
  EXPECT_EQ(errors[1].text, "banned");

  EXPECT_FALSE(storage.RemoveError(7));
  EXPECT_TRUE(storage.RemoveError(0));
  EXPECT_FALSE(storage.RemoveError(0));
  EXPECT_EQ(log.seen, (std::vector<std::string>{"+0", "+1", "-0"}));
  EXPECT_EQ(storage.NextErrorId(), 2u);
}

TEST(ChatStorageErrors, KeepsOnlyTheNewestErrorsAndAnnouncesWhatItDrops) {
  ChatStorage storage;
  for (size_t i = 0; i < ChatStorage::kMaxErrors; ++i) storage.RecordError("a", 1, "m", "t");
  ErrorLog log(storage);
  uint64_t newest = storage.RecordError("a", 1, "m", "t");
  EXPECT_EQ(log.seen, (std::vector<std::string>{"-0", "+" + std::to_string(newest)}));
  std::vector<ErrorResource> errors = storage.Errors();
  ASSERT_EQ(errors.size(), ChatStorage::kMaxErrors);
  EXPECT_EQ(errors.front().id, 1u);
  EXPECT_EQ(errors.back().id, newest);

  // A late error older than everything kept is neither kept nor announced.
  log.seen.clear();
  ErrorResource stale;
  stale.id = 0;
  storage.AddError(stale);
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(storage.Errors().front().id, 1u);
}

// Receivers run after the lock is released, so a receiver may wait for
// another thread that reads the store.
TEST(ChatStorageSignals, ReceiverThatWaitsForAnotherReaderDoesNotDeadlock) {
  ChatStorage storage;
  struct Receiver : net::SignalReceiver {
  } receiver;
  std::future_status reader_status = std::future_status::deferred;
  storage.FriendAdded.Connect(&receiver, [&](const FriendResource& added) {
    auto reader = std::async(std::launch::async, [&storage, id = added.id] {
      return storage.FindFriend(id).has_value();
    });
    reader_status = reader.wait_for(std::chrono::seconds(10));
    if (reader_status == std::future_status::ready) EXPECT_TRUE(reader.get());
  });
  FriendEntry entry;
  entry.resource.id = 42;
  storage.PutFriend(entry);
  EXPECT_EQ(reader_status, std::future_status::ready);
}

TEST(ChatStorageConversations, ReplacedConversationMovesToTheEndAndLosesNothingElse) {
  ChatStorage storage;
  for (const char* id : {"a", "b", "c"}) {
    ConversationEntry entry;
    entry.resource.id = id;
    storage.PutConversation(entry);
  }
  storage.AddMessage("b", MessageEntry{{"m1", "chat", 7, "hi", "", false}, "", ""});
  ConversationEntry changed;
  changed.resource.id = "a";
  changed.resource.name = "renamed";
  storage.PutConversation(changed);
  std::vector<std::string> order;
  for (const auto& c : storage.ConversationResources()) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(storage.FindConversation("a")->resource.name, "renamed");

  EXPECT_TRUE(storage.RemoveConversation("b"));
  EXPECT_TRUE(storage.Messages("b").empty());
}

TEST(ChatStorageSettingsTables, ChangesAreAnnouncedButLoadsAreNot) {
  ChatStorage storage;
  struct Receiver : net::SignalReceiver {
  } receiver;
  std::vector<std::set<std::string>> muted_seen;
  std::vector<std::map<std::string, uint64_t>> closed_seen;
  storage.MutedConversationsChanged.Connect(
      &receiver, [&](const std::set<std::string>& muted) { muted_seen.push_back(muted); });
  storage.ClosedConversationsChanged.Connect(
      &receiver,
      [&](const std::map<std::string, uint64_t>& closed) { closed_seen.push_back(closed); });

  storage.LoadMutedConversations({"1001"});
  storage.LoadClosedConversations({{"1001", 5}});
  EXPECT_TRUE(muted_seen.empty());
  EXPECT_TRUE(closed_seen.empty());

  storage.SetMuted("1002", true);
  storage.SetMuted("1002", true);  // no change
  storage.SetClosed("1002", 9);
  storage.ClearClosed("1003");  // not closed
  ASSERT_EQ(muted_seen.size(), 1u);
  EXPECT_EQ(muted_seen[0], (std::set<std::string>{"1001", "1002"}));
  ASSERT_EQ(closed_seen.size(), 1u);
  EXPECT_EQ(closed_seen[0], (std::map<std::string, uint64_t>{{"1001", 5}, {"1002", 9}}));
}

}  // namespace
}  // namespace arx::chat
