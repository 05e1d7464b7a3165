// The message archive and the read state: read marks, acknowledgements, archive errors,
// history and recent conversations.
#include "chat/domain/conversation_history.h"

#include <string>
#include <vector>
#include "chat/domain/chat_timestamp.h"
#include "runtime/time_text.h"
#include "xmpp/xml/xml_names.h"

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
using ::testing::MatchesRegex;
using testing::Parse;

using HistoryTest = ConversationsTest;

std::string ChatReadMark(const std::string& from_attribute, const std::string& reader,
                         const std::string& read) {
  return "<iq xmlns='jabber:client' type='set' id='r1' " + from_attribute +
         "><query xmlns='jabber:iq:orvolabs:archive:read' type='chat'><item "
         "with='sum2@arx.test'><reader jid='" +
         reader + "' read='" + read + "'/></item></query></iq>";
}

TEST_F(HistoryTest, ReadMarksComeOnlyFromTheOwnAccountAndOnlyForThePlayer) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:01", "two");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:02", "three");
  StoreGroup("club1", "club");
  struct Case {
    const char* name;
    std::string stanza;
    uint64_t unread;
  } cases[] = {
      {"stranger", ChatReadMark("from='sum7@arx.test'", "sum1@arx.test/x", "2024-05-01 10:00:02"),
       3},
      {"own full address", ChatReadMark("from='sum1@arx.test/phone'", kOwn, "2024-05-01 10:00:02"),
       3},
      {"someone else's read", ChatReadMark("", "sum2@arx.test", "2024-05-01 10:00:02"), 3},
      {"other type",
       "<iq xmlns='jabber:client' type='set' id='r' from='sum1@arx.test'><query "
       "xmlns='jabber:iq:orvolabs:archive:read' type='headline'/></iq>",
       3},
      {"without from", ChatReadMark("", "sum1@arx.test/phone", "2024-05-01 10:00:00"), 2},
      {"own bare address", ChatReadMark("from='sum1@arx.test'", kOwn, "2024-05-01 10:00:01"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(conversations_.HandleRoomStanza(*Parse(c.stanza)));
    EXPECT_EQ(Stored("2").resource.unreadMessageCount, c.unread);
  }
  ConversationEntry read = Stored("2");
  EXPECT_EQ(read.last_read_timestamp, "2024-05-01T10:00:01Z");
  EXPECT_EQ(read.last_ack_timestamp, "2024-05-01T10:00:01Z");

  // The active conversation is not touched.
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  conversations_.HandleRoomStanza(
      *Parse(ChatReadMark("from='sum1@arx.test'", kOwn, "2024-05-01 11:00:00")));
  EXPECT_EQ(Stored("2").last_ack_timestamp, "2024-05-01T10:00:01Z");
}

TEST_F(HistoryTest, RoomReadMarksComeOnlyFromStoredClubRooms) {
  StoreGroup("club1", "club");
  StoreGroup("lobby", "customGame");
  auto mark = [](const std::string& from) {
    return "<iq xmlns='jabber:client' type='set' id='r' from='" + from +
           "'><query xmlns='jabber:iq:orvolabs:archive:read' type='groupchat'><reader jid='" +
           kOwn + "' read='2024-05-01 10:00:00'/></query></iq>";
  };
  conversations_.HandleRoomStanza(*Parse(mark("lobby@p2p.arx.test")));
  conversations_.HandleRoomStanza(*Parse(mark("club1@club.arx.test/nick")));
  conversations_.HandleRoomStanza(*Parse(mark("other@club.arx.test")));
  EXPECT_EQ(Stored("club1").last_read_timestamp, "");
  conversations_.HandleRoomStanza(*Parse(mark("club1@club.arx.test")));
  EXPECT_EQ(Stored("club1").last_read_timestamp, "2024-05-01T10:00:00Z");
}

TEST_F(HistoryTest, AcknowledgementsGoOutUntilTheServiceConfirmsThem) {
  services_.silence_senders = true;  // no history fetch on activation
  conversations_.history().StartAckTimer();
  ASSERT_EQ(services_.periods.at(ConversationHistory::kAckTimer), 60);
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00.5", "one");
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  sender_.sent.clear();
  services_.timers.at(ConversationHistory::kAckTimer)();
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0], "<iq type=\"set\" id=\"" + sender_.last_id +
                                 "\" to=\"sum1@arx.test\" xmlns=\"jabber:client\"><query "
                                 "xmlns=\"jabber:iq:orvolabs:archive:read\"><acknowledge "
                                 "read=\"2024-05-01 10:00:00.5\" with=\"sum2@arx.test\"/>"
                                 "</query></iq>");
  EXPECT_EQ(conversations_.OutstandingResults(), 1u);
  // Refused: the next run sends again.
  Answer("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
         "'><error code='500' type='wait'><internal-server-error "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  services_.timers.at(ConversationHistory::kAckTimer)();
  ASSERT_EQ(sender_.sent.size(), 2u);
  // Confirmed: the read time is known to the service and nothing is sent.
  Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id + "'/>");
  EXPECT_EQ(Stored("2").last_ack_timestamp, "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  services_.timers.at(ConversationHistory::kAckTimer)();
  EXPECT_EQ(sender_.sent.size(), 2u);

  // Finalizing stops the timer and sends what is left once more.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:02", "two");
  conversations_.history().StopAckTimerAndSendPending();
  EXPECT_EQ(services_.timers.count(ConversationHistory::kAckTimer), 0u);
  EXPECT_EQ(sender_.sent.size(), 3u);
}

