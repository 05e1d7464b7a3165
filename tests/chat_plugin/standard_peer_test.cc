// A player on a standard client beside a player on the plugin: the plugin in a development
// host as player A, Debian's python3-slixmpp as player B, friends on the development chat
// service. Run against our Prosody and against ejabberd.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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

// What the player writes reaches a standard client as written.
TEST_F(StandardPeerTest, PlayersTextReachesAStandardClientExactly) {
  const std::string text = R"(<i>it</i> & \"so\" – ü ß 日本)";
  const std::string sent = R"(<i>it</i> & "so" – ü ß 日本)";
  std::string answer =
      a_->Post(Conversation(kB) + "/messages", R"({"type":"chat","body":")" + text + R"("})");
  ASSERT_EQ(answer.rfind("200", 0), 0u) << answer;
  ThirdPartyPeer::Event got;
  ASSERT_TRUE(b_->WaitForMessage(PlayerAddress(service_, kA) + "/", sent, &got)) << b_->log();
  EXPECT_EQ(got["type"], "chat");
}

}  // namespace
