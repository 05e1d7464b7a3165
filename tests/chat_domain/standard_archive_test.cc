// The standard archive of a server without ours (XEP-0313): asked for only when the service
// refuses its own archive and the account lists it; the recent conversations of a first
// session, the catch-up of a later one from the last archive id, a conversation's history, and
// every message filed once.
#include "chat/domain/standard_archive.h"

#include <algorithm>
#include <string>
#include <vector>

#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using testing::ConversationsTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Parse;
using ::testing::UnorderedElementsAre;

// One archived message as a result of the query `query`; `inner_id` empty leaves the id out.
std::string Result(const std::string& query, const std::string& archive_id, const std::string& from,
                   const std::string& to, const std::string& body, const std::string& stamp,
                   const std::string& inner_id, const std::string& outer_from = "",
                   const std::string& extra = "") {
  std::string id_attribute = inner_id.empty() ? "" : " id='" + inner_id + "'";
  std::string from_attribute = outer_from.empty() ? "" : " from='" + outer_from + "'";
  return "<message xmlns='jabber:client' to='sum1@arx.test/QS'" + from_attribute +
         "><result xmlns='urn:xmpp:mam:2' queryid='" + query + "' id='" + archive_id +
         "'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' stamp='" + stamp +
         "'/><message xmlns='jabber:client' type='chat' from='" + from + "' to='" + to + "'" +
         id_attribute + ">" + extra + "<body>" + body +
         "</body></message></forwarded></result></message>";
}

class StandardArchiveTest : public ConversationsTest {
 protected:
  StandardArchive& archive() { return conversations_.history().standard(); }

  void Reply(const std::string& stanza) {
    ASSERT_NE(sender_.last_handler, nullptr);
    sender_.last_handler->OnIqResponse(nullptr, *Parse(stanza));
  }
  // The session's start on a standard server: our archive refused, the account asked.
  void OpenSession(bool archive_offered = true) {
    storage_->set_roster_loaded(false);
    conversations_.RequestRecentConversations();
    Answer("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
           "'><query xmlns='jabber:iq:orvolabs:archive:list'/><error type='cancel'><"
           "service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    ASSERT_THAT(LastSent(), HasSubstr("<iq type=\"get\" id=\"disco_archive_"));
    ASSERT_THAT(LastSent(), HasSubstr("to=\"sum1@arx.test\""));
    Reply("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
          "' from='sum1@arx.test'><query xmlns='http://jabber.org/protocol/disco#info'>" +
          (archive_offered ? "<feature var='urn:xmpp:mam:2'/>" : "") + "</query></iq>");
  }
  void FriendsKnown() {
    storage_->set_roster_loaded(true);
    conversations_.OnFriendsKnown();
  }
  void Deliver(const std::string& stanza) { EXPECT_TRUE(Room(stanza)) << stanza; }
  void Fin(const std::string& first, const std::string& last, bool complete) {
    std::string set = first.empty() ? "<set xmlns='http://jabber.org/protocol/rsm'/>"
                                    : "<set xmlns='http://jabber.org/protocol/rsm'><first>" +
                                          first + "</first><last>" + last + "</last></set>";
    Reply("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
          "' from='sum1@arx.test'><fin xmlns='urn:xmpp:mam:2'" +
          (complete ? " complete='true'" : "") + ">" + set + "</fin></iq>");
  }
  std::vector<std::string> Bodies(const std::string& id) {
    std::vector<std::string> bodies;
    for (const auto& m : storage_->Messages(id)) bodies.push_back(m.body);
    return bodies;
  }
  // A first session that reads the newest page and ends at archive id `last`.
  void FirstSessionEndingAt(const std::string& last) {
    OpenSession();
    FriendsKnown();
    Deliver(Result(sender_.last_id, last, "sum2@arx.test/slix", "sum1@arx.test", "first",
                   "2024-05-01T09:00:00Z", "f1"));
    Fin(last, last, true);
  }
  void CloseSession() { conversations_.OnSessionClosed(); }
};