std::string ArchiveError(const std::string& id, const std::string& from_attribute) {
  return "<iq xmlns='jabber:client' type='error' id='" + id + "' " + from_attribute +
         "><query xmlns='jabber:iq:orvolabs:archive'/><error code='500' type='wait'/></iq>";
}

TEST_F(HistoryTest, ArchiveErrorsFailARequestOnlyFromTheServiceOrTheRoomAsked) {
  struct Case {
    const char* from;
    bool fails;
  } cases[] = {
      {"", true},
      {"from='sum1@arx.test'", true},
      {"from='arx.test'", true},
      {"from='sum1@arx.test/other'", false},
      {"from='sum2@arx.test'", false},
      {"from='evil.test'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    conversations_.OnSessionClosed();
    conversations_.RequestRecentConversations();
    ASSERT_EQ(conversations_.OutstandingResults(), 1u);
    EXPECT_TRUE(conversations_.HandleRoomStanza(*Parse(ArchiveError(sender_.last_id, c.from))));
    EXPECT_EQ(conversations_.OutstandingResults(), c.fails ? 0u : 1u);
  }
  // A club's history may be failed by its room.
  conversations_.OnSessionClosed();
  StoreGroup("club1", "club");
  conversations_.CatchUpAfterSilence();
  ASSERT_EQ(conversations_.OutstandingResults(), 2u);
  std::string room_error =
      "<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
      "' from='club1@club.arx.test'><query xmlns='jabber:iq:orvolabs:archive'/></iq>";
  conversations_.HandleRoomStanza(*Parse(room_error));
  EXPECT_EQ(conversations_.OutstandingResults(), 1u);
}

// A recent list the service refuses is settled as a list without conversations, so that the
// session does not wait for it: whether the refusal reaches the request or the route.
TEST_F(HistoryTest, RefusedRecentListIsSettledAsAListWithoutConversations) {
  struct Case {
    const char* how;
    bool by_route;
    const char* from;
    bool settles;
  } cases[] = {
      {"answer to the request", false, "", true},
      {"through the route", true, "", true},
      {"through the route from someone else", true, "from='evil.test'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    conversations_.OnSessionClosed();
    int lists = lists_created_ + lists_updated_;
    conversations_.RequestRecentConversations();
    std::string refusal = "<iq xmlns='jabber:client' type='error' id='" + sender_.last_id + "' " +
                          c.from +
                          "><query xmlns='jabber:iq:orvolabs:archive:list'/><error code='500' "
                          "type='wait'><internal-server-error "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    if (c.by_route) {
      EXPECT_TRUE(Room(refusal));
    } else {
      Answer(refusal);
    }
    if (c.settles) {
      // The account is asked whether its server keeps a standard archive; this one does not.
      ASSERT_THAT(LastSent(), HasSubstr("http://jabber.org/protocol/disco#info"));
      EXPECT_EQ(lists_created_ + lists_updated_, lists);
      sender_.last_handler->OnIqResponse(
          nullptr, *Parse("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
                          "' from='sum1@arx.test'><query "
                          "xmlns='http://jabber.org/protocol/disco#info'><feature "
                          "var='urn:xmpp:sid:0'/></query></iq>"));
    }
    EXPECT_EQ(lists_created_ + lists_updated_, lists + (c.settles ? 1 : 0));
    EXPECT_EQ(conversations_.OutstandingResults(), c.settles ? 0u : 1u);
  }
  EXPECT_EQ(lists_created_, 1);
}

TEST_F(HistoryTest, RecentAndHistoryRequestsHaveTheirWireForms) {
  conversations_.RequestRecentConversations();
  EXPECT_THAT(LastSent(),
              MatchesRegex("<iq type=\"get\" id=\"recent_conv_req_0\" to=\"sum1@arx.test\" "
                           "xmlns=\"jabber:client\"><query "
                           "xmlns=\"jabber:iq:orvolabs:archive:list\"><since>"
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} 00:00:00</since><count>10</count></query>"
                           "</iq>"));
  StoreGroup("club1", "club");
  services_.domains["club"] = "clubs";
  conversations_.CatchUpAfterSilence();
  EXPECT_EQ(LastSent(),
            "<iq type=\"get\" id=\"get_msg_hist_req_2\" to=\"club1@clubs.arx.test\" "
            "xmlns=\"jabber:client\"><query xmlns=\"jabber:iq:orvolabs:archive\"><with>"
            "club1@clubs.arx.test</with><count>100</count></query></iq>");
}

// The service form of the time `offset` seconds from now. The player's own
// message is stamped with the local clock, so the archive's times in this
// test stay close to it.
std::string SecondsFromNow(int offset) {
  return ServerTimestamp(
      runtime::TimeText::FromUnixSeconds(runtime::TimeText::NowUnixMillis() / 1000 + offset));
}

TEST_F(HistoryTest, HistoryMergesWithoutDuplicatesAndAppliesTheReadTime) {
  const std::string old_stamp = SecondsFromNow(-100), mine_stamp = SecondsFromNow(-1),
                    live_stamp = SecondsFromNow(5), read_stamp = SecondsFromNow(7),
                    after_stamp = SecondsFromNow(9);
  ConversationMessageResource body;
  body.body = "mine";
  ASSERT_TRUE(Create(2).ok());
  ASSERT_TRUE(conversations_.Send("2", body).ok());
  const std::string sent_id = SentMessageId();
  ASSERT_FALSE(sent_id.empty()) << sender_.sent[0];
  DeliverChat("sum2@arx.test/QS", live_stamp, "live", "l1");
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  ASSERT_THAT(LastSent(), HasSubstr("<with>sum2@arx.test</with><count>50</count>"));
  std::string history_id = sender_.last_id;
  ASSERT_TRUE(conversations_.Deactivate().ok());
  lists_changed_.clear();
  changed_.clear();
  auto archived = [](const std::string& from, const std::string& id, const std::string& stamp,
                     const std::string& text) {
    return "<message from='" + from + "' id='" + id + "' stamp='" + stamp + "'><body>" + text +
           "</body></message>";
  };
  Answer("<iq xmlns='jabber:client' type='result' id='" + history_id + "'>" +
         archived("sum2@arx.test/QS", "h0", old_stamp, "old") +
         archived("sum1@arx.test/QS", sent_id, mine_stamp, "mine") +
         archived("sum2@arx.test/QS", "l1", live_stamp, "live") +
         archived("sum2@arx.test/QS", "l2", live_stamp, "twin") +
         archived("sum7@arx.test/QS", "x", live_stamp, "spam") +
         archived("sum2@public.arx.test/sum2", "p", live_stamp, "posing as a friend") +
         // Another friend's message is no part of this conversation (a fuzz finding).
         archived("sum3@arx.test/QS", "o", live_stamp, "another friend's") +
         archived("sum2@arx.test/QS", "l3", after_stamp, "after") +
         "<reader jid='sum1@arx.test' read='" + read_stamp + "'/></iq>");
  std::vector<ConversationMessageResource> messages = storage_->Messages("2");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].body, "old");
  EXPECT_TRUE(messages[0].isHistorical);
  // The local copy of the sent message took the archive's id and time.
  EXPECT_EQ(messages[1].body, "mine");
  EXPECT_EQ(messages[1].id, "sum1@arx.test+" + NormalizeTimestamp(mine_stamp));
  EXPECT_EQ(messages[2].body, "live");
  EXPECT_EQ(messages[3].body, "twin");
  EXPECT_EQ(messages[3].id, "sum2@arx.test+" + NormalizeTimestamp(live_stamp) + "+l2");
  EXPECT_EQ(messages[4].body, "after");
  EXPECT_FALSE(messages[4].isHistorical);
  ConversationEntry conversation = Stored("2");
  EXPECT_TRUE(conversation.history_loaded);
  EXPECT_EQ(conversation.resource.lastMessage->body, "after");
  // Read elsewhere past the live messages: only the one after is unread.
  EXPECT_EQ(conversation.last_ack_timestamp, NormalizeTimestamp(read_stamp));
  EXPECT_EQ(conversation.resource.unreadMessageCount, 1u);
  EXPECT_EQ(lists_changed_, (std::vector<std::pair<std::string, size_t>>{{"2", 5}}));
  EXPECT_EQ(changed_.size(), 1u);
}

