/*
 * Drives the blocked players' list by hand: a recording sender captures outgoing stanzas, and each
 * test feeds parsed XML back in as the server's reply or push. Requests must come before answers,
 * because an answer is matched by the id of the request last sent. The results are read from the
 * shared storage, from its change signal and from the text of what was sent. The first fixture
 * covers the service's own form of the list, where single entries are added and removed. The
 * derived one first walks the client through a refused roster and service discovery, then covers
 * the blocking command and whole privacy lists.
 */
#include "chat/domain/privacy.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>
#include "chat/domain/chat_storage.h"
#include "chat/domain/roster.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "scripted_services.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::BlockedPlayerResource;
using ::testing::HasSubstr;
using testing::Parse;
using testing::RecordingSender;
using testing::ScriptedServices;

class PrivacyTest : public ::testing::Test, public net::SignalReceiver {
 protected:
  PrivacyTest() {
    storage_->SetIdentity(xmpp::Jid("sum1@arx.test/QS"), 1, "me");
    // One entry is added per change signal, so the size of lists_ tells how often the list was
    // announced, and an unchanged size shows that an answer was ignored.
    storage_->BlockedListChanged.Connect(
        this, [this](const std::vector<BlockedPlayerResource>& list) { lists_.push_back(list); });
  }

  // Requests the list anew before answering, since the reply must carry the id of a request that
  // is waiting. Each call therefore also adds one stanza to sender_.sent, which tests that count
  // stanzas have to allow for.
  void AnswerList(const std::string& items) {
    privacy_.RequestPrivacyList();
    privacy_.OnIqResponse(nullptr,
                          *Parse("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
                                 "'><query xmlns='jabber:iq:privacy'><list name='ARX'>" + items +
                                 "</list></query></iq>"));
  }

  // Members are built in the order of declaration. The roster and the privacy object are
  // constructed from the sender, storage and services, so those must stay above them.
  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  RecordingSender sender_;
  ScriptedServices services_{sender_};
  Roster roster_{sender_, storage_, services_, *services_.settings};
  Privacy privacy_{sender_, storage_, services_, roster_};
  std::vector<std::vector<BlockedPlayerResource>> lists_;
};

