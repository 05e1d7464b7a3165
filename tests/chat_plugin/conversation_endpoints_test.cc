// The endpoints under /arx-chat/v1/conversations: the answers and statuses each operation's
// results become.
#include "chat/plugin/conversation_endpoints.h"

#include <string>
#include <vector>

#include "binding/json_writer.h"
#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using runtime::EndpointResult;
using ::testing::HasSubstr;
using testing::RoomPresence;

// The handlers are called directly, with no HTTP server between. A test reads the returned
// EndpointResult, then looks in storage_ for what was kept and in sender_.sent for what went out,
// so an answer that looks right but has the wrong side effects still fails. A call that succeeds
// leaves status at 0, not 200.
class ConversationEndpointsTest : public testing::ConversationsTest {
 protected:
  EndpointResult Create(uint64_t friend_id) {
    return endpoints_.HandlePostConversation(OneToOne(friend_id));
  }
  // The room's answer has to be arranged before the call, because HandlePostConversation returns
  // only once the join has been settled.
  EndpointResult CreateRoom(const std::string& id, const std::string& type,
                            const std::string& answer, const std::string& password = "") {
    AnswerWhileWaiting(answer);
    return endpoints_.HandlePostConversation(RoomBody(id, type, password));
  }
  // A failed answer gives an empty string instead of reading a value that is not there, so a
  // HasSubstr check on it simply fails.
  static std::string Json(const EndpointResult& answer) {
    binding::BindingResult value = answer.AnswerValue();
    return value.ok() ? binding::WriteJson(value.value()) : "";
  }
  static std::string Error(const EndpointResult& answer) {
    return std::string(answer.result.error());
  }

  // Built on objects the base class owns, which are constructed before this member and destroyed
  // after it.
  ConversationEndpoints endpoints_{conversations_, registry_};
};