// After a session closed, the next one asks the archive for what came from the newest message
// of the peer held at the close on (the player's own copies keep the local clock, and what came
// live before the catch-up may be newer than the gap), and asks again on every session until an
// answer is merged.
TEST_F(HistoryTest, CatchUpStartsAtTheClosingSessionsNewestPeerMessageUntilAnAnswerIsMerged) {
  const std::string held = "2024-05-01 10:00:00", live = "2024-05-01 10:05:00";
  ASSERT_TRUE(Create(2).ok());
  ASSERT_TRUE(Create(3).ok());
  DeliverChat("sum2@arx.test/QS", held, "held", "h1");
  ConversationMessageResource mine;
  mine.body = "mine";
  ASSERT_TRUE(conversations_.Send("2", mine).ok());
  const std::string from_held = "<with>sum2@arx.test</with><since>" +
                                ServerTimestamp(NormalizeTimestamp(held)) +
                                "</since><count>1000</count>";
  // Nothing held from an earlier session: no catch-up.
  size_t sent = sender_.sent.size();
  conversations_.CatchUp();
  EXPECT_EQ(sender_.sent.size(), sent);

  conversations_.OnSessionClosed();
  DeliverChat("sum2@arx.test/QS", live, "live", "l1");
  sent = sender_.sent.size();
  conversations_.CatchUp();
  // One request for the peer who wrote, one without a bound for the one who did not.
  ASSERT_EQ(sender_.sent.size(), sent + 2);
  EXPECT_THAT(sender_.sent[sent] + sender_.sent[sent + 1], HasSubstr(from_held));
  EXPECT_THAT(sender_.sent[sent] + sender_.sent[sent + 1],
              HasSubstr("<with>sum3@arx.test</with><count>1000</count>"));

  // That session ended before the answers: the next one starts from the same place.
  conversations_.OnSessionClosed();
  sent = sender_.sent.size();
  conversations_.CatchUp();
  ASSERT_EQ(sender_.sent.size(), sent + 2);
  const std::string request = sender_.sent[sent].find("sum2@") != std::string::npos
                                  ? sender_.sent[sent]
                                  : sender_.sent[sent + 1];
  EXPECT_THAT(request, HasSubstr(from_held));
  const std::string id = Parse(request)->GetAttribute(xmpp::kQnId);
  Answer("<iq xmlns='jabber:client' type='result' id='" + id +
         "'><message from='sum2@arx.test/QS' id='g1' stamp='2024-05-01 10:01:00'><body>gap"
         "</body></message></iq>");
  std::vector<std::string> bodies;
  for (const ConversationMessageResource& m : storage_->Messages("2")) bodies.push_back(m.body);
  EXPECT_THAT(bodies, ::testing::Contains("gap"));
  // Merged: this conversation is caught up; the other still waits for its answer.
  sent = sender_.sent.size();
  conversations_.CatchUp();
  ASSERT_EQ(sender_.sent.size(), sent + 1);
  EXPECT_THAT(LastSent(), HasSubstr("<with>sum3@arx.test</with>"));
}

