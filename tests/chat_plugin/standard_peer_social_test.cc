// Friends, blocking, rooms and logins between a player on the plugin (a development host,
// player A) and a player on a standard client nobody here wrote (Debian's python3-slixmpp,
// player B): friend requests as standard subscriptions, blocking, a standard room invitation
// and the room's other notices, and two logins of one account. Run against our Prosody and
// against ejabberd; what only a standard server does skips on ours.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "service_stores.h"
#include "third_party_peer.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::PlayerAddress;
using arx::testing::ThirdPartyPeer;
using arx::xmpp::testing::DevService;
using Event = ThirdPartyPeer::Event;

constexpr int kA = 1017;
constexpr int kB = 1018;

bool Ok(const std::string& answer) { return answer.rfind("20", 0) == 0; }

class StandardPeerSocialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override {
    std::string error;
    a_ = StartPlayer(&error);
    ASSERT_TRUE(a_) << error;
    b_ = std::make_unique<ThirdPartyPeer>(service_, kB);
    ASSERT_TRUE(b_->Start(&error)) << error;
    ASSERT_TRUE(Unrelate()) << a_->log() << b_->log();
    a_->Mark();
    b_->Mark();
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
  }

  // The player's display name: the service's where it names the player, else the one the
  // player's profile gives (the seeded summoner).
  static std::string DisplayName() {
    std::string name = service_.DisplayName(kA);
    return name.empty() ? "Player" + std::to_string(kA) : name;
  }
  // A host of player A, logged in and loaded, whose profile names the player.
  static std::unique_ptr<ChatHost> StartPlayer(std::string* error) {
    auto host = std::make_unique<ChatHost>(service_, kA,
                                           R"("/arx-summoner/v1/summoners/)" + std::to_string(kA) +
                                               R"(": {"summonerId": )" + std::to_string(kA) +
                                               R"(, "displayName": ")" + DisplayName() +
                                               R"(", "profileIconId": 7, "summonerLevel": 30},)");
    if (!host->Start(error)) return nullptr;
    host->LogIn();
    if (!host->WaitLoaded()) {
      *error = "the session did not load: " + host->log();
      return nullptr;
    }
    return host;
  }

  std::string A() const { return PlayerAddress(service_, kA); }
  std::string B() const { return PlayerAddress(service_, kB); }
  static std::string Id(int account) { return std::to_string(account); }

  // Whatever an earlier run left between the two goes: no block, no friendship, no request.
  bool Unrelate() {
    a_->Delete("/arx-chat/v1/blocked-players/" + Id(kB));
    if (service_.RunsServiceModules()) {
      a_->Delete("/arx-chat/v1/friends/" + Id(kB));
      a_->Delete("/arx-chat/v1/friend-requests/" + Id(kB));
    } else {
      // Removing the contact ends the subscriptions both ways and cancels what is pending.
      Event removed = b_->SendIq(
          "<iq xmlns='jabber:client' type='set'><query "
          "xmlns='jabber:iq:roster'><item jid='" +
          A() + "' subscription='remove'/></query></iq>");
      if (removed["type"].empty()) return false;
      a_->Delete("/arx-chat/v1/friend-requests/" + Id(kB));
    }
    return Eventually([&] {
      return a_->Status("/arx-chat/v1/friends/" + Id(kB)) == 404 &&
             a_->Get("/arx-chat/v1/friend-requests").find(R"("id":)" + Id(kB)) ==
                 std::string::npos &&
             a_->Get("/arx-chat/v1/blocked-players").find(R"("id":)" + Id(kB)) == std::string::npos;
    });
  }

  // Waits for a presence of `type` from the player's account at the standard client.
  bool PeerSeesFromA(const std::string& type, Event* found = nullptr) {
    return b_->WaitFor(
        [&](const Event& e) {
          return e.kind == "presence" && e["from"].rfind(A(), 0) == 0 && e["type"] == type;
        },
        std::chrono::seconds(20), found);
  }
  // The standard client's roster entry of the player, as its server holds it.
  std::string PeerSubscriptionOfA() {
    Event roster = b_->Call("roster");
    std::string key = "\"" + A() + "\": {\"subscription\": \"";
    size_t at = roster.json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return roster.json.substr(at, roster.json.find('"', at) - at);
  }
  bool AListsB() { return a_->Status("/arx-chat/v1/friends/" + Id(kB)) == 200; }

  static DevService service_;
  std::unique_ptr<ChatHost> a_;
  std::unique_ptr<ThirdPartyPeer> b_;
};

DevService StandardPeerSocialTest::service_;

