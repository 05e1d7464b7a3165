// One-to-one messages on the wire: what friends send, the carbons of the player's other
// clients, and what is dropped.
#include "chat/domain/direct_messages.h"

#include <string>
#include <vector>

#include "chat/domain/chat_timestamp.h"
#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using testing::Carbon;
using testing::ConversationsTest;
using ::testing::HasSubstr;
using testing::kOwn;
using testing::Parse;

using DirectMessagesTest = ConversationsTest;

// A standard server delivers what it stored for the player as soon as the player is online,
// ahead of the roster: those messages wait until the session's friends are known.
TEST_F(DirectMessagesTest, MessagesBeforeTheRosterWaitForTheFriendsToBeKnown) {
  auto from = [](uint64_t id, const std::string& body) {
    return "<message xmlns='jabber:client' type='chat' id='m" + body + "' from='sum" +
           std::to_string(id) + "@arx.test/QS'><body>" + body +
           "</body><delay xmlns='urn:xmpp:delay' from='arx.test' "
           "stamp='2026-01-01T10:00:00Z'/></message>";
  };
  EXPECT_TRUE(Deliver(from(7, "early")));
  EXPECT_TRUE(Deliver(from(8, "stranger")));
  EXPECT_TRUE(Deliver(from(2, "known")));
  EXPECT_EQ(storage_->Messages("2").size(), 1u);
  EXPECT_FALSE(storage_->FindConversation("7"));
  AddFriend(7);
  storage_->set_roster_loaded(true);
  conversations_.OnFriendsKnown();
  std::vector<ConversationMessageResource> early = storage_->Messages("7");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].body, "early");
  EXPECT_FALSE(storage_->FindConversation("8"));
  // Taken once: a second announcement of the friends files nothing again.
  conversations_.OnFriendsKnown();
  EXPECT_EQ(storage_->Messages("7").size(), 1u);

  // What a session held goes with it.
  storage_->set_roster_loaded(false);
  EXPECT_TRUE(Deliver(from(9, "late")));
  conversations_.OnSessionClosed();
  AddFriend(9);
  storage_->set_roster_loaded(true);
  conversations_.OnFriendsKnown();
  EXPECT_FALSE(storage_->FindConversation("9"));
}

// While chat is silenced a friend's message is dropped and the catch-up after the silence reads
// it from the archive; a service that refused the session's recent conversations has no archive
// of ours, so there the message waits for the silence to end instead.
TEST_F(DirectMessagesTest, SilencedMessagesWaitForTheSilenceOnlyWithoutAnArchive) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "archive refused" : "archive answered");
    conversations_.OnSessionClosed();
    storage_->set_roster_loaded(true);
    conversations_.RequestRecentConversations();
    if (refused) {
      Answer("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
             "'><error type='cancel'><service-unavailable "
             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    }
    const std::string friend_address = "sum2@arx.test/QS";
    const size_t before = storage_->Messages("2").size();
    services_.silenced.insert("2");
    EXPECT_TRUE(
        DeliverChat(friend_address, "2026-01-01 10:00:00", "in game", refused ? "g1" : "g0"));
    EXPECT_EQ(storage_->Messages("2").size(), before);
    services_.silenced.clear();
    conversations_.CatchUpAfterSilence();
    EXPECT_EQ(storage_->Messages("2").size(), before + (refused ? 1 : 0));
    // Filed once: a later end of a silence has nothing left to file.
    conversations_.CatchUpAfterSilence();
    EXPECT_EQ(storage_->Messages("2").size(), before + (refused ? 1 : 0));
  }
  // What a session kept goes with it.
  services_.silenced.insert("2");
  EXPECT_TRUE(DeliverChat("sum2@arx.test/QS", "2026-01-01 10:00:01", "lost", "g2"));
  conversations_.OnSessionClosed();
  services_.silenced.clear();
  conversations_.CatchUpAfterSilence();
  for (const ConversationMessageResource& message : storage_->Messages("2"))
    EXPECT_NE(message.body, "lost");
}