// The session waits for its catch-ups (it reads "loaded" only once what came meanwhile is in):
// the last answer, merged or refused, ends the wait and says so once; a refused one keeps its
// bound for the next session, and a session that closes waits no more.
TEST_F(HistoryTest, TheLastCatchUpAnswerEndsTheWaitWhetherMergedOrRefused) {
  ASSERT_TRUE(Create(2).ok());
  ASSERT_TRUE(Create(3).ok());
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "held", "h1");
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:00", "held", "h2");
  conversations_.OnSessionClosed();
  EXPECT_FALSE(conversations_.CatchingUp());
  size_t sent = sender_.sent.size();
  conversations_.CatchUp();
  ASSERT_EQ(sender_.sent.size(), sent + 2);
  // [0] of the peer 2, [1] of the peer 3.
  std::string requests[2], ids[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& request = sender_.sent[sent + i];
    int peer = request.find("<with>sum3@") != std::string::npos;
    requests[peer] = request;
    ids[peer] = Parse(request)->GetAttribute(xmpp::kQnId);
  }
  ASSERT_FALSE(ids[0].empty() || ids[1].empty());
  EXPECT_TRUE(conversations_.CatchingUp());

  Answer("<iq xmlns='jabber:client' type='result' id='" + ids[0] + "'/>");
  EXPECT_TRUE(conversations_.CatchingUp());
  EXPECT_EQ(services_.catch_ups_done, 0);
  Answer("<iq xmlns='jabber:client' type='error' id='" + ids[1] +
         "'><error type='wait'><internal-server-error "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  EXPECT_FALSE(conversations_.CatchingUp());
  EXPECT_EQ(services_.catch_ups_done, 1);

  // The refused one asks again from where it stood, not from what came live since.
  const std::string refused = requests[1];
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:05:00", "live", "l3");
  conversations_.OnSessionClosed();
  sent = sender_.sent.size();
  conversations_.CatchUp();
  ASSERT_EQ(sender_.sent.size(), sent + 2);
  EXPECT_TRUE(conversations_.CatchingUp());
  auto query = [](const std::string& request) { return request.substr(request.find("<with>")); };
  EXPECT_TRUE(query(sender_.sent[sent]) == query(refused) ||
              query(sender_.sent[sent + 1]) == query(refused));
  conversations_.OnSessionClosed();
  EXPECT_FALSE(conversations_.CatchingUp());
  EXPECT_EQ(services_.catch_ups_done, 1);
}

