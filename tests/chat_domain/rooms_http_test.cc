// Group chat rooms between three players, each in a development host of their own, through
// the development chat service: creating, inviting, joining with and without a password,
// participants and their notices, messages, leaving, kicks, the service's restart and the
// game flow's clean-up. Rooms are named afresh per test, since the service outlives tests.
// CTest runs them against our Prosody and again against ejabberd's standard multi-user chat,
// where what only our modules do (invitations in the client's form, friend requests, numeric
// codes on room errors, club history) is left out or skipped with its reason.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using namespace std::chrono_literals;

// Accounts of their own, so that no other test's friends or rooms meet these.
constexpr int kA = 1009;
constexpr int kB = 1010;
constexpr int kC = 1011;

std::string Id(int account) { return std::to_string(account); }
std::string Path(const std::string& room) { return "/arx-chat/v1/conversations/" + room; }

rapidjson::Document Body(const std::string& answer) {
  rapidjson::Document d;
  size_t space = answer.find(' ');
  d.Parse(space == std::string::npos ? "" : answer.c_str() + space + 1);
  return d;
}

int Status(const std::string& answer) { return std::atoi(answer.c_str()); }

std::string Unique(const std::string& word) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::atomic<int> counter{0};
  return word + "-" + std::to_string(random() % 1000000000) + "-" + std::to_string(++counter);
}

// The room's participant with `id` in the host's list: its availability, or "" when absent.
std::string Availability(ChatHost& host, const std::string& room, int id) {
  rapidjson::Document d = Body(host.Get(Path(room) + "/participants"));
  if (!d.IsArray()) return "";
  for (const auto& p : d.GetArray()) {
    if (p["id"].GetUint64() == static_cast<uint64_t>(id)) return p["availability"].GetString();
  }
  return "";
}

std::string NameOf(ChatHost& host, const std::string& room, int id) {
  rapidjson::Document d = Body(host.Get(Path(room) + "/participants"));
  if (!d.IsArray()) return "";
  for (const auto& p : d.GetArray()) {
    if (p["id"].GetUint64() == static_cast<uint64_t>(id)) return p["name"].GetString();
  }
  return "";
}

// How many messages of the room in the host's list have `type`, `body` and come from `from`
// (any sender when 0).
int Count(ChatHost& host, const std::string& room, const std::string& type, const std::string& body,
          int from = 0) {
  rapidjson::Document d = Body(host.Get(Path(room) + "/messages"));
  if (!d.IsArray()) return -1;
  int count = 0;
  for (const auto& m : d.GetArray()) {
    count += m["type"].GetString() == type && m["body"].GetString() == body &&
             (from == 0 || m["fromId"].GetUint64() == static_cast<uint64_t>(from));
  }
  return count;
}

class RoomsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(service_.Run("start"));
    // Friends (and with them invitations) are our service's.
    const bool friends = service_.RunsServiceModules();
    if (friends)
      for (int id : {kA, kB, kC}) ASSERT_TRUE(service_.Run("reset-social " + Id(id)));
    // The three log in at once: on a standard server each waits for the answers our service
    // alone gives (friends, recent conversations) until the plugin stops waiting.
    a_ = Started(kA);
    b_ = Started(kB);
    c_ = Started(kC);
    for (ChatHost* host : {a_.get(), b_.get(), c_.get()})
      ASSERT_TRUE(host->WaitLoaded()) << host->Get("/arx-chat/v1/session") << host->log();
    if (!friends) return;
    Befriend(*a_, *b_);
    Befriend(*a_, *c_);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (ChatHost* host : {a_.get(), b_.get(), c_.get()})
        if (host) std::cerr << "--- host of " << host->account() << "\n" << host->log();
    }
  }

  std::unique_ptr<ChatHost> Started(int account) {
    auto host = std::make_unique<ChatHost>(service_, account);
    std::string error;
    EXPECT_TRUE(host->Start(&error)) << error;
    host->LogIn();
    return host;
  }

  // The player's nickname in rooms: the display name, or on a server without display names
  // the account's name.
  static std::string Nick(const ChatHost& host) {
    return host.display_name().empty() ? "sum" + Id(host.account()) : host.display_name();
  }

  static void Befriend(ChatHost& from, ChatHost& to) {
    std::string to_id = Id(to.account());
    std::string from_id = Id(from.account());
    ASSERT_EQ(from.Post("/arx-chat/v1/friend-requests", R"({"name":")" + to.display_name() + "\"}"),
              "200 {}");
    ASSERT_TRUE(Eventually([&] {
      return to.Get("/arx-chat/v1/friend-requests").find(R"("id":)" + from_id) != std::string::npos;
    }));
    ASSERT_EQ(to.Put("/arx-chat/v1/friend-requests/" + from_id, "{}").substr(0, 3), "200");
    ASSERT_TRUE(Eventually([&] {
      return from.Get("/arx-chat/v1/friends/" + to_id).rfind("200", 0) == 0 &&
             to.Get("/arx-chat/v1/friends/" + from_id).rfind("200", 0) == 0;
    }));
  }

  static std::string Create(ChatHost& host, const std::string& room, const std::string& type,
                            const std::string& password = "") {
    return host.Post("/arx-chat/v1/conversations", R"({"id":")" + room + R"(","type":")" + type +
                                                       R"(","name":"Night raid","password":")" +
                                                       password + "\"}");
  }

  // Everybody in `hosts` sees everybody in `hosts` in the room.
  static bool AllSeeEachOther(const std::string& room, std::initializer_list<ChatHost*> hosts) {
    return Eventually([&] {
      for (ChatHost* viewer : hosts)
        for (ChatHost* seen : hosts)
          if (Availability(*viewer, room, seen->account()).empty()) return false;
      return true;
    });
  }

  static std::string Say(ChatHost& host, const std::string& room, const std::string& text) {
    return host.Post(Path(room) + "/messages", R"({"type":"chat","body":")" + text + "\"}");
  }

  static DevService service_;
  std::unique_ptr<ChatHost> a_, b_, c_;
};