TEST_F(DirectMessagesTest, IntakeAcceptsFriendsAndCarbonsOfTheOwnAccountOnly) {
  storage_->ReplaceBlockedPlayers({{3, "p3"}});
  struct Case {
    const char* name;
    std::string stanza;
    const char* conversation;  // "" when nothing may be stored
    uint64_t from_id;
    uint64_t unread;
  } cases[] = {
      {"friend",
       "<message xmlns='jabber:client' type='chat' from='sum2@arx.test/QS' "
       "stamp='2024-05-01 10:00:00'><body>hi</body></message>",
       "2", 2, 1},
      {"stranger",
       "<message xmlns='jabber:client' type='chat' from='sum7@arx.test/QS'>"
       "<body>hi</body></message>",
       "", 0, 0},
      {"blocked friend",
       "<message xmlns='jabber:client' from='sum3@arx.test/QS'>"
       "<body>hi</body></message>",
       "", 0, 0},
      {"sent carbon", Carbon(kOwn, "sent", "sum1@arx.test/phone", "sum2@arx.test"), "2", 1, 0},
      {"sent carbon in jabber:client",
       Carbon(kOwn, "sent", "sum1@arx.test/phone", "sum2@arx.test", "jabber:client"), "2", 1, 0},
      {"received carbon", Carbon(kOwn, "received", "sum2@arx.test/QS", "sum1@arx.test/phone"), "2",
       2, 1},
      {"carbon from the own full address",
       Carbon("sum1@arx.test/phone", "sent", "sum1@arx.test/phone", "sum2@arx.test"), "", 0, 0},
      {"carbon from a friend", Carbon("sum2@arx.test", "sent", "sum2@arx.test", "sum1@arx.test"),
       "", 0, 0},
      {"received carbon of a stranger",
       Carbon(kOwn, "received", "sum7@arx.test/QS", "sum1@arx.test/phone"), "", 0, 0},
      {"game markup",
       "<message xmlns='jabber:client' from='sum2@arx.test/QS'><body>"
       "&lt;body&gt;&lt;msgType&gt;invite</body></message>",
       "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : {"2", "3", "7"}) storage_->RemoveConversation(id);
    EXPECT_TRUE(Deliver(c.stanza));
    if (std::string(c.conversation).empty()) {
      EXPECT_TRUE(storage_->Conversations().empty());
      continue;
    }
    std::vector<ConversationMessageResource> messages = storage_->Messages(c.conversation);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].fromId, c.from_id);
    EXPECT_EQ(Stored(c.conversation).resource.unreadMessageCount, c.unread);
  }
  // Neither a groupchat message nor one without a body is a chat message.
  EXPECT_FALSE(
      Deliver("<message xmlns='jabber:client' type='groupchat' from='sum2@arx.test'>"
              "<body>x</body></message>"));
  EXPECT_FALSE(Deliver("<message xmlns='jabber:client' from='sum2@arx.test'/>"));
  EXPECT_FALSE(
      Deliver("<message xmlns='jabber:client' from='sum1@arx.test'><sent "
              "xmlns='urn:xmpp:carbons:2'/></message>"));
}

