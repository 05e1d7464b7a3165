#include "chat/domain/privacy.h"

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
    storage_->BlockedListChanged.Connect(
        this, [this](const std::vector<BlockedPlayerResource>& list) { lists_.push_back(list); });
  }

  void AnswerList(const std::string& items) {
    privacy_.RequestPrivacyList();
    privacy_.OnIqResponse(nullptr,
                          *Parse("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
                                 "'><query xmlns='jabber:iq:privacy'><list name='ARX'>" + items +
                                 "</list></query></iq>"));
  }

  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  RecordingSender sender_;
  ScriptedServices services_{sender_};
  Roster roster_{sender_, storage_, services_, *services_.settings};
  Privacy privacy_{sender_, storage_, services_, roster_};
  std::vector<std::vector<BlockedPlayerResource>> lists_;
};

TEST_F(PrivacyTest, ListAnswerReplacesTheListAndSkipsNonPlayers) {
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
  AnswerList("");
  EXPECT_TRUE(storage_->BlockedPlayers().empty());
}

// A standard server that holds no list of the name answers item-not-found: nobody is blocked,
// and the list counts as received. Other errors say nothing about the list.
TEST_F(PrivacyTest, MissingListMeansNobodyIsBlocked) {
  AnswerList("<item type='jid' value='sum7@arx.test' action='deny' order='1'/>");
  auto refuse = [&](const char* condition) {
    privacy_.RequestPrivacyList();
    privacy_.OnIqResponse(nullptr,
                          *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
                                 "'><error type='cancel'><" + condition +
                                 " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  };
  refuse("service-unavailable");
  EXPECT_EQ(lists_.size(), 1u);
  EXPECT_TRUE(storage_->IsBlocked(7));
  refuse("item-not-found");
  ASSERT_EQ(lists_.size(), 2u);
  EXPECT_TRUE(lists_[1].empty());
  EXPECT_FALSE(storage_->IsBlocked(7));
  // A refused block is that block's failure only.
  std::future<Privacy::Result> blocked = privacy_.Block(9);
  privacy_.OnIqResponse(nullptr,
                        *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
                               "'><error type='cancel'><item-not-found "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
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

  size_t before = sender_.sent.size();
  EXPECT_TRUE(privacy_.HandleStanza(
      *Parse("<iq xmlns='jabber:client' type='set' id='p' from='sum1@arx.test'>"
             "<query xmlns='jabber:iq:privacy'><list name='ARX'/></query></iq>")));
  EXPECT_EQ(sender_.sent.size(), before + 1);
  EXPECT_THAT(sender_.sent.back(), HasSubstr("priv_req_"));
  // Someone else cannot make the client fetch its list.
  EXPECT_TRUE(privacy_.HandleStanza(
      *Parse("<iq xmlns='jabber:client' type='set' id='p' from='sum9@arx.test'>"
             "<query xmlns='jabber:iq:privacy'/></iq>")));
  EXPECT_EQ(sender_.sent.size(), before + 1);
}

TEST_F(PrivacyTest, BlockAndUnblock) {
  AnswerList("<item type='jid' value='sum7@arx.test' action='deny' order='1'/>");
  size_t before = sender_.sent.size();
  EXPECT_TRUE(privacy_.BlockPlayer({1, ""}).Is(ChatError::kForbidden));
  EXPECT_EQ(sender_.sent.size(), before);

  for (uint64_t id : {5, 6}) {
    FriendEntry entry;
    entry.resource.id = id;
    storage_->PutFriend(entry);
  }
  EXPECT_TRUE(privacy_.BlockPlayer({5, ""}).ok());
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

  EXPECT_TRUE(privacy_.BlockedPlayer(5).Is(ChatError::kNotFound));
  EXPECT_TRUE(privacy_.UnblockPlayer(7).ok());
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<remove name=\"ARX\">"));
  EXPECT_FALSE(storage_->IsBlocked(7));

  services_.reply = "";
  EXPECT_TRUE(privacy_.UnblockPlayer(8).Is(ChatError::kTimeout));
  services_.connected = false;
  EXPECT_TRUE(privacy_.BlockedPlayers().Is(ChatError::kNotConnected));
}

}  // namespace
}  // namespace arx::chat
