// The rooms of group conversations: joining, occupants, room messages, leaving and kicks,
// invitations, and the codes rooms answer with.
#include "chat/domain/conversation_rooms.h"

#include <optional>
#include <string>
#include <vector>
#include "chat/domain/room_codes.h"

#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using testing::ConversationsTest;
using ::testing::HasSubstr;
using testing::kOwn;
using testing::Parse;
using testing::RoomPresence;

class RoomsTest : public ConversationsTest {
 protected:
  RoomsTest() {
    storage_->ParticipantAdded.Connect(this, [this](const std::string& id, const UserResource& u) {
      participant_events_.push_back("+" + id + ":" + std::to_string(u.id));
    });
    storage_->ParticipantChanged.Connect(
        this, [this](const std::string& id, const UserResource& u) {
          participant_events_.push_back("~" + id + ":" + std::to_string(u.id));
        });
    storage_->ParticipantRemoved.Connect(this, [this](const std::string& id, uint64_t u) {
      participant_events_.push_back("-" + id + ":" + std::to_string(u));
    });
  }
  std::vector<std::string> Bodies(const std::string& id) {
    std::vector<std::string> bodies;
    for (const auto& m : storage_->Messages(id)) bodies.push_back(m.type + ":" + m.body);
    return bodies;
  }
  std::vector<std::string> participant_events_;
};

TEST_F(RoomsTest, JoinSendsThePresenceWithAScrubbedPasswordAndSettlesOnTheRoomsAnswer) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1, "<status code='110'/>"),
                         std::string("pw\x01x"))
                  .ok());
  ASSERT_FALSE(sender_.sent.empty());
  const std::string& join = sender_.sent.front();
  EXPECT_THAT(join, HasSubstr("to=\"raid@group.arx.test/me\""));
  EXPECT_THAT(join, ::testing::Not(HasSubstr("type=")));
  EXPECT_THAT(join, HasSubstr("<x xmlns=\"http://jabber.org/protocol/muc\"><password "
                              "xmlns=\"http://jabber.org/protocol/muc#user\">pw x</password></x>"));
  EXPECT_EQ(Stored("raid").room_status, 2);
  EXPECT_EQ(Stored("raid").address, room);
  ASSERT_EQ(storage_->Participants("raid").size(), 1u);
  EXPECT_EQ(storage_->Participants("raid")[0].name, "me");
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  // A room that existed asks for no configuration.
  EXPECT_EQ(sender_.sent.size(), 1u);
}