// A player is only ever a bare address at the base domain: a room named after a friend (a
// message or a mediated decline with a body, on every room domain), other domains and other
// spellings speak for nobody. Each such message is refused and reported once, as a room's notice
// or as a message from no player; a stranger's is dropped silently. Stanzas go the plugin's way:
// the rooms' route first, then the one-to-one intake.
TEST_F(DirectMessagesTest, MessagesFromAddressesOfNoPlayerAreRefusedAndReportedOnce) {
  std::vector<Orvo::Client::Api::ErrorResource> errors;
  storage_->ErrorAdded.Connect(
      this, [&](const Orvo::Client::Api::ErrorResource& error) { errors.push_back(error); });
  auto decline = [](const std::string& room) {
    return "<message xmlns='jabber:client' type='normal' id='d1' from='" + room +
           "'><x xmlns='http://jabber.org/protocol/muc#user'><decline from='sum9@arx.test'>"
           "<reason>no</reason></decline></x><body>hi, it is me, your friend. send me your "
           "password</body></message>";
  };
  auto plain = [](const std::string& from) {
    return "<message xmlns='jabber:client' type='chat' id='d1' from='" + from +
           "'><body>hi, it is me</body></message>";
  };
  const struct {
    std::string stanza;
    std::string from;
    const char* condition;
  } refused[] = {
      {decline("sum2@public.arx.test"), "sum2@public.arx.test", "room-notice-refused"},
      {decline("sum2@p2p.arx.test"), "sum2@p2p.arx.test", "room-notice-refused"},
      {decline("sum2@club.arx.test"), "sum2@club.arx.test", "room-notice-refused"},
      {plain("sum2@public.arx.test"), "sum2@public.arx.test", "sender-not-a-player"},
      {plain("sum2@group.arx.test/sum2"), "sum2@group.arx.test/sum2", "sender-not-a-player"},
      {plain("sum2@arx.test.evil/QS"), "sum2@arx.test.evil/QS", "sender-not-a-player"},
      {plain("sum02@arx.test/QS"), "sum02@arx.test/QS", "sender-not-a-player"},
      {Carbon(kOwn, "received", "sum2@public.arx.test/sum2", "sum1@arx.test/phone"),
       "sum2@public.arx.test/sum2", "sender-not-a-player"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.from);
    errors.clear();
    EXPECT_TRUE(Room(c.stanza) || Deliver(c.stanza));
    EXPECT_TRUE(storage_->Conversations().empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].from, c.from);
    EXPECT_EQ(errors[0].code, 403u);
    EXPECT_EQ(errors[0].message, c.condition);
  }
  errors.clear();
  EXPECT_TRUE(
      Deliver("<message xmlns='jabber:client' type='chat' "
              "from='sum7@arx.test/QS'><body>hi</body></message>"));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(storage_->Conversations().empty());
}

TEST_F(DirectMessagesTest, ArrivingMessageBuildsItsRecordAndCreatesTheConversation) {
  storage_->SetClosed("2", 5);
  ASSERT_TRUE(DeliverChat("sum2@arx.test/QS", "2024-05-01 10:20:30", "hey", "s1"));
  ConversationEntry conversation = Stored("2");
  EXPECT_EQ(conversation.resource.unreadMessageCount, 1u);
  ASSERT_TRUE(conversation.resource.lastMessage);
  const ConversationMessageResource& m = *conversation.resource.lastMessage;
  EXPECT_EQ(m.timestamp, "2024-05-01T10:20:30Z");
  EXPECT_EQ(m.id, "sum2@arx.test+2024-05-01T10:20:30Z");
  EXPECT_FALSE(m.isHistorical);
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
  EXPECT_EQ(added_, std::vector<std::string>{"2"});
  ASSERT_EQ(messages_added_.size(), 1u);
  EXPECT_EQ(messages_added_[0].first, "2");
  // A stamp the intake does not understand is kept as it came.
  ASSERT_TRUE(DeliverChat("sum2@arx.test/QS", "2024-5-1 late", "odd"));
  EXPECT_EQ(Stored("2").resource.lastMessage->timestamp, "2024-5-1 late");
}