DevService RoomsHttpTest::service_;

TEST_F(RoomsHttpTest, PrivateRoomInvitationsParticipantsNoticesAndMessages) {
  std::string room = Unique("raid");
  std::string created = Create(*a_, room, "private");
  ASSERT_EQ(Status(created), 200) << created;
  if (service_.RunsServiceModules()) {
    ASSERT_EQ(a_->Post(Path(room) + "/participants", R"({"id":)" + Id(kB) + "}"), "200 {}");
    ASSERT_EQ(a_->Post(Path(room) + "/participants", R"({"id":)" + Id(kC) + "}"), "200 {}");
    // The invited join on their own; the conversation carries the invitation's metadata.
    ASSERT_TRUE(AllSeeEachOther(room, {a_.get(), b_.get(), c_.get()}));
    rapidjson::Document invited = Body(b_->Get(Path(room)));
    ASSERT_TRUE(invited.IsObject());
    EXPECT_STREQ(invited["name"].GetString(), "Night raid");
    EXPECT_STREQ(invited["type"].GetString(), "private");
    EXPECT_STREQ(invited["inviterId"].GetString(), Id(kA).c_str());
  } else {
    // A standard server's invitations are not in the client's form: the others join.
    ASSERT_EQ(Status(Create(*b_, room, "private")), 200);
    ASSERT_EQ(Status(Create(*c_, room, "private")), 200);
    ASSERT_TRUE(AllSeeEachOther(room, {a_.get(), b_.get(), c_.get()}));
  }
  // Participants carry presence and game data; names are the players' nicknames.
  EXPECT_EQ(Availability(*a_, room, kB), "chat");
  EXPECT_EQ(NameOf(*a_, room, kB), Nick(*b_));
  rapidjson::Document list = Body(c_->Get(Path(room) + "/participants"));
  ASSERT_TRUE(list.IsArray());
  for (const auto& p : list.GetArray()) {
    ASSERT_TRUE(p.HasMember("arx") && p["arx"].IsObject());
    EXPECT_TRUE(p["arx"].HasMember("profileIcon")) << p["id"].GetUint64();
  }
  EXPECT_TRUE(a_->WaitForEventMatching("\"uri\":\"" + Path(room) + "/participants/" + Id(kC) +
                                       "\",\"eventType\":\"Create\""));
  EXPECT_TRUE(Eventually([&] {
    return Count(*a_, room, "system", "joined_room", kB) == 1 &&
           Count(*a_, room, "system", "joined_room", kC) == 1;
  }));

  // One message reaches the other two once, and the sender keeps one copy despite the echo.
  std::string text = Unique("hello");
  ASSERT_EQ(Status(Say(*b_, room, text)), 200);
  ASSERT_TRUE(Eventually([&] {
    return Count(*a_, room, "groupchat", text, kB) == 1 &&
           Count(*c_, room, "groupchat", text, kB) == 1;
  }));
  // The room keeps order: once C's reply is with B, B's echo has come back too.
  std::string reply = Unique("reply");
  ASSERT_EQ(Status(Say(*c_, room, reply)), 200);
  ASSERT_TRUE(Eventually([&] { return Count(*b_, room, "groupchat", reply, kC) == 1; }));
  EXPECT_EQ(Count(*b_, room, "chat", text, kB), 1);
  EXPECT_EQ(Count(*b_, room, "groupchat", text), 0);
  EXPECT_EQ(Count(*a_, room, "groupchat", text), 1);
}