// Only a refusal of the service's own archive leads to the account's discovery, and only a
// listed archive is queried: our service, and a standard server without one, see nothing new.
TEST_F(StandardArchiveTest, AskedOnlyWhenTheServiceRefusesItsOwnAndQueriedOnlyWhenListed) {
  conversations_.RequestRecentConversations();
  Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
         "'><query xmlns='jabber:iq:orvolabs:archive:list'/></iq>");
  EXPECT_THAT(LastSent(), Not(HasSubstr("disco#info")));
  EXPECT_FALSE(archive().Asked());
  EXPECT_EQ(lists_created_, 1);

  CloseSession();
  OpenSession(/*archive_offered=*/false);
  FriendsKnown();
  EXPECT_FALSE(archive().InUse());
  EXPECT_THAT(LastSent(), HasSubstr("disco#info"));
  EXPECT_EQ(lists_updated_, 1);
  // Its one-to-one history stays with the service's own request, as before.
  ASSERT_TRUE(Create(2).ok());
  conversations_.history().FetchHistory(Stored("2"));
  EXPECT_THAT(LastSent(), HasSubstr("jabber:iq:orvolabs:archive"));
}

// A first session: once the friends are known, the newest pages of the last 21 days; the
// friends' conversations appear with their messages in order, strangers' and forged results
// are dropped, and the newest archive id is where the next catch-up reads on.
TEST_F(StandardArchiveTest, FirstSessionReadsTheNewestPagesIntoTheFriendsConversations) {
  services_.now_ms = int64_t{1714557600000};  // 2024-05-01 10:00:00 UTC
  OpenSession();
  EXPECT_TRUE(archive().InUse());
  EXPECT_THAT(LastSent(), HasSubstr("disco#info"));  // nothing queried before the friends
  EXPECT_EQ(lists_created_, 0);
  FriendsKnown();
  const std::string query = sender_.last_id;
  EXPECT_EQ(
      LastSent(),
      "<iq type=\"set\" id=\"" + query +
          "\" to=\"sum1@arx.test\" xmlns=\"jabber:client\"><query xmlns=\"urn:xmpp:mam:2\" "
          "queryid=\"" +
          query +
          "\"><x xmlns=\"jabber:x:data\" type=\"submit\"><field var=\"FORM_TYPE\" "
          "type=\"hidden\"><value>urn:xmpp:mam:2</value></field><field "
          "var=\"start\"><value>2024-04-10T00:00:00Z</value></field></x><set "
          "xmlns=\"http://jabber.org/protocol/rsm\"><max>100</max><before/></set></query></iq>");
  EXPECT_TRUE(archive().CatchingUp());

  Deliver(Result(query, "a1", "sum2@arx.test/slix", "sum1@arx.test", "hi", "2024-04-30T10:00:00Z",
                 "m1"));
  Deliver(Result(query, "a2", "sum1@arx.test/QS", "sum2@arx.test", "hello",
                 "2024-04-30T10:00:01.250+00:00", "m2"));
  Deliver(Result(query, "a3", "sum7@arx.test/x", "sum1@arx.test", "stranger",
                 "2024-04-30T10:00:02Z", "m3"));
  // Only the account's own archive answers, and only a query in flight.
  Deliver(Result(query, "a4", "sum2@arx.test/slix", "sum1@arx.test", "forged",
                 "2024-04-30T10:00:03Z", "m4", "sum2@arx.test"));
  Deliver(Result("other", "a5", "sum2@arx.test/slix", "sum1@arx.test", "unasked",
                 "2024-04-30T10:00:04Z", "m5"));
  Fin("a1", "a3", false);
  // Not complete: the page before it, until ten conversations or five pages.
  EXPECT_THAT(LastSent(), HasSubstr("<before>a1</before>"));
  Deliver(Result(sender_.last_id, "a0", "sum3@arx.test/slix", "sum1@arx.test", "older",
                 "2024-04-29T10:00:00Z", "m0"));
  Fin("a0", "a0", true);

  EXPECT_FALSE(archive().CatchingUp());
  EXPECT_EQ(lists_created_, 1);
  EXPECT_THAT(Bodies("2"), ElementsAre("hi", "hello"));
  EXPECT_THAT(Bodies("3"), ElementsAre("older"));
  EXPECT_FALSE(storage_->FindConversation("7"));
  std::vector<ConversationMessageResource> messages = storage_->Messages("2");
  EXPECT_EQ(messages[1].timestamp, "2024-04-30T10:00:01.250Z");
  EXPECT_EQ(messages[1].fromId, 1u);
  EXPECT_TRUE(messages[0].isHistorical);
  // History read on a fresh device is not news: nothing unread, and activating it still
  // fetches the conversation's own newest page.
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 0u);
  EXPECT_FALSE(Stored("2").history_loaded);
  EXPECT_EQ(archive().LastArchiveId(), "a3");
}