// The player asks by account name; the standard client grants and asks back; the plugin
// grants that at once, since the player asked: both are subscribed, and the player lists B.
TEST_F(StandardPeerSocialTest, FriendRequestOfThePlayerIsAStandardSubscription) {
  if (service_.RunsServiceModules()) GTEST_SKIP() << "our service keeps its own friend requests";
  std::string asked =
      a_->Post("/arx-chat/v1/friend-requests", R"({"name":"sum)" + Id(kB) + R"("})");
  ASSERT_TRUE(Ok(asked)) << asked;
  ASSERT_TRUE(PeerSeesFromA("subscribe")) << a_->log();
  // The first request of the table comes in the table's list.
  ASSERT_TRUE(a_->WaitForEventMatching(
      R"("uri":"/arx-chat/v1/friend-requests.*"direction":"out","id":)" + Id(kB)))
      << a_->EventsSinceMark();
  ASSERT_TRUE(b_->Call("authorize", {{"to", A()}}).ok());
  ASSERT_TRUE(b_->Call("subscribe", {{"to", A()}}).ok());
  ASSERT_TRUE(PeerSeesFromA("subscribed")) << a_->log();
  EXPECT_TRUE(Eventually([&] { return AListsB(); })) << a_->log();
  EXPECT_TRUE(Eventually([&] { return PeerSubscriptionOfA() == "both"; })) << b_->log();
  EXPECT_EQ(a_->Get("/arx-chat/v1/friend-requests").find(R"("id":)" + Id(kB)), std::string::npos);
  // A name that gives no player's address is refused, and nothing goes out.
  std::string refused = a_->Post("/arx-chat/v1/friend-requests", R"({"name":"Some One"})");
  EXPECT_EQ(refused.rfind("400", 0), 0u) << refused;
}

// The standard client asks: the player gets a friend request, its event and a window flash;
// a declined request is refused with "unsubscribed", an accepted one granted and asked back.
TEST_F(StandardPeerSocialTest, SubscriptionOfAStandardClientIsAFriendRequest) {
  if (service_.RunsServiceModules()) GTEST_SKIP() << "our service keeps its own friend requests";
  const std::string request = "/arx-chat/v1/friend-requests/" + Id(kB);
  uint64_t flashes = a_->Counter("ux-flash");
  ASSERT_TRUE(b_->Call("subscribe", {{"to", A()}}).ok());
  ASSERT_TRUE(a_->WaitForEventMatching(R"("uri":")" + request + R"(".*"direction":"in")"))
      << a_->log();
  EXPECT_TRUE(Eventually([&] { return a_->Counter("ux-flash") > flashes; }));
  EXPECT_EQ(a_->Status("/arx-chat/v1/friends/" + Id(kB)), 404);

  std::string declined = a_->Delete(request);
  ASSERT_TRUE(Ok(declined)) << declined;
  EXPECT_TRUE(PeerSeesFromA("unsubscribed"));
  EXPECT_EQ(a_->Get("/arx-chat/v1/friend-requests").find(R"("id":)" + Id(kB)), std::string::npos);

  b_->Mark();
  a_->Mark();
  ASSERT_TRUE(b_->Call("subscribe", {{"to", A()}}).ok());
  ASSERT_TRUE(a_->WaitForEventMatching(R"("uri":")" + request + R"(".*"direction":"in")"));
  std::string accepted = a_->Put(request, "{}");
  ASSERT_TRUE(Ok(accepted)) << accepted;
  ASSERT_TRUE(PeerSeesFromA("subscribed"));
  ASSERT_TRUE(PeerSeesFromA("subscribe"));
  ASSERT_TRUE(b_->Call("authorize", {{"to", A()}}).ok());
  EXPECT_TRUE(Eventually([&] { return AListsB(); })) << a_->log();
  EXPECT_TRUE(Eventually([&] { return PeerSubscriptionOfA() == "both"; })) << b_->log();
}

// Blocking the standard client's player hides it: no longer a friend, and what it sends
// does not reach the player. The server itself stops it (on ejabberd, it answers the sender
// with an error; our service drops it), so no message of it can come later either.
TEST_F(StandardPeerSocialTest, BlockingHidesTheStandardClient) {
  std::string error;
  ASSERT_TRUE(arx::testing::BefriendPeer(*a_, *b_, &error)) << error;
  ASSERT_TRUE(b_->SendMessage(A(), "before the block").ok());
  ASSERT_TRUE(Eventually([&] {
    return a_->Get("/arx-chat/v1/conversations/" + Id(kB) + "/messages").find("before the block") !=
           std::string::npos;
  })) << a_->log();

  std::string blocked = a_->Post("/arx-chat/v1/blocked-players", R"({"id":)" + Id(kB) + "}");
  ASSERT_TRUE(Ok(blocked)) << blocked << a_->log();
  ASSERT_TRUE(Eventually([&] {
    return a_->Get("/arx-chat/v1/blocked-players").find(R"("id":)" + Id(kB)) != std::string::npos;
  })) << a_->log();
  EXPECT_TRUE(Eventually([&] { return !AListsB(); }));

  b_->Mark();
  ASSERT_TRUE(b_->SendMessage(A(), "after the block").ok());
  if (service_.RunsServiceModules()) {
    // Our service drops it as it routes it, before it answers anything the client sends next.
    ASSERT_EQ(b_->Call("ping", {{"to", service_.domain}})["type"], "result");
  } else {
    ASSERT_TRUE(b_->WaitFor([&](const Event& e) {
      return e.kind == "message" && e["type"] == "error" && e["from"].rfind(A(), 0) == 0;
    })) << b_->log();
  }
  ASSERT_TRUE(b_->Call("presence", {{"show", "away"}, {"status", "hidden"}}).ok());
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->Get("/arx-chat/v1/conversations/" + Id(kB) + "/messages").find("after the block"),
            std::string::npos);
  EXPECT_EQ(a_->Status("/arx-chat/v1/friends/" + Id(kB)), 404);

  std::string unblocked = a_->Delete("/arx-chat/v1/blocked-players/" + Id(kB));
  EXPECT_TRUE(Ok(unblocked)) << unblocked;
  EXPECT_EQ(a_->Get("/arx-chat/v1/blocked-players").find(R"("id":)" + Id(kB)), std::string::npos);
}

