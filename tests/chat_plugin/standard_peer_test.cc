// A player on a standard client beside a player on the plugin: the plugin in a development
// host as player A, Debian's python3-slixmpp as player B, friends on the development chat
// service. Run against our Prosody and against ejabberd.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "runtime/time_text.h"
#include "service_stores.h"
#include "third_party_peer.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::PlayerAddress;
using arx::testing::ThirdPartyPeer;
using arx::xmpp::testing::DevService;

constexpr int kA = 1019;
constexpr int kB = 1020;

std::string Conversation(int account) {
  return "/arx-chat/v1/conversations/" + std::to_string(account);
}

// The bodies of the host's list of the conversation with `peer`, in its order.
std::vector<std::string> Bodies(ChatHost& host, int peer) {
  std::vector<std::string> bodies;
  std::string answer = host.Get(Conversation(peer) + "/messages");
  rapidjson::Document d;
  size_t space = answer.find(' ');
  d.Parse(space == std::string::npos ? "" : answer.c_str() + space + 1);
  if (!d.IsArray()) return bodies;
  for (const auto& m : d.GetArray()) bodies.push_back(m["body"].GetString());
  return bodies;
}

bool Holds(const std::vector<std::string>& bodies, const std::string& body) {
  return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
}

class StandardPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
    a_ = arx::testing::OnlineChatHost(service_, kA, &error);
    ASSERT_TRUE(a_) << error;
    b_ = std::make_unique<ThirdPartyPeer>(service_, kB);
    ASSERT_TRUE(b_->Start(&error)) << error;
    ASSERT_TRUE(arx::testing::BefriendPeer(*a_, *b_, &error)) << error;
    a_->Post("/arx-chat/v1/conversations",
             R"({"id":")" + std::to_string(kB) + R"(","type":"chat"})");
  }
  static void TearDownTestSuite() {
    b_.reset();
    a_.reset();
  }
  void SetUp() override {
    if (!a_ || !b_) GTEST_SKIP() << "the suite did not set up";
    a_->Mark();
    b_->Mark();
  }

  static DevService service_;
  static std::unique_ptr<ChatHost> a_;
  static std::unique_ptr<ThirdPartyPeer> b_;
};

DevService StandardPeerTest::service_;
std::unique_ptr<ChatHost> StandardPeerTest::a_;
std::unique_ptr<ThirdPartyPeer> StandardPeerTest::b_;

// What a standard client writes reaches the player as written: markup, entities, non-ASCII
// letters, characters beyond the first plane and inner whitespace.
TEST_F(StandardPeerTest, StandardClientsTextReachesThePlayerExactly) {
  const std::string text = "<b>bold</b> & \"quoted\" 'x' – ü ß 日本 gg 🎮 wp 😀  two  spaces";
  ASSERT_TRUE(b_->SendMessage(PlayerAddress(service_, kA), text).ok());
  EXPECT_TRUE(Eventually([&] { return Holds(Bodies(*a_, kB), text); }))
      << a_->Get(Conversation(kB) + "/messages");
}

// What the player writes reaches a standard client as written, emoji included.
TEST_F(StandardPeerTest, PlayersTextReachesAStandardClientExactly) {
  const std::string text = R"(<i>it</i> & \"so\" – ü ß 日本 gg 🎮 wp 😀)";
  const std::string sent = R"(<i>it</i> & "so" – ü ß 日本 gg 🎮 wp 😀)";
  std::string answer =
      a_->Post(Conversation(kB) + "/messages", R"({"type":"chat","body":")" + text + R"("})");
  ASSERT_EQ(answer.rfind("200", 0), 0u) << answer;
  ThirdPartyPeer::Event got;
  ASSERT_TRUE(b_->WaitForMessage(PlayerAddress(service_, kA) + "/", sent, &got)) << b_->log();
  EXPECT_EQ(got["type"], "chat");
  // The player's own copy keeps it too.
  EXPECT_TRUE(Holds(Bodies(*a_, kB), sent)) << a_->Get(Conversation(kB) + "/messages");
}