// A later session reads on after the last archive id (never from a time), page by page until
// the archive says it is complete; what came live meanwhile, from offline storage or twice in
// the archive is filed once, and the catch-up counts as unread what came while the player was
// away.
TEST_F(StandardArchiveTest, LaterSessionCatchesUpAfterTheLastArchiveIdUntilComplete) {
  FirstSessionEndingAt("a1");
  CloseSession();
  OpenSession();
  // Offline storage hands over what came meanwhile as soon as the player is online, ahead of
  // the friends, timed by another clock than the archive's (here: after the next message).
  Deliver(Result("x", "ignored", "sum2@arx.test/slix", "sum1@arx.test", "x", "2024-05-01T09:00Z",
                 "x"));  // no query in flight
  DeliverChat("sum2@arx.test/slix", "2024-05-01 10:00:05", "away one", "w1");
  FriendsKnown();
  const std::string first_page = sender_.last_id;
  EXPECT_THAT(LastSent(), HasSubstr("<set xmlns=\"http://jabber.org/protocol/rsm\"><max>100</max>"
                                    "<after>a1</after></set>"));
  EXPECT_THAT(LastSent(), Not(HasSubstr("start")));
  EXPECT_TRUE(conversations_.CatchingUp());
  Deliver(Result(first_page, "a2", "sum2@arx.test/slix", "sum1@arx.test", "away one",
                 "2024-05-01T10:00:00.5Z", "w1"));
  Deliver(Result(first_page, "a3", "sum2@arx.test/slix", "sum1@arx.test", "away two",
                 "2024-05-01T10:00:01Z", "w2"));
  Fin("a2", "a3", false);
  EXPECT_EQ(archive().LastArchiveId(), "a3");
  EXPECT_THAT(LastSent(), HasSubstr("<after>a3</after>"));
  EXPECT_TRUE(conversations_.CatchingUp());
  // A page that overlaps the one before repeats nothing.
  Deliver(Result(sender_.last_id, "a3", "sum2@arx.test/slix", "sum1@arx.test", "away two",
                 "2024-05-01T10:00:01Z", "w2"));
  Deliver(Result(sender_.last_id, "a4", "sum2@arx.test/slix", "sum1@arx.test", "away three",
                 "2024-05-01T10:00:02Z", "w3"));
  Fin("a3", "a4", true);
  EXPECT_FALSE(conversations_.CatchingUp());
  // In the archive's order, each at the archive's time.
  EXPECT_THAT(Bodies("2"), ElementsAre("first", "away one", "away two", "away three"));
  EXPECT_EQ(storage_->Messages("2")[1].timestamp, "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 3u);
  EXPECT_EQ(archive().LastArchiveId(), "a4");
  EXPECT_EQ(services_.catch_ups_done, 2);
}

// Copies of one message are one message, whichever identity they share: the sender's id, an
// origin-id, or for a message that carries neither, the id the account's archive gave it.
TEST_F(StandardArchiveTest, CopiesFromOfflineStorageAndTheArchiveAreFiledOnce) {
  struct Case {
    const char* name;
    std::string live_id;     // the live copy's id attribute
    std::string live_marks;  // and its children before the body
    std::string archive_id;
    std::string archived_id;  // the archived copy's id attribute
    std::string archived_marks;
  } cases[] = {
      {"sender's id", "s1", "", "b1", "s1", ""},
      {"origin-id", "", "<origin-id xmlns='urn:xmpp:sid:0' id='o1'/>", "b2", "",
       "<origin-id xmlns='urn:xmpp:sid:0' id='o1'/>"},
      {"archive id", "", "<stanza-id xmlns='urn:xmpp:sid:0' by='sum1@arx.test' id='b3'/>", "b3", "",
       ""},
  };
  FirstSessionEndingAt("a1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseSession();
    OpenSession();
    // Offline storage delivers it, stamped, as soon as the player is online.
    std::string id_attribute = c.live_id.empty() ? "" : " id='" + c.live_id + "'";
    std::string live =
        "<message xmlns='jabber:client' type='chat' from='sum3@arx.test/slix' "
        "to='sum1@arx.test/QS'" +
        id_attribute + ">" + c.live_marks +
        "<delay xmlns='urn:xmpp:delay' stamp='2024-05-02T10:00:00.100Z'/><body>" + c.name +
        "</body></message>";
    EXPECT_TRUE(conversations_.HandleMessage(*Parse(live))) << live;
    FriendsKnown();
    Deliver(Result(sender_.last_id, c.archive_id, "sum3@arx.test/slix", "sum1@arx.test", c.name,
                   "2024-05-02T10:00:00Z", c.archived_id, "", c.archived_marks));
    Fin(c.archive_id, c.archive_id, true);
    std::vector<std::string> bodies = Bodies("3");
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), c.name), 1)
        << ::testing::PrintToString(bodies);
  }
  // A stanza-id given by anyone but the account's archive is no identity.
  EXPECT_EQ(MessageIdentity(*Parse("<message xmlns='jabber:client'><stanza-id "
                                   "xmlns='urn:xmpp:sid:0' by='sum3@arx.test' id='z'/></message>"),
                            "sum1@arx.test"),
            "");
}