TEST_F(RoomsHttpTest, PasswordRoomsTurnAWrongPasswordAwayAndLetTheRightOneIn) {
  std::string room = Unique("vault");
  ASSERT_EQ(Status(Create(*a_, room, "private", "sesame")), 200);
  std::string refused = Create(*b_, room, "private", "guess");
  if (service_.RunsServiceModules()) {
    EXPECT_EQ(Status(refused), 401) << refused;
    EXPECT_NE(refused.find("password_required"), std::string::npos) << refused;
  } else {
    // A standard room refuses with the condition alone; the numeric codes are our service's.
    EXPECT_GE(Status(refused), 400) << refused;
    EXPECT_NE(refused.find("not-authorized"), std::string::npos) << refused;
  }
  EXPECT_EQ(Status(b_->Get(Path(room))), 404);
  std::string joined = Create(*b_, room, "private", "sesame");
  EXPECT_EQ(Status(joined), 200) << joined;
  EXPECT_TRUE(AllSeeEachOther(room, {a_.get(), b_.get()}));
}

TEST_F(RoomsHttpTest, LeavingAndBeingKicked) {
  std::string room = Unique("hall");
  ASSERT_EQ(Status(Create(*a_, room, "private")), 200);
  ASSERT_EQ(Status(Create(*b_, room, "private")), 200);
  ASSERT_EQ(Status(Create(*c_, room, "private")), 200);
  ASSERT_TRUE(AllSeeEachOther(room, {a_.get(), b_.get(), c_.get()}));

  ASSERT_EQ(b_->Delete(Path(room)), "200 {}");
  EXPECT_EQ(Status(b_->Get(Path(room))), 404);
  EXPECT_TRUE(Eventually([&] {
    return Count(*a_, room, "system", "left_room", kB) == 1 &&
           Count(*c_, room, "system", "left_room", kB) == 1;
  }));
  EXPECT_EQ(Availability(*a_, room, kB), "");

  // A, who made the room, kicks C from another device.
  std::string nick = NameOf(*a_, room, kC);
  ASSERT_FALSE(nick.empty());
  auto moderator = std::make_unique<XmppConnection>();
  auto settings = XmppConnection::Settings(service_, static_cast<size_t>(kA - 1001));
  settings.resource = "moderator";
  moderator->Start(settings);
  ASSERT_TRUE(moderator->WaitForState(arx::xmpp::EngineState::Open));
  std::string address = room + "@group.arx.test";
  auto send = [&](const std::string& stanza) {
    moderator->RunOnThread([&] {
      auto element = arx::xmpp::XmlElement::ParseElement(stanza);
      ASSERT_TRUE(element) << stanza;
      moderator->pump()->Client()->SendStanza(*element);
    });
  };
  send("<presence to='" + address + "/Mod'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  ASSERT_TRUE(Eventually([&] {
    return moderator->RawInput().find("code=\"110\"") != std::string::npos ||
           moderator->RawInput().find("code='110'") != std::string::npos;
  }));
  send("<iq type='set' id='kick1' to='" + address +
       "'><query xmlns='http://jabber.org/protocol/muc#admin'><item nick='" + nick +
       "' role='none'/></query></iq>");
  ASSERT_TRUE(Eventually([&] {
    return c_->Get("/arx-chat/v1/errors").find("user_kicked") != std::string::npos;
  })) << c_->Get("/arx-chat/v1/errors");
  EXPECT_TRUE(Eventually([&] { return Count(*a_, room, "system", "left_room", kC) == 1; }));
}