TEST_F(ConversationEndpointsTest,
       WithoutASessionEveryEndpointButDeleteAndNotifyAnswersNotConnected) {
  // Conversation 2 has to exist, and be made while still connected. Otherwise the calls on "2"
  // below could fail for an unknown id and would not show that the session is checked.
  ASSERT_EQ(Create(2).status, 0);
  services_.connected = false;
  std::vector<EndpointResult> answers;
  answers.push_back(endpoints_.HandleGetConversations());
  // The empty body, here and in the calls below, shows that the missing session is reported ahead
  // of any complaint about the content.
  answers.push_back(endpoints_.HandlePostConversation({}));
  answers.push_back(endpoints_.HandleGetConversation("2"));
  answers.push_back(endpoints_.HandlePutConversation("2", {}));
  answers.push_back(endpoints_.HandleCloseConversation("2"));
  answers.push_back(endpoints_.HandleGetMessages("2"));
  answers.push_back(endpoints_.HandlePostMessage("2", {}));
  answers.push_back(endpoints_.HandleDeleteMessages("2"));
  answers.push_back(endpoints_.HandleGetParticipants("2"));
  answers.push_back(endpoints_.HandlePostParticipant("2", {}));
  answers.push_back(endpoints_.HandleGetActive());
  answers.push_back(endpoints_.HandlePutActive({"2"}));
  answers.push_back(endpoints_.HandleDeleteActive());
  // The index printed on failure is the position in the order of the calls above: 0 is
  // HandleGetConversations, 12 is HandleDeleteActive.
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 409) << i;
    EXPECT_EQ(Error(answers[i]), "Player not connected") << i;
  }
  // The raw string is two quote characters, JSON's empty string. Json() gives no characters at all
  // for a failed answer, so this passes only if the call succeeded.
  EXPECT_EQ(Json(endpoints_.HandleGetNotify()), R"("")");
  // Deleting needs no session: the conversation just goes, known or not.
  EXPECT_TRUE(endpoints_.HandleDeleteConversation("2").result.ok());
  EXPECT_FALSE(storage_->FindConversation("2"));
  EXPECT_TRUE(endpoints_.HandleDeleteConversation("nope").result.ok());
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(ConversationEndpointsTest, UnknownIdsAnswerTheirOwnTexts) {
  struct Case {
    EndpointResult answer;
    const char* text;
  };
  // The handlers run while the array is being filled, from top to bottom, on one shared state. The
  // last two rows therefore also show that the refused HandlePutActive did not set "9" as active.
  Case cases[] = {
      {endpoints_.HandleGetConversation("9"), "Conversation ID not found"},
      {endpoints_.HandlePutConversation("9", {}), "Conversation ID not found"},
      {endpoints_.HandleDeleteConversation("9"), "Conversation not found"},
      {endpoints_.HandleCloseConversation("9"), "Conversation not found"},
      {endpoints_.HandleGetMessages("9"), "Conversation not found"},
      {endpoints_.HandlePostMessage("9", {}), "Conversation not found"},
      {endpoints_.HandleDeleteMessages("9"), "Conversation not found"},
      {endpoints_.HandleGetParticipants("9"), "Conversation not found"},
      {endpoints_.HandlePostParticipant("9", {}), "Conversation not found"},
      {endpoints_.HandlePutActive({"9"}), "Conversation does not exist"},
      {endpoints_.HandleGetActive(), "No active conversation set"},
      {endpoints_.HandleDeleteActive(), "No active conversation set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.answer.status, 404);
    EXPECT_EQ(Error(c.answer), c.text);
  }
}

TEST_F(ConversationEndpointsTest, CreatingOneToOneNeedsAFriendAndAFreeId) {
  EndpointResult stranger = Create(7);
  EXPECT_EQ(stranger.status, 409);
  EXPECT_EQ(Error(stranger), "Not valid friend");
  ConversationResource padded;
  // Read as a number this would be friend 2, so the id has to match as text too. Accepting it
  // would allow two conversations with the same friend, "2" and "02".
  padded.id = "02";  // not the friend's one decimal spelling
  padded.type = "chat";
  EXPECT_EQ(Error(endpoints_.HandlePostConversation(padded)), "Not valid friend");

  // Marks set before the conversation exists: the mute must carry over into the new conversation,
  // while the closed mark must be dropped by creating it.
  storage_->SetMuted("2", true);
  storage_->SetClosed("2", 5);
  ConversationResource body;
  body.id = "2";
  body.type = "chat";
  body.unreadMessageCount = 3;
  EndpointResult created = endpoints_.HandlePostConversation(body);
  ASSERT_TRUE(created.result.ok()) << Error(created);
  EXPECT_THAT(Json(created), HasSubstr(R"("isMuted":true)"));
  // The body gave no name; it is filled in from the friend.
  EXPECT_THAT(Json(created), HasSubstr(R"("name":"p2")"));
  EXPECT_THAT(Json(created), HasSubstr(R"("unreadMessageCount":3)"));
  EXPECT_EQ(added_, std::vector<std::string>{"2"});
  EXPECT_EQ(Stored("2").address, "sum2@arx.test");
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
  std::vector<UserResource> participants = storage_->Participants("2");
  ASSERT_EQ(participants.size(), 2u);
  // The player, id 1, comes first and the friend second.
  EXPECT_EQ(participants[0].id, 1u);
  EXPECT_EQ(participants[1].id, 2u);
  // A fresh conversation has an empty message list, not a missing one.
  EXPECT_EQ(Json(endpoints_.HandleGetMessages("2")), "[]");

  // The same 409 as for a stranger, so only the text tells a client which of the two happened.
  EndpointResult again = endpoints_.HandlePostConversation(body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Error(again), "Conversation already exists");
}

TEST_F(ConversationEndpointsTest, GroupConversationsNeverTakeAnotherTypesId) {
  ASSERT_EQ(Create(2).status, 0);
  ConversationResource room;
  // The id is taken by the one-to-one conversation with friend 2. Ids are shared by all types, so
  // a club may not replace it.
  room.id = "2";
  room.type = "club";
  EndpointResult clash = endpoints_.HandlePostConversation(room);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(Error(clash), "Conversation already exists");
  EXPECT_EQ(Stored("2").resource.type, "chat");
}

// For "chat" and "club", closing sets the closed mark, and closing again renews its time. For
// "customGame" the call only takes an existing mark away, and without one it is refused with 400.
TEST_F(ConversationEndpointsTest, ClosingFollowsTheType) {
  ASSERT_EQ(Create(2).status, 0);
  StoreGroup("club1", "club");
  StoreGroup("lobby", "customGame");
  EXPECT_TRUE(endpoints_.HandleCloseConversation("2").result.ok());
  EXPECT_TRUE(endpoints_.HandleCloseConversation("club1").result.ok());
  // An old time is planted so that the renewed one is clearly greater, without the test having to
  // wait for the clock to move.
  storage_->SetClosed("club1", 5);
  EXPECT_TRUE(endpoints_.HandleCloseConversation("club1").result.ok());
  EXPECT_GT(storage_->ClosedConversations().at("club1"), 5u);  // refreshed

  EndpointResult open = endpoints_.HandleCloseConversation("lobby");
  EXPECT_EQ(open.status, 400);
  EXPECT_EQ(Error(open), "conversation already open or not of correct type to close");
  storage_->SetClosed("lobby", 5);
  EXPECT_TRUE(endpoints_.HandleCloseConversation("lobby").result.ok());
  EXPECT_EQ(storage_->ClosedConversations().count("lobby"), 0u);
}

TEST_F(ConversationEndpointsTest, MutingChangesTheSetTheConversationAndTheFriend) {
  ASSERT_EQ(Create(2).status, 0);
  // Drops what creating the conversation recorded, so the count below is the PUT's alone.
  // friends_changed_ is not cleared, so its count of 1 also shows that creating changed no friend.
  changed_.clear();
  ConversationResource body;
  body.isMuted = true;
  EndpointResult answer = endpoints_.HandlePutConversation("2", body);
  // The answer is the conversation as it was read before the change.
  EXPECT_THAT(Json(answer), HasSubstr(R"("isMuted":false)"));
  EXPECT_TRUE(storage_->IsMuted("2"));
  // The flag is held in two places, the set of muted ids and the conversation itself, and both
  // have to agree.
  EXPECT_TRUE(Stored("2").resource.isMuted);
  ASSERT_EQ(changed_.size(), 1u);
  ASSERT_EQ(friends_changed_.size(), 1u);
  EXPECT_TRUE(friends_changed_[0].isP2PConversationMuted);
  // The same flag again publishes nothing.
  endpoints_.HandlePutConversation("2", body);
  EXPECT_EQ(changed_.size(), 1u);
  EXPECT_EQ(friends_changed_.size(), 1u);
}

TEST_F(ConversationEndpointsTest, PostedChatMessageIsSentScrubbedStoredAndAnswered) {
  ASSERT_EQ(Create(2).status, 0);
  storage_->SetClosed("2", 5);
  ConversationMessageResource body;
  // The escape ends at "t", which is no hex digit, so this is the single character U+0001. XML 1.0
  // does not allow it in a document; it becomes a space, giving "hi there" both in the stanza and
  // in storage.
  body.body = "hi\x01there";
  EndpointResult answer = endpoints_.HandlePostMessage("2", body);
  ASSERT_TRUE(answer.result.ok()) << Error(answer);
  ASSERT_EQ(sender_.sent.size(), 1u);
  // The id is made during the call, so it is read from the sent stanza. The answer and the stored
  // message must carry the same one.
  const std::string id = SentMessageId();
  ASSERT_FALSE(id.empty()) << sender_.sent[0];
  EXPECT_EQ(sender_.sent[0], "<message to=\"sum2@arx.test\" id=\"" + id +
                                 "\" type=\"chat\" xmlns=\"jabber:client\"><body>hi there</body>"
                                 "</message>");
  EXPECT_THAT(Json(answer), HasSubstr("\"id\":\"" + id + "\""));
  EXPECT_THAT(Json(answer), HasSubstr(R"("fromId":1)"));
  EXPECT_EQ(MessageIds("2"), std::vector<std::string>{id});
  // Posting to a closed conversation opens it again.
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
  EXPECT_EQ(Stored("2").resource.lastMessage->body, "hi there");
  ASSERT_EQ(messages_added_.size(), 1u);
  EXPECT_TRUE(notified_.empty());  // the player's own message
}

TEST_F(ConversationEndpointsTest, OnlyConversationTrafficGoesOutAndAFailedSendStoresNothing) {
  ASSERT_EQ(Create(2).status, 0);
  ConversationMessageResource note;
  // A "system" message is kept locally and succeeds without anything being sent.
  note.type = "system";
  note.body = "joined";
  EXPECT_TRUE(endpoints_.HandlePostMessage("2", note).result.ok());
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(storage_->Messages("2").size(), 1u);

  // A room's console posts its messages as "groupchat": they go to the room.
  StoreGroup("club1", "club");
  ConversationMessageResource room;
  room.type = "groupchat";
  room.body = "gg";
  EXPECT_TRUE(endpoints_.HandlePostMessage("club1", room).result.ok());
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_THAT(sender_.sent[0], HasSubstr(R"(to="club1@)"));
  EXPECT_THAT(sender_.sent[0], HasSubstr(R"(type="groupchat")"));
  EXPECT_THAT(sender_.sent[0], HasSubstr("<body>gg</body>"));
  EXPECT_EQ(storage_->Messages("club1").size(), 1u);
  sender_.sent.clear();

  sender_.open = false;
  ConversationMessageResource chat;
  chat.body = "lost";
  EndpointResult refused = endpoints_.HandlePostMessage("2", chat);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Error(refused), "Error sending chat message");
  // Still only the system note from the start of the test: the message is stored after the send
  // succeeds, so a lost one never shows up as sent.
  EXPECT_EQ(storage_->Messages("2").size(), 1u);
}

// A body the service would end the stream for is refused before anything is sent, stored or
// changed; as printed (every "&" five bytes), not as typed.
TEST_F(ConversationEndpointsTest, ABodyLongerThanTheServiceTakesIsRefusedBeforeAnythingGoes) {
  ASSERT_EQ(Create(2).status, 0);
  StoreGroup("club1", "club");
  // The bound lies between the first two sizes, 204800 and 307200 bytes. The third body is only
  // 61440 characters, but each "&" prints as "&amp;", which makes 61440 * 5 = 307200 bytes, as
  // large as the second.
  struct Case {
    const char* what;
    std::string id;
    std::string body;
    int status;
  } cases[] = {
      {"near the bound", "2", std::string(200 * 1024, 'a'), 0},
      {"past it", "2", std::string(300 * 1024, 'a'), 413},
      {"past it once printed", "2", std::string(60 * 1024, '&'), 413},
      {"to a room", "club1", std::string(300 * 1024, 'a'), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender_.sent.clear();
    // Taken anew for each row, since the accepted first row leaves a message in "2" that the later
    // rows must not count as theirs.
    size_t stored = storage_->Messages(c.id).size();
    ConversationMessageResource message;
    message.body = c.body;
    EndpointResult answer = endpoints_.HandlePostMessage(c.id, message);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(sender_.sent.size(), 1u);
      EXPECT_EQ(storage_->Messages(c.id).size(), stored + 1);
      continue;
    }
    EXPECT_EQ(Error(answer), "Message too large");
    EXPECT_TRUE(sender_.sent.empty());
    EXPECT_EQ(storage_->Messages(c.id).size(), stored);
  }
}

TEST_F(ConversationEndpointsTest, ClearingHistoryIsForOneToOneOnlyAndEmptiesTheList) {
  StoreGroup("club1", "club");
  EndpointResult group = endpoints_.HandleDeleteMessages("club1");
  EXPECT_EQ(group.status, 409);
  EXPECT_EQ(Error(group), "Group conversations cannot be cleared");
  EXPECT_TRUE(sender_.sent.empty());

  // The incoming message is what creates conversation "2" here, and gives it something to lose.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  services_.reply = "";
  EndpointResult late = endpoints_.HandleDeleteMessages("2");
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(Error(late), "Request timeout");
  // The request goes to the player's own account, and the "with" element names the friend whose
  // history is to go. The id differs from run to run, so it is taken from the sender.
  EXPECT_EQ(LastSent(), "<iq type=\"set\" id=\"" + sender_.last_id +
                            "\" to=\"sum1@arx.test\" xmlns=\"jabber:client\"><remove "
                            "xmlns=\"jabber:iq:orvolabs:archive\"><with>sum2@arx.test</with>"
                            "</remove></iq>");
  services_.reply =
      "<iq xmlns='jabber:client' type='error' id='$ID'><error code='403' type='auth'>"
      "<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
  EndpointResult refused = endpoints_.HandleDeleteMessages("2");
  EXPECT_EQ(refused.status, 403);
  // The message has outlived both the timeout and the refusal: the local list is emptied only
  // after the service has confirmed.
  EXPECT_EQ(storage_->Messages("2").size(), 1u);

  services_.reply = "<iq xmlns='jabber:client' type='result' id='$ID'/>";
  storage_->SetClosed("2", 5);
  // Leaves only the change made by the successful clearing, reported below as the conversation's
  // id and its new length of 0.
  lists_changed_.clear();
  ASSERT_TRUE(endpoints_.HandleDeleteMessages("2").result.ok());
  EXPECT_EQ(Json(endpoints_.HandleGetMessages("2")), "[]");
  EXPECT_FALSE(Stored("2").resource.lastMessage);
  EXPECT_EQ(lists_changed_, (std::vector<std::pair<std::string, size_t>>{{"2", 0}}));
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
}

TEST_F(ConversationEndpointsTest, RoomExitThatFailsAnswersItsStatusAndKeepsTheConversation) {
  StoreGroup("lobby", "customGame");
  sender_.open = false;
  EndpointResult failed = endpoints_.HandleDeleteConversation("lobby");
  // Here the exit could not even be sent, so the player is still in the room and the conversation
  // must stay.
  EXPECT_EQ(failed.status, 403);
  EXPECT_EQ(Error(failed), "auth forbidden Not connected");
  EXPECT_TRUE(storage_->FindConversation("lobby"));

  // An exit the room never confirms times out: the conversation goes anyway.
  sender_.open = true;
  services_.reply = "";
  ASSERT_TRUE(endpoints_.HandleDeleteConversation("lobby").result.ok());
  // Leaving a room in XMPP means sending "unavailable" presence to one's own nickname there, here
  // "me".
  EXPECT_EQ(LastSent(),
            "<presence to=\"lobby@p2p.arx.test/me\" type=\"unavailable\" "
            "xmlns=\"jabber:client\"/>");
  EXPECT_FALSE(storage_->FindConversation("lobby"));
  // The wait for the exit has to be removed on a timeout as well, or each unconfirmed exit would
  // leave an entry behind.
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

TEST_F(ConversationEndpointsTest, InvitationsGoOutOnlyFromAJoinedRoom) {
  // The rooms differ in the last argument: with 0 the invitation is refused and nothing is sent,
  // with 2 it goes out.
  StoreGroup("outside", "private", 0);
  EndpointResult refused = endpoints_.HandlePostParticipant("outside", {2});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(sender_.sent.empty());
  StoreGroup("inside", "private", 2);
  ASSERT_TRUE(endpoints_.HandlePostParticipant("inside", {2}).result.ok());
  // The invitation is addressed to the room, which passes it on to the friend named in "invite".
  EXPECT_EQ(LastSent(),
            "<message to=\"inside@group.arx.test\" xmlns=\"jabber:client\"><x "
            "xmlns=\"http://jabber.org/protocol/muc#user\"><invite to=\"sum2@arx.test\">"
            "<metadata><room_type>private</room_type><room_name>inside</room_name></metadata>"
            "</invite></x></message>");
}

TEST_F(ConversationEndpointsTest, RefusedJoinsFailWithTheirTextAndTheConversationGoes) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    const char* text;
  };
  const std::string room = "locked@group.arx.test";
  const std::string error_presence =
      "<presence xmlns='jabber:client' type='error' from='" + room + "/me'>" +
      "<error type='auth' code='%CODE%'><not-authorized "
      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>";
  auto with_code = [&](const std::string& code) {
    std::string text = error_presence;
    // The 6 is the length of "%CODE%". The marker has to be in the text, since replace throws when
    // find returns npos.
    text.replace(text.find("%CODE%"), 6, code);
    return text;
  };
  // Each row carries the same "not-authorized" element, so the code attribute alone decides: 403
  // becomes "member_banned" despite it. A code that is no number, or has twenty nines and exceeds
  // 64 bits (largest value 18446744073709551615), falls back to 500 "unspecified".
  const Case cases[] = {
      {"standard refusal without the join's id", with_code("401"), 401, "password_required"},
      {"refusal with a number too big", with_code("99999999999999999999"), 500, "unspecified"},
      {"refusal with no number", with_code("abc"), 500, "unspecified"},
      {"banned", with_code("403"), 403, "member_banned"},
      {"room full", with_code("503"), 503, "max_users_reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses the same room id, which works only because the refused join before it removed
    // the conversation; otherwise the answer would be "Conversation already exists".
    EndpointResult refused = CreateRoom("locked", "private", c.answer, "wrong");
    EXPECT_EQ(refused.status, c.status);
    EXPECT_THAT(Error(refused), HasSubstr(c.text));
    EXPECT_FALSE(storage_->FindConversation("locked"));
    EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  }
  // Each refusal is also kept as a chat error of the room.
  ASSERT_FALSE(storage_->Errors().empty());
  // The first row's refusal is at the front, kept under the room's address without the "/me" the
  // presence came from.
  EXPECT_EQ(storage_->Errors().front().from, room);
  EXPECT_EQ(storage_->Errors().front().code, 401u);
}

}  // namespace
}  // namespace arx::chat
