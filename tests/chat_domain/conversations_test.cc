// The conversations manager: what it does across its units (deleting, the game flow, a
// reconnection, a lost link).
#include "chat/domain/conversations.h"

#include <algorithm>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using testing::ConversationsTest;
using ::testing::HasSubstr;
using testing::kOwn;
using testing::Parse;

// Every conversation's last message is one of its stored messages, as stored, and every
// stored message keeps an id of its own.
void ExpectConsistent(ChatStorage& storage) {
  for (const ConversationEntry& conversation : storage.Conversations()) {
    SCOPED_TRACE(conversation.resource.id);
    std::map<std::string, ConversationMessageResource> stored;
    for (const MessageEntry& m : storage.MessageEntries(conversation.resource.id))
      EXPECT_TRUE(stored.emplace(m.resource.id, m.resource).second) << m.resource.id;
    const auto& last = conversation.resource.lastMessage;
    if (!last) continue;
    auto found = stored.find(last->id);
    ASSERT_NE(found, stored.end()) << last->id;
    EXPECT_EQ(found->second.type, last->type);
    EXPECT_EQ(found->second.body, last->body);
  }
}

// A message without a type that arrives in the same millisecond as the last message of its
// sender, neither with a stanza id of the service, takes that message's place; the last
// message then has to be one that is still there: the typeless one, which is chat too.
TEST_F(ConversationsTest, LastMessageIsAlwaysAStoredMessage) {
  services_.now_ms = 1714557600000;
  auto untimed = [](const std::string& type, const std::string& body) {
    return "<message xmlns='jabber:client' " + type + " from='sum2@arx.test/QS'><body>" + body +
           "</body></message>";
  };
  ASSERT_TRUE(Deliver(untimed("type='chat'", "first")));
  ASSERT_TRUE(Deliver(untimed("type='chat'", "second")));
  ASSERT_TRUE(Deliver(untimed("", "typeless")));
  ExpectConsistent(*storage_);
  ASSERT_TRUE(Stored("2").resource.lastMessage.has_value());
  EXPECT_EQ(Stored("2").resource.lastMessage->body, "typeless");
}

// The conversation intake's fuzz finding, read as the fuzz target reads it, at a stopped clock.
TEST_F(ConversationsTest, FuzzFindingOfRepeatedIdsAndUnreadableStampsStaysConsistent) {
  AddFriend(4);
  services_.now_ms = 1714557600000;
  static const char kInput[] =
      R"xml(<message type='cha' tfrom='sum3@arx.test/QS' IIIIIIIIIIIIIIIIIIIIid='a' stGmp='202400'><body>hi</body></message><message type='chat' from='sum4@arx.test/QS' id='b' stamP='2024-2400'><body>hi</body></message><message type='chat' from='sum3@arx.test/QS' id='b' stamP='2024-05-01 10:00:00'><body>twin</body></message><message from='sum2@arx.test/QS' IIIIIIIIIIIIIIIIIIIIid='a' stGmp='202400'><body>hi</body></message><message type='chat' from='sum2@arx.test/QS' id='b' stamP='6486-2400'><body>hi</body></message><message type='chat' from='sum2@arx.test/QS' id='b;' stamP='2024-05-01 10:000'>='sum2@arx.test/QS4age type='chat' from='sum2@arx.test/QS' id='b' stamP='2024-2400'><body>hi</body></message><message type='chat' from='sum3@arx.test/QS' id='b' stamP='2024-05-01 10:00:00'><body>twin</body></message><message from='sum2@arx.test/QS' IIIIIIIIIIIIIIIIIIIIid='a' stGmp='202400'><body>hi</body></message><message type='chat' from='sum2@arx.test/QS' id='b' stamP='6400tamp</me1ssage>
)xml";
  struct Intake final : xmpp::XmppStanzaParseHandler {
    explicit Intake(Conversations& c) : conversations(c) {}
    void StartStream(const xmpp::XmlElement&) override {}
    void Stanza(const xmpp::XmlElement& stanza) override {
      if (!conversations.HandleMessage(stanza)) conversations.HandleRoomStanza(stanza);
    }
    void EndStream() override {}
    void XmlError(int) override {}
    Conversations& conversations;
  } intake(conversations_);
  xmpp::XmppStanzaParser parser(intake);
  static const char kHeader[] =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  parser.Parse(kHeader, sizeof(kHeader) - 1, false);
  parser.Parse(kInput, sizeof(kInput) - 1, false);
  ASSERT_TRUE(storage_->FindConversation("2").has_value());
  ExpectConsistent(*storage_);
}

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
