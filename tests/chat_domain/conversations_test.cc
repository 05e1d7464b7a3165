// The conversations manager: what it does across its units (deleting, the game flow, a
// reconnection, a lost link).
#include "chat/domain/conversations.h"

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using testing::ConversationsTest;
using ::testing::HasSubstr;
using testing::kOwn;
using testing::Parse;

TEST_F(ConversationsTest, DeletingAReadConversationAcknowledgesAndClosesIt) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  sender_.sent.clear();
  ASSERT_TRUE(conversations_.Delete("2").ok());
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_THAT(sender_.sent[0], HasSubstr("read=\"2024-05-01 10:00:00\" with=\"sum2@arx.test\""));
  EXPECT_EQ(removed_, std::vector<std::string>{"2"});
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 1u);
  EXPECT_FALSE(storage_->ActiveConversation());
  EXPECT_EQ(active_.back(), "-");
}

TEST_F(ConversationsTest, GameCleanUpDeletesLobbyConversationsOnceAtATime) {
  ASSERT_TRUE(Create(2).ok());
  StoreGroup("club1", "club");
  StoreGroup("champ", "championSelect");
  StoreGroup("after", "postGame");
  services_.reply = "";
  // The host runs the next game-flow change while the first exit waits; it
  // also removes a conversation that the walk has not reached yet.
  services_.on_await = [this] {
    services_.on_await = nullptr;
    conversations_.DeleteGameConversations();
    storage_->RemoveConversation("after");
  };
  conversations_.DeleteGameConversations();
  EXPECT_EQ(services_.awaits, 1);
  EXPECT_FALSE(storage_->FindConversation("champ"));
  EXPECT_TRUE(storage_->FindConversation("club1"));
  EXPECT_TRUE(storage_->FindConversation("2"));
  EXPECT_EQ(std::count_if(sender_.sent.begin(), sender_.sent.end(),
                          [](const std::string& s) { return s.find("unavailable") != s.npos; }),
            1);
  // Once it has ended, a new clean-up runs again.
  StoreGroup("champ", "championSelect");
  conversations_.DeleteGameConversations();
  EXPECT_FALSE(storage_->FindConversation("champ"));
}

TEST_F(ConversationsTest, ReconnectionSetsTheActiveConversationAgain) {
  ASSERT_TRUE(Create(2).ok());
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  size_t sent = sender_.sent.size();
  active_.clear();
  conversations_.OnSessionConnected();
  // Its history has not arrived yet, so it is asked for again; the active
  // id did not change, so nothing is published for it.
  EXPECT_EQ(sender_.sent.size(), sent + 1);
  EXPECT_THAT(LastSent(), HasSubstr("get_msg_hist_req_"));
  EXPECT_TRUE(active_.empty());
  EXPECT_EQ(storage_->ActiveConversation(), "2");
}

TEST_F(ConversationsTest, ClosedSessionFailsEverythingStillWaiting) {
  conversations_.RequestRecentConversations();
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  ASSERT_EQ(conversations_.OutstandingResults(), 2u);
  conversations_.OnSessionClosed();
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

TEST_F(ConversationsTest, AJoinThatTimesOutLeavesNothingWaitingAndAReplacedJoinIsTold) {
  EXPECT_TRUE(CreateRoom("slow", "private", "").Is(ChatError::kTimeout));
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  // A join started again while one waits tells the first it was replaced.
  StoreGroup("again", "private", 0);
  services_.reply = "";
  conversations_.OnSessionConnected();
  ASSERT_EQ(conversations_.OutstandingResults(), 2u);
  conversations_.OnSessionConnected();
  EXPECT_EQ(conversations_.OutstandingResults(), 2u);
  conversations_.OnSessionClosed();
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

}  // namespace
}  // namespace arx::chat