// Live messages move the mark only once the session has caught up, only by the account's own
// archive's stanza-id, and not while chat is silenced (what a silence held back is read again).
TEST_F(StandardArchiveTest, LiveMessagesMoveTheMarkOnlyOnceCaughtUpAndNotWhileSilenced) {
  auto live = [&](const std::string& by, const std::string& id) {
    conversations_.HandleMessage(
        *Parse("<message xmlns='jabber:client' type='chat' from='sum2@arx.test/slix' "
               "to='sum1@arx.test/QS' id='l" +
               id + "'><stanza-id xmlns='urn:xmpp:sid:0' by='" + by + "' id='" + id + "'/><body>" +
               id + "</body></message>"));
  };
  FirstSessionEndingAt("a1");
  live("sum1@arx.test", "a2");
  EXPECT_EQ(archive().LastArchiveId(), "a2");
  live("sum2@arx.test", "forged");
  EXPECT_EQ(archive().LastArchiveId(), "a2");
  services_.chat_silenced = true;
  live("sum1@arx.test", "a3");
  EXPECT_EQ(archive().LastArchiveId(), "a2");
  services_.chat_silenced = false;

  CloseSession();
  OpenSession();
  live("sum1@arx.test", "a4");  // before the catch-up: it may be ahead of a gap
  EXPECT_EQ(archive().LastArchiveId(), "a2");
  FriendsKnown();
  EXPECT_THAT(LastSent(), HasSubstr("<after>a2</after>"));
  live("sum1@arx.test", "a5");  // while it runs
  Deliver(Result(sender_.last_id, "a3", "sum2@arx.test/slix", "sum1@arx.test", "a3",
                 "2024-05-01T10:00:03Z", "la3"));
  Fin("a3", "a5", true);
  EXPECT_EQ(archive().LastArchiveId(), "a5");
  EXPECT_THAT(Bodies("2"), UnorderedElementsAre("first", "a2", "forged", "a3", "a4", "a5"));

  // After a silence the archive is read on from the mark, in place of the service's list.
  services_.chat_silenced = true;
  live("sum1@arx.test", "a6");
  services_.chat_silenced = false;
  conversations_.CatchUpAfterSilence();
  EXPECT_THAT(LastSent(), HasSubstr("<after>a5</after>"));
}