// A room the join created waits, on a standard server, for its owner's configuration before it
// lets others in: the join is done once the room took it (real addresses shown to everyone, the
// conversation's password), and fails with the room's refusal.
TEST_F(RoomsTest, RoomTheJoinCreatedIsConfiguredBeforeTheJoinIsDone) {
  struct Case {
    const char* id;
    const char* password;
    const char* answer;
    bool joined;
  };
  const Case cases[] = {
      {"fresh", "", "type='result'>", true},
      {"locked", "sesame", "type='result'>", true},
      {"refused", "",
       "type='error'><error type='cancel'><not-allowed "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string room = std::string(c.id) + "@group.arx.test";
    sender_.sent.clear();
    size_t pending_before_answer = 0;
    services_.on_await = [this, room, answer = std::string(c.answer), &pending_before_answer] {
      // Clearing the hook ends this closure: what it holds is copied first.
      auto* self = this;
      const std::string address = room, reply = answer;
      size_t* pending = &pending_before_answer;
      self->services_.on_await = nullptr;
      self->Room(RoomPresence(address, "me", 1, "<status code='110'/><status code='201'/>"));
      *pending = self->conversations_.OutstandingResults();
      ASSERT_NE(self->sender_.last_handler, nullptr);
      self->sender_.last_handler->OnIqResponse(
          nullptr, *Parse("<iq xmlns='jabber:client' from='" + address + "' id='" +
                          self->sender_.last_id + "' " + reply + "</iq>"));
    };
    auto created = conversations_.Create(RoomBody(c.id, "private", c.password));
    EXPECT_EQ(created.ok(), c.joined);
    EXPECT_EQ(pending_before_answer, 1u);
    ASSERT_EQ(sender_.sent.size(), 2u);
    const std::string& configuration = sender_.sent.back();
    EXPECT_THAT(configuration, HasSubstr("to=\"" + room + "\""));
    EXPECT_THAT(configuration, HasSubstr("<query xmlns=\"http://jabber.org/protocol/muc#owner\">"
                                         "<x xmlns=\"jabber:x:data\" type=\"submit\">"));
    EXPECT_THAT(configuration, HasSubstr("var=\"muc#roomconfig_whois\"><value>anyone</value>"));
    if (*c.password) {
      EXPECT_THAT(configuration,
                  HasSubstr("var=\"muc#roomconfig_roomsecret\"><value>sesame</value>"));
    } else {
      EXPECT_THAT(configuration, ::testing::Not(HasSubstr("roomsecret")));
    }
  }
}

TEST_F(RoomsTest, OccupantsComeAndGoWithNoticesExceptInPostGameRooms) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).ok());
  participant_events_.clear();
  EXPECT_TRUE(Room("<presence xmlns='jabber:client' from='" + room +
                   "/Bee'><show>away</show><status>&lt;body&gt;&lt;profileIcon&gt;7&lt;/"
                   "profileIcon&gt;&lt;statusMsg&gt;hi&lt;/statusMsg&gt;&lt;/body&gt;</status>"
                   "<x xmlns='http://jabber.org/protocol/muc#user'><item jid='sum2@arx.test/QS'/>"
                   "</x></presence>"));
  // The room's presence of its own is taken, but nobody joins with it.
  EXPECT_TRUE(Room("<presence xmlns='jabber:client' from='" + room +
                   "'><x xmlns='vcard-temp:x:update'/></presence>"));
  std::vector<UserResource> list = storage_->Participants("raid");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[1].name, "Bee");
  EXPECT_EQ(list[1].availability, "away");
  EXPECT_EQ(list[1].icon, 7);
  EXPECT_EQ(list[1].statusMessage, "hi");
  Room(RoomPresence(room, "Bee", 2));
  Room(RoomPresence(room, "Bee", 2, "", "unavailable"));
  EXPECT_EQ(participant_events_, (std::vector<std::string>{"+raid:2", "~raid:2", "-raid:2"}));
  EXPECT_EQ(Bodies("raid"), (std::vector<std::string>{"system:joined_room", "system:joined_room",
                                                      "system:left_room"}));

  // After a game everybody arrives at once: nobody is announced.
  const std::string after = "after@post-game.arx.test";
  ASSERT_TRUE(CreateRoom("after", "postGame", RoomPresence(after, "me", 1)).ok());
  participant_events_.clear();
  Room(RoomPresence(after, "Bee", 2));
  EXPECT_EQ(storage_->Participants("after").size(), 2u);
  EXPECT_TRUE(participant_events_.empty());
  EXPECT_TRUE(Bodies("after").empty());

  // A real address that is no player's (a room named after one) names nobody: the occupant is
  // known by nickname alone.
  Room("<presence xmlns='jabber:client' from='" + room +
       "/Wasp'><x xmlns='http://jabber.org/protocol/muc#user'><item "
       "jid='sum3@group.arx.test/sum3'/></x></presence>");
  list = storage_->Participants("raid");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "Wasp");
  EXPECT_EQ(list[1].id, 0u);
}

// A standard room shows real addresses only once its owner configured it: who joined before
// knows the others by nickname alone. When the room announces that it shows them now (status
// 172), the player's presence goes to it again, and an occupant's presence with its address
// replaces its nickname-only entry.
TEST_F(RoomsTest, OccupantsKnownByNicknameAloneAreKnownOnceTheRoomShowsAddresses) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).ok());
  Room("<presence xmlns='jabber:client' from='" + room +
       "/Bee'><x xmlns='http://jabber.org/protocol/muc#user'><item role='moderator' "
       "affiliation='owner'/></x></presence>");
  ASSERT_EQ(storage_->Participants("raid").size(), 2u);
  EXPECT_EQ(storage_->Participants("raid")[1].id, 0u);
  participant_events_.clear();
  sender_.sent.clear();

  const std::string announcement = "<message xmlns='jabber:client' type='groupchat' from='" + room +
                                   "'><x xmlns='http://jabber.org/protocol/muc#user'>"
                                   "<status code='172'/></x></message>";
  EXPECT_TRUE(Room(announcement));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_THAT(sender_.sent[0], HasSubstr("<presence to=\"raid@group.arx.test/me\""));
  // An update of a present occupant, not another join.
  EXPECT_THAT(sender_.sent[0], ::testing::Not(HasSubstr("http://jabber.org/protocol/muc\"")));
  EXPECT_THAT(sender_.sent[0], ::testing::Not(HasSubstr("type=")));

  Room(RoomPresence(room, "Bee", 2));
  std::vector<UserResource> list = storage_->Participants("raid");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[1].name, "Bee");
  EXPECT_EQ(participant_events_, (std::vector<std::string>{"-raid:0", "+raid:2"}));
  // Bee's messages are Bee's now.
  Room("<message xmlns='jabber:client' type='groupchat' from='" + room +
       "/Bee' id='b1'><body>gg</body></message>");
  std::vector<ConversationMessageResource> messages = storage_->Messages("raid");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().fromId, 2u);
}