// On a standard server without the blocking command, the block goes as a standard privacy
// list: the same player hidden the same way.
TEST_F(StandardPeerSocialTest, BlockingByPrivacyListWithoutTheBlockingCommand) {
  if (service_.RunsServiceModules()) GTEST_SKIP() << "our service keeps its own privacy list";
  // The server again, without the command; the test's end brings it back.
  b_.reset();
  a_.reset();
  setenv("ARX_DEVSERVICE_LEAVE_OUT", "blocking", 1);
  bool restarted = service_.Run("start");
  unsetenv("ARX_DEVSERVICE_LEAVE_OUT");
  ASSERT_TRUE(restarted);
  struct Restore {
    ~Restore() { service_.Run("start"); }
  } restore;
  std::string error;
  a_ = StartPlayer(&error);
  ASSERT_TRUE(a_) << error;
  b_ = std::make_unique<ThirdPartyPeer>(service_, kB);
  ASSERT_TRUE(b_->Start(&error)) << error;
  ASSERT_TRUE(arx::testing::BefriendPeer(*a_, *b_, &error)) << error;

  std::string blocked = a_->Post("/arx-chat/v1/blocked-players", R"({"id":)" + Id(kB) + "}");
  ASSERT_TRUE(Ok(blocked)) << blocked << a_->log();
  ASSERT_TRUE(Eventually([&] {
    return a_->Get("/arx-chat/v1/blocked-players").find(R"("id":)" + Id(kB)) != std::string::npos;
  })) << a_->log();
  b_->Mark();
  ASSERT_TRUE(b_->SendMessage(A(), "after the block").ok());
  ASSERT_TRUE(b_->WaitFor([&](const Event& e) {
    return e.kind == "message" && e["type"] == "error" && e["from"].rfind(A(), 0) == 0;
  })) << b_->log();
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->Get("/arx-chat/v1/conversations/" + Id(kB) + "/messages").find("after the block"),
            std::string::npos);

  std::string unblocked = a_->Delete("/arx-chat/v1/blocked-players/" + Id(kB));
  EXPECT_TRUE(Ok(unblocked)) << unblocked << a_->log();
  EXPECT_EQ(a_->Get("/arx-chat/v1/blocked-players").find(R"("id":)" + Id(kB)), std::string::npos);
}