// A standard client's presence at the player: online, away and busy, each with its status
// text, the most available of its clients speaking for it.
TEST_F(StandardPeerTest, StandardClientsPresenceShowsWithItsStatusText) {
  if (service_.RunsServiceModules())
    GTEST_SKIP() << "on our service friends show the presence of the game's own clients";
  const std::string friend_path = "/arx-chat/v1/friends/" + std::to_string(kB);
  struct Step {
    const char* show;
    const char* status;
    const char* availability;
  } steps[] = {
      {"", "Back in 5 – ü 🎮", "chat"},
      {"away", "Back in 5 – ü", "away"},
      {"dnd", "in a match", "dnd"},
      {"xa", "gone for the night", "away"},
      {"chat", "", "chat"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.availability + std::string(" ") + step.show);
    ASSERT_TRUE(b_->Call("presence", {{"show", step.show}, {"status", step.status}}).ok());
    rapidjson::Document seen;
    EXPECT_TRUE(Eventually([&] {
      seen.Parse(a_->Get(friend_path).substr(4).c_str());
      return seen.IsObject() &&
             seen["availability"].GetString() == std::string(step.availability) &&
             seen.HasMember("statusMessage") &&
             seen["statusMessage"].GetString() == std::string(step.status);
    })) << a_->Get(friend_path);
  }
  // The change reached the event stream too.
  EXPECT_TRUE(a_->WaitForEventMatching(R"("uri":")" + friend_path + R"(","eventType":"Update")"))
      << a_->EventsSinceMark();
}

// The player's presence at a standard client: a valid show, the status message as text with the
// game data in an element of our own beside it, and appearing offline as unavailable.
TEST_F(StandardPeerTest, PlayersPresenceShowsAtAStandardClient) {
  if (service_.RunsServiceModules())
    GTEST_SKIP() << "on our service the player's presence is the game clients' form";
  const std::string from = PlayerAddress(service_, kA) + "/";
  auto seen = [&](const std::string& type, const std::string& show, const std::string& status) {
    ThirdPartyPeer::Event got;
    bool arrived = b_->WaitFor(
        [&](const ThirdPartyPeer::Event& e) {
          return e.kind == "presence" && e["from"].rfind(from, 0) == 0 && e["type"] == type &&
                 e["show"] == show && e["status"] == status;
        },
        std::chrono::seconds(20), &got);
    return arrived ? got : ThirdPartyPeer::Event{};
  };
  std::string put =
      a_->Put("/arx-chat/v1/me", R"({"availability":"away","statusMessage":"Out & about 🎮"})");
  ASSERT_EQ(put.rfind("200", 0), 0u) << put;
  ThirdPartyPeer::Event away = seen("", "away", "Out & about 🎮");
  ASSERT_EQ(away.kind, "presence") << b_->log();
  EXPECT_NE(away["xml"].find("urn:arx:game:0"), std::string::npos) << away["xml"];
  EXPECT_EQ(away["xml"].find("&lt;body"), std::string::npos) << away["xml"];

  b_->Mark();
  put = a_->Put("/arx-chat/v1/me", R"({"availability":"offline"})");
  ASSERT_EQ(put.rfind("200", 0), 0u) << put;
  EXPECT_EQ(seen("unavailable", "", "").kind, "presence") << b_->log();

  b_->Mark();
  put = a_->Put("/arx-chat/v1/me", R"({"availability":"chat"})");
  ASSERT_EQ(put.rfind("200", 0), 0u) << put;
  EXPECT_EQ(seen("", "", "Out & about 🎮").kind, "presence") << b_->log();
  // Nothing of it was refused.
  EXPECT_EQ(a_->Get("/arx-chat/v1/errors").find("bad-request"), std::string::npos)
      << a_->Get("/arx-chat/v1/errors");
}

// Requests to the player's client are answered: pings, service discovery, and anything else
// with an error that says the client offers no such service.
TEST_F(StandardPeerTest, PingsAndServiceDiscoveryAreAnswered) {
  const std::string to = PlayerAddress(service_, kA) + "/QS";
  ThirdPartyPeer::Event ping = b_->Call("ping", {{"to", to}});
  EXPECT_EQ(ping["type"], "result") << ping.json;
  ThirdPartyPeer::Event disco = b_->Call("disco", {{"to", to}});
  EXPECT_EQ(disco["type"], "result") << disco.json;
  EXPECT_NE(disco["xml"].find("category=\"client\""), std::string::npos) << disco["xml"];
  EXPECT_NE(disco["xml"].find("urn:xmpp:ping"), std::string::npos) << disco["xml"];
  ThirdPartyPeer::Event version = b_->Call("version", {{"to", to}});
  EXPECT_EQ(version["type"], "error") << version.json;
  EXPECT_NE(version["xml"].find("service-unavailable"), std::string::npos) << version["xml"];
}

// A player who closes the client ends the stream as RFC 6120 asks, waiting for the server's end:
// the server ends the session at once instead of keeping it for a resume, and friends see the
// player go offline now, not once the resume window has passed.
TEST_F(StandardPeerTest, PlayerWhoQuitsIsOfflineAtOnce) {
  b_->Mark();
  a_->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(b_->WaitFor(
      [&](const ThirdPartyPeer::Event& e) {
        return e.kind == "presence" && e["type"] == "unavailable" &&
               e["from"].rfind(PlayerAddress(service_, kA) + "/", 0) == 0;
      },
      std::chrono::seconds(service_.resume_window_s) / 2))
      << b_->log();
  std::cout << "offline at the friend after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - stopped)
                   .count()
            << " ms (resume window " << service_.resume_window_s << " s)\n";
  std::string error;
  ASSERT_TRUE(a_->Start(&error)) << error;
  a_->LogIn();
  ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
}