// A standard server's room made by a join hides real addresses until its owner configures it;
// players who join in that window know each other by nickname alone, and the server does not
// send their presences again once the room shows addresses. After a restart this is the usual
// case: the first player back makes the room anew while the other rejoins.
TEST_F(RoomsHttpTest, PlayersWhoJoinBeforeTheRoomShowsAddressesMeetOnceItDoes) {
  std::string room = Unique("dawn");
  std::string address = room + "@group.arx.test";
  // An owner of its own, which configures the room only once both players are in.
  auto owner = std::make_unique<XmppConnection>();
  auto settings = XmppConnection::Settings(service_, static_cast<size_t>(kC - 1001));
  settings.resource = "owner";
  owner->Start(settings);
  ASSERT_TRUE(owner->WaitForState(arx::xmpp::EngineState::Open));
  auto send = [&](const std::string& stanza) {
    owner->RunOnThread([&] {
      auto element = arx::xmpp::XmlElement::ParseElement(stanza);
      ASSERT_TRUE(element) << stanza;
      owner->pump()->Client()->SendStanza(*element);
    });
  };
  send("<presence to='" + address +
       "/Owner'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  ASSERT_TRUE(Eventually([&] {
    return owner->RawInput().find("code=\"110\"") != std::string::npos ||
           owner->RawInput().find("code='110'") != std::string::npos;
  }));
  ASSERT_EQ(Status(Create(*a_, room, "private")), 200);
  ASSERT_EQ(Status(Create(*b_, room, "private")), 200);
  // The window: a standard room shows A the others without their addresses.
  if (!service_.RunsServiceModules())
    ASSERT_TRUE(Eventually([&] { return !Availability(*a_, room, 0).empty(); }))
        << a_->Get(Path(room) + "/participants") << b_->Get(Path(room) + "/participants");
  send("<iq type='set' id='config1' to='" + address +
       "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
       "type='submit'><field var='FORM_TYPE' type='hidden'><value>"
       "http://jabber.org/protocol/muc#roomconfig</value></field><field "
       "var='muc#roomconfig_whois'><value>anyone</value></field></x></query></iq>");
  // The owner speaks up again once the room shows addresses, as the players' clients do.
  ASSERT_TRUE(Eventually([&] { return owner->RawInput().find("config1") != std::string::npos; }));
  send("<presence to='" + address + "/Owner'/>");
  ASSERT_TRUE(AllSeeEachOther(room, {a_.get(), b_.get()}));
  std::string text = Unique("hello");
  ASSERT_EQ(Status(Say(*b_, room, text)), 200);
  EXPECT_TRUE(Eventually([&] { return Count(*a_, room, "groupchat", text, kB) == 1; }));
  // Nobody is left known by nickname alone.
  EXPECT_TRUE(Availability(*a_, room, 0).empty());
  EXPECT_TRUE(Availability(*b_, room, 0).empty());
}

TEST_F(RoomsHttpTest, RoomsAreJoinedAgainAfterTheServiceRestarts) {
  std::string room = Unique("again");
  ASSERT_EQ(Status(Create(*a_, room, "private")), 200);
  ASSERT_EQ(Status(Create(*b_, room, "private")), 200);
  ASSERT_TRUE(AllSeeEachOther(room, {a_.get(), b_.get()}));
  a_->Mark();
  ASSERT_TRUE(service_.Run("kill"));
  ASSERT_TRUE(a_->WaitForEvent(R"("sessionState":"disconnected")"));
  ASSERT_TRUE(service_.Run("start"));
  ASSERT_TRUE(a_->WaitLoaded(60s));
  ASSERT_TRUE(b_->WaitLoaded(60s));
  // Both are back in the room: each sees the other's presence again.
  ASSERT_TRUE(
      a_->WaitForEventMatching("\"uri\":\"" + Path(room) + "/participants/" + Id(kB) + "\"", 60s));
  std::string text = Unique("back");
  ASSERT_TRUE(Eventually([&] {
    if (Count(*a_, room, "groupchat", text, kB) >= 1) return true;
    // Until B's join has gone through, B says it again.
    Say(*b_, room, text);
    return false;
  }));
}

TEST_F(RoomsHttpTest, PostGameRoomsFillSilentlyAndGameStartLeavesLobbyRooms) {
  std::string after = Unique("after");
  ASSERT_EQ(Status(Create(*a_, after, "postGame")), 200);
  a_->Mark();
  ASSERT_EQ(Status(Create(*b_, after, "postGame")), 200);
  ASSERT_TRUE(Eventually([&] { return !Availability(*a_, after, kB).empty(); }));
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->EventsSinceMark().find(Path(after) + "/participants/" + Id(kB)), std::string::npos);
  EXPECT_EQ(Count(*a_, after, "system", "joined_room"), 0);

  std::string champ = Unique("champ");
  std::string custom = Unique("custom");
  std::string club = Unique("club");
  ASSERT_EQ(Status(Create(*a_, champ, "championSelect")), 200);
  ASSERT_EQ(Status(Create(*a_, custom, "customGame")), 200);
  ASSERT_EQ(Status(Create(*a_, club, "club")), 200);
  ASSERT_LT(Status(a_->Put("/core/arx-gameflow/v1/session",
                           R"({"phase":"InProgress","map":{"id":11},"gameData":{"queue":)"
                           R"({"id":400,"type":"NORMAL"},"teamOne":[],"teamTwo":[],)"
                           R"("playerChampionSelections":[]}})")),
            300);
  for (const std::string& gone : {after, champ, custom}) {
    EXPECT_TRUE(Eventually([&] { return Status(a_->Get(Path(gone))) == 404; })) << gone;
    EXPECT_TRUE(
        a_->WaitForEventMatching("\"uri\":\"" + Path(gone) + "\",\"eventType\":\"Delete\""));
  }
  EXPECT_EQ(Status(a_->Get(Path(club))), 200);
  // B sees A leave the post-game room: the exit went to the service.
  EXPECT_TRUE(Eventually([&] { return Availability(*b_, after, kA).empty(); }));
}