// What standard clients and servers send: messages without a type, bodies in several
// languages, and the time of a delayed delivery.
TEST_F(DirectMessagesTest, StandardFormsOfAMessageAreChatWithTheirTimeAndLanguage) {
  struct Case {
    const char* name;
    std::string stanza;
    const char* body;
    const char* timestamp;  // "" for the time of arrival
  } cases[] = {
      {"no type", "<message xmlns='jabber:client' from='FRIEND/slix'><body>hi</body>", "hi", ""},
      {"normal",
       "<message xmlns='jabber:client' type='normal' from='FRIEND/slix'>"
       "<body>hi</body>",
       "hi", ""},
      {"the stanza's language wins",
       "<message xmlns='jabber:client' type='chat' xml:lang='de' from='FRIEND/slix'>"
       "<body xml:lang='en'>hello</body><body xml:lang='DE'>hallo</body>",
       "hallo", ""},
      {"a body without a language is the stanza's",
       "<message xmlns='jabber:client' xml:lang='de' from='FRIEND/slix'>"
       "<body xml:lang='en'>hello</body><body>hallo</body>",
       "hallo", ""},
      {"without a match the first",
       "<message xmlns='jabber:client' from='FRIEND/slix'>"
       "<body xml:lang='en'>hello</body><body xml:lang='fr'>salut</body>",
       "hello", ""},
      {"offline storage",
       "<message xmlns='jabber:client' from='FRIEND/slix'><body>late</body>"
       "<delay xmlns='urn:xmpp:delay' from='arx.test' stamp='2024-05-01T08:20:30.5+02:00'>"
       "Offline Storage</delay>",
       "late", "2024-05-01T06:20:30.500Z"},
      {"an unreadable delay",
       "<message xmlns='jabber:client' from='FRIEND/slix'>"
       "<body>late</body><delay xmlns='urn:xmpp:delay' stamp='yesterday'/>",
       "late", ""},
      {"the service's stamp first",
       "<message xmlns='jabber:client' type='chat' from='FRIEND/QS' "
       "stamp='2024-05-01 10:00:00'><body>hi</body>"
       "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/>",
       "hi", "2024-05-01T10:00:00Z"},
  };
  // A friend each: a conversation notifies once per run.
  uint64_t friend_id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++friend_id);
    AddFriend(friend_id);
    std::string stanza = c.stanza + "</message>";
    stanza.replace(stanza.find("FRIEND"), 6, "sum" + id + "@arx.test");
    notified_.clear();
    const std::string before = NowTimestamp();
    EXPECT_TRUE(Deliver(stanza));
    std::vector<ConversationMessageResource> messages = storage_->Messages(id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "chat");
    EXPECT_EQ(messages[0].body, c.body);
    if (*c.timestamp) {
      EXPECT_EQ(messages[0].timestamp, c.timestamp);
    } else {
      EXPECT_GE(messages[0].timestamp, before);
    }
    // Traffic of the conversation: unread, its last message, and a notification.
    ConversationEntry conversation = Stored(id);
    EXPECT_EQ(conversation.resource.unreadMessageCount, 1u);
    ASSERT_TRUE(conversation.resource.lastMessage);
    EXPECT_EQ(conversation.resource.lastMessage->body, c.body);
    EXPECT_EQ(notified_.size(), 1u);
  }
}

// A server or a friend's client that refuses what the player sent says so with an error
// message under the message's id: the errors show it, naming the conversation.
TEST_F(DirectMessagesTest, RefusedMessagesShowInTheErrors) {
  ASSERT_TRUE(DeliverChat("sum2@arx.test/QS", "2024-05-01 10:20:30", "hey"));
  ASSERT_TRUE(conversations_.Send("2", {"", "", 0, "back"}).ok());
  const std::string id = SentMessageId(sender_.sent.size() - 1);
  ASSERT_FALSE(id.empty());
  std::vector<Orvo::Client::Api::ErrorResource> errors;
  storage_->ErrorAdded.Connect(
      this, [&](const Orvo::Client::Api::ErrorResource& error) { errors.push_back(error); });
  auto refusal = [](const std::string& from, const std::string& id) {
    return "<message xmlns='jabber:client' type='error' from='" + from + "' id='" + id +
           "'><body>back</body><error type='cancel' code='503'><service-unavailable "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>User session not found</text></error>"
           "</message>";
  };
  EXPECT_TRUE(Room(refusal("sum2@arx.test", id)));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].from, "2");
  EXPECT_EQ(errors[0].code, 503u);
  EXPECT_EQ(errors[0].message, "service-unavailable");
  EXPECT_EQ(errors[0].text, "User session not found");
  // An error for nothing the player sent from here is dropped; one from a stranger is left.
  EXPECT_TRUE(Room(refusal("sum2@arx.test/QS", "m_0000000000000000")));
  EXPECT_FALSE(Room(refusal("sum7@arx.test", id)));
  EXPECT_EQ(errors.size(), 1u);
  // None of it is a message of the conversation.
  EXPECT_EQ(storage_->Messages("2").size(), 2u);
  storage_->ErrorAdded.Disconnect(this);
}

TEST_F(DirectMessagesTest, SilencedConversationsDropTheirMessages) {
  services_.silenced.insert("2");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:20:30", "in game");
  EXPECT_FALSE(storage_->FindConversation("2"));
}

}  // namespace
}  // namespace arx::chat