std::string RecentItem(uint64_t id, const std::string& last, const std::string& message_from,
                       const std::string& read = "") {
  std::string reader = read.empty() ? "" : "<reader read='" + read + "'/>";
  return "<item with='sum" + std::to_string(id) + "@arx.test' last='" + last +
         "'><message type='chat' from='" + message_from + "' id='r" + std::to_string(id) +
         "' to='sum1@arx.test'><body>latest</body></message>" + reader + "</item>";
}

TEST_F(HistoryTest, RecentConversationsCreateWhatIsMissingAndKeepClosedOnesClosed) {
  AddFriend(4);
  AddFriend(5);
  // Closed after its last message: stays closed. Closed before: comes back.
  auto at = [](const char* text) { return static_cast<uint64_t>(*TimestampMillis(text)); };
  storage_->LoadClosedConversations(
      {{"3", at("2024-05-01 12:00:00")}, {"4", at("2024-05-01 08:00:00")}});
  conversations_.RequestRecentConversations();
  std::string id = sender_.last_id;
  Answer("<iq xmlns='jabber:client' type='result' id='" + id +
         "'><query xmlns='jabber:iq:orvolabs:archive:list'>" +
         RecentItem(2, "2024-05-01 10:00:00", "sum2@arx.test/QS", "2024-05-01 10:00:00") +
         RecentItem(3, "2024-05-01 11:00:00", "sum3@arx.test/QS") +
         RecentItem(4, "2024-05-01 09:00:00", "sum4@arx.test/QS") +
         RecentItem(9, "2024-05-01 09:00:00", "sum9@arx.test/QS") +
         // A `with` that is not a bare player address names no conversation.
         "<item with='sum5@arx.test/QS' last='2024-05-01 09:00:00'/>"
         "<item with='sum5@group.arx.test' last='2024-05-01 09:00:00'/></query></iq>");
  EXPECT_EQ(added_, (std::vector<std::string>{"2", "4"}));
  EXPECT_FALSE(storage_->FindConversation("3"));
  EXPECT_EQ(lists_created_, 1);
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 0u);  // read up to its last message
  ConversationEntry four = Stored("4");
  EXPECT_EQ(four.resource.unreadMessageCount, 1u);
  EXPECT_TRUE(four.resource.lastMessage->isHistorical);
  EXPECT_TRUE(messages_added_.empty());
  // Only the conversation with unread messages fetches its history.
  EXPECT_THAT(LastSent(), HasSubstr("<with>sum4@arx.test</with><count>50</count>"));
  EXPECT_EQ(sender_.sent.size(), 2u);

  // A later answer changes the list instead of creating it.
  conversations_.CatchUpAfterSilence();
  Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
         "'><query xmlns='jabber:iq:orvolabs:archive:list'/></iq>");
  EXPECT_EQ(lists_created_, 1);
  EXPECT_EQ(lists_updated_, 1);
}