TEST_F(RoomsTest, RoomMessagesAreStoredOnceAndEchoesAndBlockedSendersDropped) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).ok());
  Room(RoomPresence(room, "Bee", 2));
  Room(RoomPresence(room, "Sea", 3));
  ASSERT_TRUE(conversations_.Send("raid", {"", "", 0, "hello"}).ok());
  ASSERT_THAT(LastSent(), HasSubstr("type=\"groupchat\""));
  std::string id = LastSent().substr(LastSent().find("id=\"") + 4, 18);
  auto message = [&](const std::string& nick, const std::string& stanza_id,
                     const std::string& body) {
    return "<message xmlns='jabber:client' type='groupchat' from='" + room + "/" + nick + "' id='" +
           stanza_id + "' stamp='2024-05-01 10:00:00.000'><body>" + body + "</body></message>";
  };
  EXPECT_TRUE(Room(message("me", id, "hello")));  // the echo
  EXPECT_TRUE(Room(message("Bee", "b1", "from bee")));
  Orvo::Client::Api::BlockedPlayerResource blocked;
  blocked.id = 3;
  storage_->AddBlockedPlayer(blocked);
  EXPECT_TRUE(Room(message("Sea", "c1", "from sea")));
  EXPECT_TRUE(Room("<message xmlns='jabber:client' type='groupchat' from='" + room +
                   "/Bee'><subject>topic</subject></message>"));
  std::vector<ConversationMessageResource> list = storage_->Messages("raid");
  std::vector<std::string> chat;
  for (const auto& m : list)
    if (m.type != "system") chat.push_back(m.type + ":" + m.body + ":" + std::to_string(m.fromId));
  EXPECT_EQ(chat, (std::vector<std::string>{"chat:hello:1", "groupchat:from bee:2"}));
}

// A standard room replays its history on a join, each message with the time the room took it,
// and its occupants may write in several languages.
TEST_F(RoomsTest, HistoryKeepsItsTimeAndTheStanzasLanguageWins) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).ok());
  Room(RoomPresence(room, "Bee", 2));
  EXPECT_TRUE(Room("<message xmlns='jabber:client' type='groupchat' xml:lang='en' from='" + room +
                   "/Bee' id='h1'><body xml:lang='de'>hallo</body><body>earlier</body>"
                   "<delay xmlns='urn:xmpp:delay' from='" +
                   room + "' stamp='2024-05-01T10:00:00.25Z'/></message>"));
  std::vector<std::string> chat;
  for (const auto& m : storage_->Messages("raid"))
    if (m.type != "system")
      chat.push_back(m.body + "@" + m.timestamp + ":" + std::to_string(m.fromId));
  EXPECT_EQ(chat, std::vector<std::string>{"earlier@2024-05-01T10:00:00.250Z:2"});
}

TEST_F(RoomsTest, RoomErrorIsRecordedWithItsStanzaText) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).ok());
  testing::LogCapture log;
  EXPECT_TRUE(Room("<message xmlns='jabber:client' type='error' from='" + room +
                   "'><error code='406' type='modify'>own"
                   "<not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                   "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>not in the room</text>"
                   "</error></message>"));
  ASSERT_FALSE(storage_->Errors().empty());
  Orvo::Client::Api::ErrorResource error = storage_->Errors().back();
  EXPECT_EQ(error.from, room);
  EXPECT_EQ(error.code, 406u);
  EXPECT_EQ(error.message, "not-acceptable");
  EXPECT_EQ(error.text, "not in the room");
  EXPECT_TRUE(
      log.Contains(runtime::kLogWarn,
                   "stanza error! code: 406, message: not-acceptable, text: not in the room"));
}