// What only our service's archive does; skipped elsewhere before any player logs in.
class ClubRoomsHttpTest : public RoomsHttpTest {
 protected:
  void SetUp() override {
    if (!service_.RunsServiceModules())
      GTEST_SKIP() << "club history, acknowledgements and read marks are our service's archive";
    RoomsHttpTest::SetUp();
  }
};

TEST_F(ClubRoomsHttpTest, HistoryAcknowledgementsAndReadMarks) {
  std::string club = Unique("club");
  ASSERT_EQ(Status(Create(*b_, club, "club")), 200);
  ASSERT_EQ(Status(Create(*c_, club, "club")), 200);
  std::string prefix = Unique("old");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Status(Say(*b_, club, prefix + "-" + Id(i))), 200);
  // The room has relayed (and logged) all of them once C has the last.
  ASSERT_TRUE(Eventually([&] { return Count(*c_, club, "groupchat", prefix + "-99") == 1; }));
  // A joins later and gets the hundred from the room's archive, as history.
  ASSERT_EQ(Status(Create(*a_, club, "club")), 200);
  auto historical = [&] {
    rapidjson::Document d = Body(a_->Get(Path(club) + "/messages"));
    int count = 0;
    if (!d.IsArray()) return -1;
    for (const auto& m : d.GetArray()) {
      count +=
          std::string(m["body"].GetString()).rfind(prefix, 0) == 0 && m["isHistorical"].GetBool();
    }
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return historical() == 100; }))
      << historical() << a_->Get(Path(club) + "/messages").substr(0, 1500);

  // A new message is unread until A's phone reads it: the room's read mark reaches A.
  std::string fresh = Unique("fresh");
  ASSERT_EQ(Status(Say(*b_, club, fresh)), 200);
  std::string stamp;
  ASSERT_TRUE(Eventually([&] {
    rapidjson::Document d = Body(a_->Get(Path(club) + "/messages"));
    if (!d.IsArray()) return false;
    for (const auto& m : d.GetArray())
      if (m["body"].GetString() == fresh) stamp = m["timestamp"].GetString();
    return !stamp.empty();
  }));
  ASSERT_TRUE(
      Eventually([&] { return Body(a_->Get(Path(club)))["unreadMessageCount"].GetUint64() >= 1; }));
  auto phone = std::make_unique<XmppConnection>();
  auto settings = XmppConnection::Settings(service_, static_cast<size_t>(kA - 1001));
  settings.resource = "phone";
  phone->Start(settings);
  ASSERT_TRUE(phone->WaitForState(arx::xmpp::EngineState::Open));
  std::string server_time = stamp.substr(0, 10) + " " + stamp.substr(11, 12);
  phone->RunOnThread([&] {
    auto ack = arx::xmpp::XmlElement::ParseElement(
        "<iq type='set' id='ack1' to='" + club +
        "@club.arx.test'><query xmlns='jabber:iq:orvolabs:archive:read'><acknowledge read='" +
        server_time + "'/></query></iq>");
    phone->pump()->Client()->SendStanza(*ack);
  });
  ASSERT_TRUE(
      Eventually([&] { return Body(a_->Get(Path(club)))["unreadMessageCount"].GetUint64() == 0; }));

  // A reads on: leaving the room acknowledges what A read, which the phone is told of.
  ASSERT_EQ(Status(a_->Put("/arx-chat/v1/conversations/active", R"({"id":")" + club + "\"}")), 200);
  std::string later = Unique("later");
  ASSERT_EQ(Status(Say(*b_, club, later)), 200);
  ASSERT_TRUE(Eventually([&] { return Count(*a_, club, "groupchat", later) == 1; }));
  ASSERT_EQ(a_->Delete(Path(club)), "200 {}");
  // The phone's own acknowledgement is not pushed back to it: a read mark there is A's.
  EXPECT_TRUE(Eventually([&] {
    std::string input = phone->RawInput();
    size_t mark = input.find("read_mark_");
    return mark != std::string::npos && input.find("groupchat", mark) != std::string::npos;
  })) << phone->RawInput();
}

}  // namespace