// After a reconnection the recent list brings the last message sent from here back with the
// service's stamp, which differs from the local one: it is the same message, not a second.
TEST_F(HistoryTest, RecentListTakesOverTheLocalCopyOfTheLastSentMessage) {
  ConversationMessageResource body;
  body.body = "mine";
  ASSERT_TRUE(Create(2).ok());
  ASSERT_TRUE(conversations_.Send("2", body).ok());
  const std::string sent_id = SentMessageId();
  ASSERT_FALSE(sent_id.empty()) << sender_.sent[0];
  auto recent = [&](const std::string& stanza_id, const std::string& stamp) {
    conversations_.RequestRecentConversations();
    Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
           "'><query xmlns='jabber:iq:orvolabs:archive:list'><item with='sum2@arx.test' last='" +
           stamp + "'><message type='chat' from='sum1@arx.test/QS' id='" + stanza_id +
           "' to='sum2@arx.test'><body>mine</body></message></item></query></iq>");
  };
  auto ids = [&] {
    std::vector<std::string> ids;
    for (const ConversationMessageResource& m : storage_->Messages("2")) ids.push_back(m.id);
    return ids;
  };
  // Another stanza id is another message, even with the same text.
  const std::string other_stamp = SecondsFromNow(1), own_stamp = SecondsFromNow(2);
  recent("other", other_stamp);
  EXPECT_EQ(ids(), (std::vector<std::string>{sent_id,
                                             "sum1@arx.test+" + NormalizeTimestamp(other_stamp)}));
  recent(sent_id, own_stamp);
  EXPECT_EQ(ids(), (std::vector<std::string>{"sum1@arx.test+" + NormalizeTimestamp(other_stamp),
                                             "sum1@arx.test+" + NormalizeTimestamp(own_stamp)}));
}

}  // namespace
}  // namespace arx::chat