TEST_F(RoomsTest, LeavingKickingAndTheStateTable) {
  const std::string room = "raid@group.arx.test";
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).ok());
  // A second available presence while joined refreshes the player's entry only.
  participant_events_.clear();
  Room(RoomPresence(room, "me", 1));
  EXPECT_EQ(participant_events_, std::vector<std::string>{"~raid:1"});
  // The room ends the stay: the reason is kept as an error, the state is out.
  Room(RoomPresence(room, "me", 1, "<status code='307'/><status code='110'/>", "unavailable"));
  EXPECT_EQ(Stored("raid").room_status, 0);
  ASSERT_FALSE(storage_->Errors().empty());
  EXPECT_EQ(storage_->Errors().back().message, "user_kicked");
  EXPECT_EQ(storage_->Errors().back().code, 307u);
  // Reports that match no row change nothing.
  Room(RoomPresence(room, "me", 1));
  EXPECT_EQ(Stored("raid").room_status, 0);

  // Leaving: the exit is confirmed by the unavailable self-presence.
  ASSERT_TRUE(CreateRoom("stay", "private", RoomPresence("stay@group.arx.test", "me", 1)).ok());
  services_.on_await = [this] {
    auto* self = this;
    self->services_.on_await = nullptr;
    self->Room(RoomPresence("stay@group.arx.test", "me", 1, "<status code='110'/>", "unavailable"));
  };
  ASSERT_TRUE(conversations_.Delete("stay").ok());
  EXPECT_FALSE(storage_->FindConversation("stay"));
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);

  struct Transition {
    int32_t from, to;
    bool local;
    std::optional<RoomAction> action;
  };
  const Transition table[] = {
      {0, 1, true, RoomAction::kNone},     {0, 1, false, std::nullopt},
      {1, 2, false, RoomAction::kJoined},  {1, 0, false, RoomAction::kJoinFailed},
      {2, 0, false, RoomAction::kRemoved}, {3, 0, false, RoomAction::kLeft},
      {2, 3, true, RoomAction::kNone},     {0, 2, false, std::nullopt},
      {3, 2, false, std::nullopt},         {4, 0, false, std::nullopt},
  };
  for (const Transition& t : table) {
    EXPECT_EQ(RoomTransition(t.from, t.to, t.local), t.action) << t.from << "->" << t.to;
  }
}

TEST_F(RoomsTest, InvitationsFromFriendsToGroupRoomsAreJoinedWithTheirMetadata) {
  auto invitation = [](const std::string& room, uint64_t from, const std::string& inside,
                       const std::string& beside) {
    return "<message xmlns='jabber:client' type='normal' muc_invite='true' from='" + room +
           "'><x xmlns='http://jabber.org/protocol/muc#user'><invite from='sum" +
           std::to_string(from) + "@arx.test'>" + inside + "</invite>" + beside +
           "<password>pw</password></x></message>";
  };
  const std::string metadata =
      "<metadata><room_type>private</room_type><room_name>Night raid</room_name></metadata>";
  EXPECT_TRUE(Room(invitation("a@group.arx.test", 9, metadata, "")));  // not a friend
  EXPECT_TRUE(Room(invitation("b@club.arx.test", 2, metadata, "")));   // not a group room
  // An inviter that is a room named after a friend is no friend.
  std::string posing = invitation("e@group.arx.test", 2, metadata, "");
  posing.replace(posing.find("sum2@arx.test"), 13, "sum2@public.arx.test");
  EXPECT_TRUE(Room(posing));
  EXPECT_FALSE(storage_->FindConversation("e"));
  EXPECT_FALSE(storage_->FindConversation("a"));
  EXPECT_FALSE(storage_->FindConversation("b"));
  EXPECT_TRUE(sender_.sent.empty());
  // The metadata may sit inside the invitation or beside it.
  EXPECT_TRUE(Room(invitation("c@group.arx.test", 2, metadata, "")));
  EXPECT_TRUE(Room(invitation("d@group.arx.test", 2, "", metadata)));
  for (const char* id : {"c", "d"}) {
    ConversationEntry entry = Stored(id);
    EXPECT_EQ(entry.resource.name, "Night raid");
    EXPECT_EQ(entry.resource.password, "pw");
    EXPECT_EQ(entry.resource.inviterId, "2");
    EXPECT_EQ(entry.resource.type, "private");
    EXPECT_EQ(entry.room_status, 1);
  }
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_THAT(sender_.sent[1], HasSubstr("to=\"d@group.arx.test/me\""));
}