// The standard client invites the player into a room through the room (a mediated invitation):
// the player joins it under the player's display name. The room is named after the friend who
// invites, and what it relays besides (a decline with a body, the invitation's own text) is
// the room's, never the friend's one-to-one conversation.
TEST_F(StandardPeerSocialTest, StandardRoomInvitationIsJoinedUnderTheDisplayName) {
  std::string error;
  ASSERT_TRUE(arx::testing::BefriendPeer(*a_, *b_, &error)) << error;
  const std::string id = "sum" + Id(kB);
  const std::string address = id + "@group." + service_.domain;
  ASSERT_TRUE(b_->Call("join", {{"room", address}, {"nick", "bee"}}).ok());
  ASSERT_TRUE(b_->WaitFor([&](const Event& e) {
    return e.kind == "presence" && e["from"] == address + "/bee";
  })) << b_->log();
  // A room the join created takes the defaults of its owner, and lets others in.
  Event configured = b_->SendIq("<iq xmlns='jabber:client' type='set' to='" + address +
                                "'><query xmlns='http://jabber.org/protocol/muc#owner'>"
                                "<x xmlns='jabber:x:data' type='submit'/></query></iq>");
  ASSERT_EQ(configured["type"], "result") << configured.json;

  ASSERT_TRUE(b_->SendRaw("<message xmlns='jabber:client' to='" + address +
                          "'><x xmlns='http://jabber.org/protocol/muc#user'><decline to='" + A() +
                          "'><reason>no</reason></decline></x>"
                          "<body>hi, it is me, your friend</body></message>")
                  .ok());
  ASSERT_TRUE(b_->Call("invite", {{"room", address}, {"to", A()}, {"reason", "join us"}}).ok());

  // The room lists the player under the nickname it joined with.
  ASSERT_TRUE(Eventually([&] {
    return a_->Get("/arx-chat/v1/conversations/" + id + "/participants")
               .find(R"("name":")" + DisplayName() + R"(")") != std::string::npos;
  })) << a_->log()
      << a_->Get("/arx-chat/v1/conversations/" + id + "/participants");
  std::string conversation = a_->Get("/arx-chat/v1/conversations/" + id);
  EXPECT_NE(conversation.find(R"("type":"private")"), std::string::npos) << conversation;
  EXPECT_NE(conversation.find(R"("inviterId":")" + Id(kB) + R"(")"), std::string::npos)
      << conversation;
  std::string direct = a_->Get("/arx-chat/v1/conversations/" + Id(kB) + "/messages");
  EXPECT_EQ(direct.find("your friend"), std::string::npos) << direct;
  EXPECT_EQ(direct.find("invite"), std::string::npos) << direct;
}

// A second login of the player's account takes the session over; the first one stops and
// says so instead of taking it back, which would push the second out in turn. It comes back
// only when the player logs in there again, and then the other one gives way.
TEST_F(StandardPeerSocialTest, TwoLoginsOfOneAccountSettleWithoutALoop) {
  std::string error;
  ASSERT_TRUE(arx::testing::BefriendPeer(*a_, *b_, &error)) << error;
  ChatHost& first = *a_;
  size_t reconnections = first.LogCount("next reconnection attempt");
  std::unique_ptr<ChatHost> second = StartPlayer(&error);
  ASSERT_TRUE(second) << error;

  auto replaced = [](ChatHost& host) {
    return Eventually([&] {
      return host.Get("/arx-chat/v1/session").find(R"("sessionState":"disconnected")") !=
                 std::string::npos &&
             host.Get("/arx-chat/v1/errors").find(R"("message":"conflict")") != std::string::npos;
    });
  };
  ASSERT_TRUE(replaced(first)) << first.log();
  ASSERT_TRUE(first.Fence());
  EXPECT_EQ(first.LogCount("took the chat session over; not reconnecting"), 1u);
  // The stop came in the job that would have scheduled the next attempt.
  EXPECT_EQ(first.LogCount("next reconnection attempt"), reconnections) << first.log();
  EXPECT_EQ(first.LogCount("lost the link to the chat service"), 0u);
  EXPECT_TRUE(second->Get("/arx-chat/v1/session").find(R"("sessionState":"loaded")") !=
              std::string::npos);
  EXPECT_EQ(second->LinksGivenUp(), 0u) << second->log();
  // The friend sees the player online, from the login that has the session.
  b_->Mark();
  ASSERT_TRUE(Ok(second->Put("/arx-chat/v1/me", R"({"statusMessage":"second"})")));
  EXPECT_TRUE(b_->WaitFor([&](const Event& e) {
    return e.kind == "presence" && e["from"].rfind(A(), 0) == 0 && e["type"].empty();
  })) << b_->log();

  // The player logs in at the first one again: it takes the session, and the second stops.
  first.LogIn();
  ASSERT_TRUE(first.WaitLoaded()) << first.log();
  ASSERT_TRUE(replaced(*second)) << second->log();
  ASSERT_TRUE(second->Fence());
  EXPECT_EQ(second->LogCount("next reconnection attempt"), 0u) << second->log();
  EXPECT_TRUE(first.Get("/arx-chat/v1/session").find(R"("sessionState":"loaded")") !=
              std::string::npos);
}

}  // namespace