// Where the archive no longer knows the mark, its newest pages are read as on a first session;
// a catch-up that goes on past its bound leaves the rest to the next session.
TEST_F(StandardArchiveTest, UnknownMarkReadsTheNewestPagesAndABoundedCatchUpLeavesTheRest) {
  FirstSessionEndingAt("a1");
  CloseSession();
  OpenSession();
  FriendsKnown();
  Reply("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
        "'><error type='cancel'><item-not-found "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  EXPECT_THAT(LastSent(), HasSubstr("<before/>"));
  Fin("a9", "a9", true);
  EXPECT_EQ(archive().LastArchiveId(), "a9");

  CloseSession();
  OpenSession();
  FriendsKnown();
  for (int page = 1; page <= StandardArchive::kMaxCatchUpPages; ++page) {
    ASSERT_TRUE(conversations_.CatchingUp()) << page;
    std::string id = "p" + std::to_string(page);
    Deliver(Result(sender_.last_id, id, "sum2@arx.test/slix", "sum1@arx.test", id,
                   "2024-05-01T11:00:00Z", id));
    Fin(id, id, false);
  }
  EXPECT_FALSE(conversations_.CatchingUp());
  EXPECT_EQ(archive().LastArchiveId(), "p20");
  EXPECT_EQ(Bodies("2").size(), 21u);
  // Not caught up: live messages leave the mark where the next session reads on.
  conversations_.HandleMessage(
      *Parse("<message xmlns='jabber:client' type='chat' from='sum2@arx.test/slix' id='z' "
             "to='sum1@arx.test/QS'><stanza-id xmlns='urn:xmpp:sid:0' by='sum1@arx.test' "
             "id='z'/><body>z</body></message>"));
  EXPECT_EQ(archive().LastArchiveId(), "p20");
}

// A conversation's history comes from the archive's newest page with that friend, merged with
// what is held (the archived copy of the player's own message takes the local one's place).
TEST_F(StandardArchiveTest, ConversationHistoryIsTheNewestPageWithTheFriend) {
  FirstSessionEndingAt("a1");
  ASSERT_TRUE(Create(3).ok());
  ConversationMessageResource body;
  body.body = "mine";
  ASSERT_TRUE(conversations_.Send("3", body).ok());
  const std::string sent_id = SentMessageId(sender_.sent.size() - 1);
  ASSERT_TRUE(conversations_.Activate({"3"}).ok());
  EXPECT_THAT(LastSent(), HasSubstr("<field var=\"with\"><value>sum3@arx.test</value></field>"));
  EXPECT_THAT(LastSent(), HasSubstr("<max>50</max><before/>"));
  Deliver(Result(sender_.last_id, "h1", "sum3@arx.test/slix", "sum1@arx.test", "before",
                 "2024-04-01T10:00:00Z", "b1"));
  Deliver(Result(sender_.last_id, "h2", "sum1@arx.test/QS", "sum3@arx.test", "mine",
                 "2024-04-01T10:00:01Z", sent_id));
  // Another conversation's message has no place in this one.
  Deliver(Result(sender_.last_id, "h3", "sum2@arx.test/slix", "sum1@arx.test", "elsewhere",
                 "2024-04-01T10:00:02Z", "e1"));
  Fin("h1", "h3", true);
  EXPECT_THAT(Bodies("3"), ElementsAre("before", "mine"));
  EXPECT_TRUE(Stored("3").history_loaded);
  EXPECT_THAT(Bodies("2"), ElementsAre("first"));
  // A history page does not move the mark.
  EXPECT_EQ(archive().LastArchiveId(), "a1");
}

}  // namespace
}  // namespace arx::chat