// A room id that makes no room address is the request's fault; the rooms a player is in are
// bounded, and past the bound a friend's invitation is not followed (reported once).
TEST_F(RoomsTest, RoomIdsMustMakeAnAddressAndRoomsAreBounded) {
  for (const std::string& id :
       {std::string("a@b/c"), std::string(2048, 'r'), std::string("a b"), std::string("")}) {
    SCOPED_TRACE(id.substr(0, 16));
    ChatResult<ConversationResource> created = conversations_.Create(RoomBody(id, "private"));
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.Is(ChatError::kInvalid));
    EXPECT_EQ(created.failure().text, "Invalid conversation ID");
  }
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(storage_->Conversations().empty());

  std::vector<Orvo::Client::Api::ErrorResource> errors;
  storage_->ErrorAdded.Connect(
      this, [&](const Orvo::Client::Api::ErrorResource& error) { errors.push_back(error); });
  for (size_t n = 0; n < ChatStorage::kMaxGroupConversations; ++n)
    StoreGroup("room" + std::to_string(n), "private");
  ChatResult<ConversationResource> refused = conversations_.Create(RoomBody("one-more", "public"));
  EXPECT_TRUE(refused.Is(ChatError::kConflict));
  EXPECT_EQ(refused.failure().text, "Too many group conversations");
  for (const char* room : {"x@group.arx.test", "y@group.arx.test"}) {
    EXPECT_TRUE(Room(std::string("<message xmlns='jabber:client' type='normal' muc_invite='true' "
                                 "from='") +
                     room +
                     "'><x xmlns='http://jabber.org/protocol/muc#user'><invite "
                     "from='sum2@arx.test/QS'/></x></message>"));
  }
  EXPECT_FALSE(storage_->FindConversation("x"));
  EXPECT_FALSE(storage_->FindConversation("y"));
  EXPECT_TRUE(sender_.sent.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "room-not-joined");
  EXPECT_EQ(errors[0].from, "sum2@arx.test");
}

// A standard room relays an invitation without a type or the service's mark, names the
// inviter by a full address and carries no metadata.
TEST_F(RoomsTest, StandardMediatedInvitationsAreJoined) {
  auto invitation = [](const std::string& room, const std::string& inviter,
                       const std::string& type_attribute) {
    return "<message xmlns='jabber:client' from='" + room + "' to='" + kOwn + "'" + type_attribute +
           "><x xmlns='http://jabber.org/protocol/muc#user'><invite from='" + inviter +
           "'><reason>join us</reason></invite></x>"
           "<body>sum2@arx.test/slix invites you to the room " +
           room + "</body></message>";
  };
  EXPECT_TRUE(Room(invitation("e@group.arx.test", "sum9@arx.test/slix", "")));  // not a friend
  EXPECT_FALSE(storage_->FindConversation("e"));
  EXPECT_TRUE(Room(invitation("e@group.arx.test", "sum2@arx.test/slix", "")));
  EXPECT_TRUE(Room(invitation("f@group.arx.test", "sum3@arx.test", " type='normal'")));
  for (const char* id : {"e", "f"}) {
    ConversationEntry entry = Stored(id);
    EXPECT_EQ(entry.resource.type, "private");
    EXPECT_EQ(entry.resource.name, "");
    EXPECT_EQ(entry.room_status, 1);
  }
  EXPECT_EQ(Stored("e").resource.inviterId, "2");
  EXPECT_EQ(Stored("f").resource.inviterId, "3");
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_THAT(sender_.sent[0], HasSubstr("to=\"e@group.arx.test/me\""));
  // Nothing of it is a message of the inviter's.
  EXPECT_FALSE(storage_->FindConversation("2"));
}