TEST_F(PrivacyTest, ListAnswerReplacesTheListAndSkipsNonPlayers) {
  // Two of the six items survive, ids 7 and 8, in the server's order. Dropped are the bare domain,
  // number 0, an address with a resource and an address on another domain.
  AnswerList(
      "<item type='jid' value='sum7@arx.test' action='deny' order='1' name='Seven'/>"
      "<item type='jid' value='arx.test' action='deny' order='1'/>"
      "<item type='jid' value='sum0@arx.test' action='deny' order='1'/>"
      "<item type='jid' value='sum9@arx.test/QS' action='deny' order='1'/>"
      "<item type='jid' value='sum9@public.arx.test' action='deny' order='1'/>"
      "<item type='jid' value='sum8@arx.test' action='deny' order='1'/>");
  EXPECT_EQ(sender_.sent.front(),
            "<iq type=\"get\" id=\"priv_req_0\" to=\"sum1@arx.test\" xmlns=\"jabber:client\">"
            "<query xmlns=\"jabber:iq:privacy\"><list name=\"ARX\"/></query></iq>");
  // The whole list is announced by one signal, not by one per item.
  ASSERT_EQ(lists_.size(), 1u);
  ASSERT_EQ(lists_[0].size(), 2u);
  EXPECT_EQ(lists_[0][0].id, 7u);
  EXPECT_EQ(lists_[0][0].name, "Seven");
  EXPECT_EQ(lists_[0][1].id, 8u);

  // An answer without a list changes nothing.
  privacy_.RequestPrivacyList();
  privacy_.OnIqResponse(
      nullptr, *Parse("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id + "'/>"));
  EXPECT_EQ(lists_.size(), 1u);
  // A list that is present but has no items does count as an answer: 7 and 8, kept through the
  // reply without a list, are now gone.
  AnswerList("");
  EXPECT_TRUE(storage_->BlockedPlayers().empty());
}

// A standard server that holds no list of the name answers item-not-found: nobody is blocked,
// and the list counts as received. Other errors say nothing about the list.
TEST_F(PrivacyTest, MissingListMeansNobodyIsBlocked) {
  AnswerList("<item type='jid' value='sum7@arx.test' action='deny' order='1'/>");
  // Makes a fresh request and refuses it; the condition becomes the name of the element inside the
  // error, which is what tells the two cases below apart.
  auto refuse = [&](const char* condition) {
    privacy_.RequestPrivacyList();
    privacy_.OnIqResponse(nullptr,
                          *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
                                 "'><error type='cancel'><" + condition +
                                 " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  };
  refuse("service-unavailable");
  // The one signal is from AnswerList above. The refusal adds none and leaves 7 blocked.
  EXPECT_EQ(lists_.size(), 1u);
  EXPECT_TRUE(storage_->IsBlocked(7));
  refuse("item-not-found");
  ASSERT_EQ(lists_.size(), 2u);
  EXPECT_TRUE(lists_[1].empty());
  EXPECT_FALSE(storage_->IsBlocked(7));
  // A refused block is that block's failure only.
  std::future<Privacy::Result> blocked = privacy_.Block(9);
  // The condition is the same one that emptied the list above, but the id belongs to the request
  // to block 9. The meaning of an error thus depends on which request it answers.
  privacy_.OnIqResponse(nullptr,
                        *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
                               "'><error type='cancel'><item-not-found "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  // Two signals so far, the first list and the emptied one. A third would mean that the refused
  // block had been taken for an answer about the list.
  EXPECT_EQ(lists_.size(), 2u);
}

TEST_F(PrivacyTest, GuardTakesBlockedSendersAndListPushes) {
  AnswerList("<item type='jid' value='sum7@arx.test' action='deny' order='1'/>");
  struct Case {
    const char* stanza;
    bool taken;
  } cases[] = {
      {"<presence xmlns='jabber:client' from='sum7@arx.test/QS'/>", true},
      {"<message xmlns='jabber:client' from='sum7@arx.test/QS' type='chat'>"
       "<body>hi</body></message>",
       true},
      {"<presence xmlns='jabber:client' from='sum8@arx.test/QS'/>", false},
      // A room named after the blocked player is not the player.
      {"<presence xmlns='jabber:client' from='sum7@public.arx.test/sum7'/>", false},
      {"<presence xmlns='jabber:client'/>", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(privacy_.HandleStanza(*Parse(c.stanza)), c.taken) << c.stanza;

  // Counted after the loop, so that the checks below see just what the list pushes cause.
  size_t before = sender_.sent.size();
  EXPECT_TRUE(privacy_.HandleStanza(
      *Parse("<iq xmlns='jabber:client' type='set' id='p' from='sum1@arx.test'>"
             "<query xmlns='jabber:iq:privacy'><list name='ARX'/></query></iq>")));
  // The push carries no usable items, so the client asks for the list again. That request is the
  // one stanza sent; this form of the list gets no separate acknowledgement, unlike the standard
  // forms tested further down.
  EXPECT_EQ(sender_.sent.size(), before + 1);
  EXPECT_THAT(sender_.sent.back(), HasSubstr("priv_req_"));
  // Someone else cannot make the client fetch its list.
  EXPECT_TRUE(privacy_.HandleStanza(
      *Parse("<iq xmlns='jabber:client' type='set' id='p' from='sum9@arx.test'>"
             "<query xmlns='jabber:iq:privacy'/></iq>")));
  // The stranger's push is still reported as taken, so it goes no further, but the count stays
  // where the first push left it.
  EXPECT_EQ(sender_.sent.size(), before + 1);
}

TEST_F(PrivacyTest, BlockAndUnblock) {
  AnswerList("<item type='jid' value='sum7@arx.test' action='deny' order='1'/>");
  size_t before = sender_.sent.size();
  // Id 1 is the player's own. Blocking oneself is refused before anything is sent, and no request
  // number is used up: the next id is priv_add_1, right after the list request's priv_req_0.
  EXPECT_TRUE(privacy_.BlockPlayer({1, ""}).Is(ChatError::kForbidden));
  EXPECT_EQ(sender_.sent.size(), before);

  // Both are stored as friends, so that blocking them has a friendship to end: 5 for the case that
  // succeeds, 6 for the one where the removal fails.
  for (uint64_t id : {5, 6}) {
    FriendEntry entry;
    entry.resource.id = id;
    storage_->PutFriend(entry);
  }
  EXPECT_TRUE(privacy_.BlockPlayer({5, ""}).ok());
  // Two stanzas, in this order: the block, then the roster removal.
  ASSERT_EQ(sender_.sent.size(), before + 2);
  EXPECT_EQ(sender_.sent[before],
            "<iq type=\"set\" id=\"priv_add_1\" to=\"sum1@arx.test\" xmlns=\"jabber:client\">"
            "<query xmlns=\"jabber:iq:privacy\"><add name=\"ARX\">"
            "<item action=\"deny\" order=\"1\" type=\"jid\" value=\"sum5@arx.test\"/>"
            "</add></query></iq>");
  // A blocked player is no friend any more: the roster removes them.
  EXPECT_THAT(sender_.sent.back(), HasSubstr("jid=\"sum5@arx.test\" subscription=\"remove\""));
  // The block itself waits for the server's next list.
  EXPECT_FALSE(storage_->IsBlocked(5));
  // Just the requests whose id starts with rst_rm_ get this error. The block of 6 is accepted and
  // the removal after it fails, which makes the whole call fail with the service's code 404.
  services_.replies_by_prefix["rst_rm_"] =
      "<iq xmlns='jabber:client' type='error' id='$ID'><error code='404' type='cancel'>"
      "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
  ChatResult<> not_removed = privacy_.BlockPlayer({6, ""});
  ASSERT_TRUE(not_removed.Is(ChatError::kService));
  EXPECT_EQ(not_removed.failure().service.code, 404u);
  services_.replies_by_prefix.clear();
  // Someone who is no friend is blocked, and the block is the answer: no friendship to end.
  before = sender_.sent.size();
  EXPECT_TRUE(privacy_.BlockPlayer({9, ""}).ok());
  ASSERT_EQ(sender_.sent.size(), before + 1);
  EXPECT_THAT(sender_.sent.back(), HasSubstr("value=\"sum9@arx.test\""));
  // A player whose request waits is in the roster: the request goes with the block.
  storage_->PutFriendRequest({10, "ten", Orvo::Client::Api::FriendRequestDirection::in});
  before = sender_.sent.size();
  EXPECT_TRUE(privacy_.BlockPlayer({10, ""}).ok());
  ASSERT_EQ(sender_.sent.size(), before + 2);
  EXPECT_THAT(sender_.sent.back(), HasSubstr("jid=\"sum10@arx.test\" subscription=\"remove\""));

  // The block of 5 was accepted, yet the lookup reads the stored list, which no new answer has
  // refreshed.
  EXPECT_TRUE(privacy_.BlockedPlayer(5).Is(ChatError::kNotFound));
  // Unblocking differs from blocking here: 7 leaves the stored list as soon as the server accepts,
  // without waiting for another list.
  EXPECT_TRUE(privacy_.UnblockPlayer(7).ok());
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<remove name=\"ARX\">"));
  EXPECT_FALSE(storage_->IsBlocked(7));

  services_.reply = "";
  EXPECT_TRUE(privacy_.UnblockPlayer(8).Is(ChatError::kTimeout));
  // Reading the list needs a connection too, even though an earlier answer is still in storage.
  services_.connected = false;
  EXPECT_TRUE(privacy_.BlockedPlayers().Is(ChatError::kNotConnected));
}

// A session that reads the standard roster keeps the list in a standard form, chosen by the
// server's service discovery.
class StandardPrivacyTest : public PrivacyTest {
 protected:
  // The service refuses its own roster; the discovery that follows offers `features`. The
  // list request that the discovery's answer makes is left to the test.
  void StandardServer(const std::vector<std::string>& features) {
    // The order matters: the roster request has to be waiting before its refusal arrives, and that
    // refusal is what starts the discovery.
    roster_.RequestRoster();
    roster_.OnIqResponse(nullptr,
                         *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
                                "'><error type='cancel'><service-unavailable "
                                "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    // The discovery query is sent to the domain, and its answer is expected by the privacy object
    // rather than the roster, which is why the answer below goes to privacy_. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_EQ(sender_.last_handler, &privacy_);
    ASSERT_EQ(sender_.sent.back(), "<iq type=\"get\" id=\"" + sender_.last_id +
                                       "\" to=\"arx.test\" xmlns=\"jabber:client\"><query "
                                       "xmlns=\"http://jabber.org/protocol/disco#info\"/></iq>");
    std::string answer = "<iq xmlns='jabber:client' type='result' from='arx.test' id='" +
                         sender_.last_id +
                         "'><query xmlns='http://jabber.org/protocol/disco#info'>";
    for (const std::string& feature : features) answer += "<feature var='" + feature + "'/>";
    privacy_.OnIqResponse(nullptr, *Parse(answer + "</query></iq>"));
  }
  // Replies to whichever request was sent last. In a change made of several steps, each call
  // therefore answers the current step and lets the next one go.
  void Answer(const std::string& payload, const char* type = "result") {
    privacy_.OnIqResponse(nullptr, *Parse("<iq xmlns='jabber:client' type='" + std::string(type) +
                                          "' id='" + sender_.last_id + "'>" + payload + "</iq>"));
  }
  // Without `from` the attribute is left out altogether, which is how a server may speak for the
  // player's own account. The fixed id is the one kAck expects back.
  bool Push(const std::string& payload, const std::string& from = "") {
    std::string attributes = from.empty() ? "" : " from='" + from + "'";
    return privacy_.HandleStanza(*Parse("<iq xmlns='jabber:client' type='set' id='push'" +
                                        attributes + ">" + payload + "</iq>"));
  }
  static constexpr char kAck[] = "<iq type=\"result\" id=\"push\" xmlns=\"jabber:client\"/>";
};

TEST_F(StandardPrivacyTest, BlockingCommandWhenTheServerOffersIt) {
  StandardServer({"urn:xmpp:ping", "urn:xmpp:blocking"});
  EXPECT_EQ(sender_.sent.back(), "<iq type=\"get\" id=\"" + sender_.last_id +
                                     "\" xmlns=\"jabber:client\">"
                                     "<blocklist xmlns=\"urn:xmpp:blocking\"/></iq>");
  // The bare domain is skipped as in the other form. These items carry no name, so the player is
  // called by the account part of the address, sum7.
  Answer(
      "<blocklist xmlns='urn:xmpp:blocking'><item jid='sum7@arx.test'/>"
      "<item jid='arx.test'/></blocklist>");
  ASSERT_EQ(storage_->BlockedPlayers().size(), 1u);
  EXPECT_EQ(storage_->BlockedPlayers()[0].id, 7u);
  EXPECT_EQ(storage_->BlockedPlayers()[0].name, "sum7");

  FriendEntry five;
  five.resource.id = 5;
  storage_->PutFriend(five);
  size_t before = sender_.sent.size();
  ASSERT_TRUE(privacy_.BlockPlayer({5, ""}).ok());
  ASSERT_EQ(sender_.sent.size(), before + 2);
  // The block and the removal after it each took a number, so the block's is two below the next
  // free one: if the next is 5, the removal had 4 and the block 3.
  EXPECT_EQ(sender_.sent[before], "<iq type=\"set\" id=\"priv_add_" +
                                      std::to_string(sender_.next_id - 2) +
                                      "\" xmlns=\"jabber:client\"><block "
                                      "xmlns=\"urn:xmpp:blocking\"><item jid=\"sum5@arx.test\"/>"
                                      "</block></iq>");
  // The friendship ends in the standard roster's form.
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<query xmlns=\"jabber:iq:roster\"><item "
                                             "jid=\"sum5@arx.test\" subscription=\"remove\"/>"));
  ASSERT_TRUE(privacy_.UnblockPlayer(7).ok());
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<unblock xmlns=\"urn:xmpp:blocking\"><item "
                                             "jid=\"sum7@arx.test\"/></unblock>"));
  EXPECT_FALSE(storage_->IsBlocked(7));

  // The server announces every change, to each session of the player's, which answers it.
  before = sender_.sent.size();
  EXPECT_TRUE(
      Push("<block xmlns='urn:xmpp:blocking'><item jid='sum5@arx.test'/>"
           "<item jid='sum6@arx.test'/></block>"));
  // The acknowledgement is the last stanza, so no list request follows: the items in the push are
  // applied to the stored list directly.
  EXPECT_EQ(sender_.sent.back(), kAck);
  EXPECT_TRUE(storage_->IsBlocked(5) && storage_->IsBlocked(6));
  EXPECT_TRUE(Push("<unblock xmlns='urn:xmpp:blocking'><item jid='sum5@arx.test'/></unblock>",
                   "sum1@arx.test"));
  EXPECT_FALSE(storage_->IsBlocked(5));
  EXPECT_TRUE(storage_->IsBlocked(6));
  // Only the player's own account changes the list; an unblock without items frees everyone.
  EXPECT_TRUE(Push("<block xmlns='urn:xmpp:blocking'><item jid='sum8@arx.test'/></block>",
                   "sum9@arx.test"));
  EXPECT_FALSE(storage_->IsBlocked(8));
  // Two acknowledgements, for the block and the unblock pushed by the player's own account. The
  // push from sum9 was taken but neither applied nor answered.
  EXPECT_EQ(sender_.sent.size(), before + 2);
  EXPECT_TRUE(Push("<unblock xmlns='urn:xmpp:blocking'/>"));
  EXPECT_TRUE(storage_->BlockedPlayers().empty());
}

TEST_F(StandardPrivacyTest, WholePrivacyListsMadeActiveAndDefaultOtherwise) {
  // Without the blocking feature among those offered, the client falls back to privacy lists.
  StandardServer({"urn:xmpp:ping"});
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<query xmlns=\"jabber:iq:privacy\"><list "
                                             "name=\"ARX\"/></query>"));
  // A standard list names nobody, and holds what it lets through too.
  Answer(
      "<query xmlns='jabber:iq:privacy'><list name='ARX'>"
      "<item type='jid' value='sum7@arx.test' action='deny' order='1'/>"
      "<item type='jid' value='sum8@arx.test' action='allow' order='2'/>"
      "<item action='allow' order='3'/></list></query>");
  ASSERT_EQ(storage_->BlockedPlayers().size(), 1u);
  EXPECT_EQ(storage_->BlockedPlayers()[0].name, "sum7");

  // Block returns a future, which lets the test answer the three steps one at a time and look at
  // the state between them.
  std::future<Privacy::Result> blocked = privacy_.Block(5);
  // The steps of one change share an id and differ in what follows the last dot: .list, .active
  // and .default. Cutting there gives the common part.
  std::string id = sender_.last_id.substr(0, sender_.last_id.rfind('.'));
  // The list is sent whole, not as an addition. Denied players are numbered from 1 in stored order
  // with the new one last, and an item that allows everyone else closes it: 7 gets 1, 5 gets 2,
  // the closing item 3. The server's separate allow item for 8 is not carried over.
  EXPECT_EQ(sender_.sent.back(),
            "<iq type=\"set\" id=\"" + id +
                ".list\" xmlns=\"jabber:client\">"
                "<query xmlns=\"jabber:iq:privacy\"><list name=\"ARX\">"
                "<item type=\"jid\" value=\"sum7@arx.test\" action=\"deny\" order=\"1\"/>"
                "<item type=\"jid\" value=\"sum5@arx.test\" action=\"deny\" order=\"2\"/>"
                "<item action=\"allow\" order=\"3\"/></list></query></iq>");
  // Each step waits for the answer to the one before. The first pass answers .list and sees
  // .active go out, the second answers .active and sees .default; the future stays open
  // throughout.
  for (const char* step : {"active", "default"}) {
    SCOPED_TRACE(step);
    ASSERT_NE(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Answer("");
    EXPECT_EQ(sender_.sent.back(), "<iq type=\"set\" id=\"" + id + "." + step +
                                       "\" xmlns=\"jabber:client\"><query "
                                       "xmlns=\"jabber:iq:privacy\"><" +
                                       step + " name=\"ARX\"/></query></iq>");
  }
  // This answers .default, the last step, and completes the future.
  Answer("");
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(blocked.get().success);

  // A step refused is the change's answer, and the steps after it do not go.
  std::future<Privacy::Result> unblocked = privacy_.Unblock(7);
  // The closing item has number 1 because no denied player comes before it: 7 is taken out, and 5
  // is not in the stored list, which has had no new answer since the block.
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<item action=\"allow\" order=\"1\"/>"));
  Answer("");
  size_t before = sender_.sent.size();
  // The answer above accepted .list, so this error refuses .active. The unchanged count below
  // shows that .default is not sent, and the future ends with the name of the error's condition.
  Answer(
      "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "</error>",
      "error");
  EXPECT_EQ(sender_.sent.size(), before);
  ASSERT_EQ(unblocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(unblocked.get().condition, "item-not-found");

  // A change of the list, announced without an address, is answered and read again.
  before = sender_.sent.size();
  EXPECT_TRUE(Push("<query xmlns='jabber:iq:privacy'><list name='ARX'/></query>"));
  // Two stanzas: the acknowledgement first, then a new list request, since the push names the list
  // but does not carry its items.
  ASSERT_EQ(sender_.sent.size(), before + 2);
  EXPECT_EQ(sender_.sent[before], kAck);
  EXPECT_THAT(sender_.sent.back(), HasSubstr("priv_req_"));
}

}  // namespace
}  // namespace arx::chat