// A standard server keeps what reaches a player who is offline and delivers it at the next
// login, marked with the time it took it: the messages show their send time, in order.
TEST_F(StandardPeerTest, OfflineMessagesKeepTheirSendTime) {
  if (service_.RunsServiceModules())
    GTEST_SKIP() << "our service keeps no offline storage: its archive stands in";
  b_->Mark();
  a_->Stop();
  // Sent before the server has ended the player's session, a message would go to it.
  ASSERT_TRUE(b_->WaitFor([&](const ThirdPartyPeer::Event& e) {
    return e.kind == "presence" && e["type"] == "unavailable" &&
           e["from"].rfind(PlayerAddress(service_, kA) + "/", 0) == 0;
  })) << b_->log();
  const std::string first = "while you were away 1 " + std::to_string(std::time(nullptr));
  const std::string second = "while you were away 2 " + std::to_string(std::time(nullptr));
  ASSERT_TRUE(b_->SendMessage(PlayerAddress(service_, kA), first).ok());
  ASSERT_TRUE(b_->SendMessage(PlayerAddress(service_, kA), second).ok());
  // The server has taken both once it answers what came after them.
  ASSERT_EQ(b_->Call("ping", {{"to", service_.domain}})["type"], "result");
  const std::string before_login =
      arx::runtime::TimeText::FromUnixMillis(arx::runtime::TimeText::NowUnixMillis());
  std::string error;
  ASSERT_TRUE(a_->Start(&error)) << error;
  a_->LogIn();
  ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
  std::vector<std::pair<std::string, std::string>> delivered;  // body, timestamp
  EXPECT_TRUE(Eventually([&] {
    delivered.clear();
    rapidjson::Document d;
    std::string answer = a_->Get(Conversation(kB) + "/messages");
    d.Parse(answer.c_str() + std::min(answer.size(), size_t{4}));
    if (!d.IsArray()) return false;
    for (const auto& m : d.GetArray()) {
      std::string body = m["body"].GetString();
      if (body == first || body == second) delivered.emplace_back(body, m["timestamp"].GetString());
    }
    return delivered.size() == 2;
  })) << a_->Get(Conversation(kB) + "/messages")
      << "\n"
      << a_->log();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].first, first);
  EXPECT_EQ(delivered[1].first, second);
  for (const auto& [body, timestamp] : delivered) {
    SCOPED_TRACE(body);
    EXPECT_LE(timestamp, before_login);
    EXPECT_EQ(timestamp.size(), before_login.size()) << timestamp;
  }
}

// What the server refuses of the player's messages shows in the errors, naming the conversation:
// here the friend's client has a privacy list that refuses the player's messages.
TEST_F(StandardPeerTest, RefusedMessageShowsInTheErrors) {
  if (service_.RunsServiceModules())
    GTEST_SKIP() << "our service's privacy list is the game clients' own";
  const std::string list =
      "<iq type='set' xmlns='jabber:client'><query xmlns='jabber:iq:privacy'>"
      "<list name='no-player'><item type='jid' value='" +
      PlayerAddress(service_, kA) +
      "' action='deny' order='1'><message/></item><item action='allow' order='2'/></list>"
      "</query></iq>";
  ASSERT_EQ(b_->SendIq(list)["type"], "result") << b_->log();
  ASSERT_EQ(b_->SendIq("<iq type='set' xmlns='jabber:client'><query xmlns='jabber:iq:privacy'>"
                       "<active name='no-player'/></query></iq>")["type"],
            "result");
  std::string answer =
      a_->Post(Conversation(kB) + "/messages", R"({"type":"chat","body":"can you read this?"})");
  EXPECT_EQ(answer.rfind("200", 0), 0u) << answer;
  EXPECT_TRUE(a_->WaitForEventMatching(
      R"("uri":"/arx-chat/v1/errors/[0-9]+","eventType":"Create".*"from":")" + std::to_string(kB) +
      "\""))
      << a_->EventsSinceMark();
  b_->SendIq(
      "<iq type='set' xmlns='jabber:client'><query xmlns='jabber:iq:privacy'>"
      "<active/></query></iq>");
  b_->SendIq(
      "<iq type='set' xmlns='jabber:client'><query xmlns='jabber:iq:privacy'>"
      "<list name='no-player'/></query></iq>");
}

}  // namespace