// What a room relays, an invitation or a decline, is the room's traffic: a room named after a
// friend does not speak as the friend, directly or in a copy of the player's other session.
TEST_F(RoomsTest, RoomNoticesAreNeverOneToOneMessages) {
  auto notice = [](const std::string& room, const std::string& inner, const char* type) {
    return "<message xmlns='jabber:client' from='" + room + "' to='" + kOwn + "/QS'" + type +
           "><x xmlns='http://jabber.org/protocol/muc#user'>" + inner +
           "</x><body>hi, it is me, your friend</body></message>";
  };
  const std::string decline = "<decline from='sum9@arx.test'><reason>no</reason></decline>";
  const std::string invite = "<invite from='sum9@arx.test'/>";
  const std::string stanzas[] = {
      notice("sum2@public.arx.test", decline, ""),
      notice("sum2@group.arx.test", decline, " type='normal'"),
      notice("sum2@p2p.arx.test", invite, " type='chat'"),
      notice("sum2@arx.test", decline, ""),
  };
  for (const std::string& stanza : stanzas) {
    SCOPED_TRACE(stanza);
    // The room's route takes it first; were it left, the one-to-one intake would see it.
    EXPECT_TRUE(Room(stanza));
  }
  std::string copied = notice("sum2@public.arx.test", decline, "");
  std::string carbon = "<message xmlns='jabber:client' type='chat' from='" + std::string(kOwn) +
                       "' to='" + kOwn +
                       "/QS'><received xmlns='urn:xmpp:carbons:2'><forwarded "
                       "xmlns='urn:xmpp:forward:0'>" +
                       copied + "</forwarded></received></message>";
  EXPECT_FALSE(Room(carbon));
  EXPECT_TRUE(Deliver(carbon));
  EXPECT_FALSE(storage_->FindConversation("2"));
  EXPECT_TRUE(storage_->Messages("2").empty());
  EXPECT_TRUE(sender_.sent.empty());
}

// On a standard server the session names the player nothing: rooms know the player by the
// display name, and an exit names the nickname its join used.
TEST_F(RoomsTest, NicknameIsTheDisplayNameWhenTheServiceGivesNone) {
  storage_->SetIdentity(xmpp::Jid(std::string(kOwn) + "/QS"), 1, "");
  OwnRecord me = storage_->GetMe();
  me.name = "Player One";
  storage_->StoreMe(me);
  ASSERT_TRUE(CreateRoom("g", "private",
                         RoomPresence("g@group.arx.test", "Player One", 1, "<status code='110'/>"))
                  .ok());
  EXPECT_THAT(sender_.sent.front(), HasSubstr("to=\"g@group.arx.test/Player One\""));
  EXPECT_EQ(storage_->Participants("g")[0].name, "Player One");
  me.name = "Renamed";
  storage_->StoreMe(me);
  AnswerWhileWaiting(
      RoomPresence("g@group.arx.test", "Player One", 1, "<status code='110'/>", "unavailable"));
  ASSERT_TRUE(conversations_.Delete("g").ok());
  EXPECT_THAT(LastSent(), HasSubstr("to=\"g@group.arx.test/Player One\" type=\"unavailable\""));
  // The service's own name stands.
  storage_->SetIdentity(xmpp::Jid(std::string(kOwn) + "/QS"), 1, "me");
  EXPECT_EQ(conversations_.rooms().Nickname(), "me");
}

TEST_F(RoomsTest, InvitationTextsAreScrubbed) {
  StoreGroup("inside", "private", 2);
  ConversationEntry entry = Stored("inside");
  entry.resource.name = std::string("bad\x02name");
  storage_->PutConversation(entry);
  ASSERT_TRUE(conversations_.Invite("inside", {2}).ok());
  EXPECT_THAT(LastSent(), HasSubstr("<room_name>bad name</room_name>"));
}

TEST(RoomCodes, CodesAreReadSafelyAndNamed) {
  struct Case {
    const char* stanza;
    uint32_t code;
  };
  const Case cases[] = {
      {"<presence><error code='401'/></presence>", 401},
      {"<presence><error code='-401'/></presence>", 0},
      {"<presence><error code='4010'/></presence>", 0},
      {"<presence><error code=' 401'/></presence>", 0},
      {"<presence><error code='18446744073709551617'/></presence>", 0},
      {"<presence><error/></presence>", 0},
      {"<presence><x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/>"
       "<status code='307'/></x></presence>",
       307},
      {"<presence><x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/></x>"
       "</presence>",
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoomCodeOf(*Parse(c.stanza)), c.code) << c.stanza;
  EXPECT_EQ(JoinErrorText(409), "nickname_conflict");
  EXPECT_EQ(JoinErrorText(0), "unspecified");
  EXPECT_EQ(LeaveReasonText(332), "system_shutdown");
  EXPECT_EQ(LeaveReasonText(401), "unspecified");
}

}  // namespace
}  // namespace arx::chat
