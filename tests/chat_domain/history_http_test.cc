// What came while a player was away, end to end: player A on the chat plugin in a development
// host, B on another or on a standard client nobody here wrote, friends on the development chat
// service; B writes while A's client is closed, and A finds every message once, in order, when
// it comes back. Run against our service (its own archive)
// and against the standard servers (ejabberd, a Prosody without our modules), where the
// plugin reads the server's message archive (XEP-0313) and offline storage hands the same
// messages over again.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "service_stores.h"
#include "third_party_peer.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::ThirdPartyPeer;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using namespace std::chrono_literals;

// Accounts of their own, so that no other test's friends meet these.
constexpr int kA = 1021;
constexpr int kB = 1022;
constexpr int kPeer = 1023;

std::string Id(int account) { return std::to_string(account); }
std::string Conversation(int account) { return "/arx-chat/v1/conversations/" + Id(account); }
int Status(const std::string& answer) { return std::atoi(answer.c_str()); }

// Texts no earlier run has left in the archive.
std::string Unique(const std::string& word) {
  static std::mt19937_64 random{std::random_device{}()};
  return word + "-" + std::to_string(random() % 1000000000);
}

// The bodies of the host's list of the conversation with `peer`, in the list's order.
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

// The bodies of `all` that start with `prefix`, in order.
std::vector<std::string> WithPrefix(const std::vector<std::string>& all,
                                    const std::string& prefix) {
  std::vector<std::string> some;
  for (const std::string& body : all)
    if (body.rfind(prefix, 0) == 0) some.push_back(body);
  return some;
}

// How many messages the log says the standard archive brought.
size_t ArchivedMessagesRead(const std::string& log) {
  static const std::regex kRead(
      R"(read (\d+) messages of the archive|caught up on (\d+) messages)");
  size_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kRead); it != std::sregex_iterator();
       ++it) {
    total += std::stoul((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return total;
}

class HistoryHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override {
    std::string error;
    a_ = arx::testing::OnlineChatHost(service_, kA, &error);
    ASSERT_TRUE(a_) << error;
  }

  void TearDown() override {
    if (HasFailure() && a_) std::cerr << "--- host of " << a_->account() << "\n" << a_->log();
  }

  // A closes the client, `send` writes 50 texts (the one given, numbered), A starts again on a
  // fresh plugin and reads the conversation with `peer`: every text once, in the order sent. On
  // a standard server they come from its archive, and offline storage delivers them a second
  // time, which changes nothing.
  void ExpectFiftyReadAfterComingBack(int peer,
                                      const std::function<bool(const std::string&)>& send) {
    // On a standard server a client of A's that shows no presence (so the server still keeps
    // what comes for A in offline storage) counts A's archive with the peer: A comes back once
    // the server has archived all 50, however late it handles what the sender wrote.
    std::unique_ptr<XmppConnection> counter;
    int archived = 0;
    if (Standard()) {
      counter = std::make_unique<XmppConnection>();
      auto settings = XmppConnection::Settings(service_, static_cast<size_t>(kA - 1001));
      settings.resource = "archive";
      settings.enableCarbons = false;
      counter->Start(settings);
      ASSERT_TRUE(counter->WaitForState(arx::xmpp::EngineState::Open));
      archived = ArchivedWith(*counter, peer);
      ASSERT_GE(archived, 0) << counter->RawInput();
    }
    a_->Stop();
    const std::string run = Unique("away");
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
      sent.push_back(run + "-" + std::to_string(i));
      ASSERT_TRUE(send(sent.back())) << sent.back();
    }
    if (counter) {
      ASSERT_TRUE(Eventually([&] { return ArchivedWith(*counter, peer) >= archived + 50; }, 30s));
      counter.reset();
    }
    std::string error;
    ASSERT_TRUE(a_->Start(&error)) << error;
    a_->LogIn();
    ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
    std::vector<std::string> seen;
    Eventually([&] { return (seen = WithPrefix(Bodies(*a_, peer), run)).size() >= sent.size(); },
               30s);
    EXPECT_EQ(seen, sent);
    if (Standard()) {
      // Read from the server's archive, not only handed over by its offline storage.
      EXPECT_NE(a_->log().find("the server keeps a message archive"), std::string::npos);
      EXPECT_GE(ArchivedMessagesRead(a_->log()), sent.size());
    }
    // Nothing more arrives later from the other copies.
    ASSERT_TRUE(a_->Fence());
    EXPECT_EQ(WithPrefix(Bodies(*a_, peer), run), sent);
  }

  static bool Standard() { return !service_.RunsServiceModules(); }

  // How many messages with `peer` the archive of the account of `client` holds (XEP-0313, an
  // empty page with the count); -1 without an answer.
  static int ArchivedWith(XmppConnection& client, int peer) {
    static int queries = 0;
    const std::string id = "count-" + std::to_string(++queries);
    client.RunOnThread([&] {
      auto query = arx::xmpp::XmlElement::ParseElement(
          "<iq xmlns='jabber:client' type='set' id='" + id +
          "'><query xmlns='urn:xmpp:mam:2'><x "
          "xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'><value>"
          "urn:xmpp:mam:2</value></field><field var='with'><value>" +
          arx::testing::PlayerAddress(service_, peer) +
          "</value></field></x><set xmlns='http://jabber.org/protocol/rsm'><max>0</max></set>"
          "</query></iq>");
      (void)client.pump()->Client()->SendStanza(*query);
    });
    static const std::regex kCount(R"(<count>(\d+)</count>)");
    std::smatch count;
    std::string answer;
    bool answered = client.WaitForTraffic([&](const std::string& input, const std::string&) {
      size_t at = input.find(id);
      if (at == std::string::npos) return false;
      size_t end = input.find("</iq>", at);
      if (end == std::string::npos) end = input.find("/>", at);
      if (end == std::string::npos) return false;
      answer = input.substr(at, end - at);
      return true;
    });
    if (!answered || !std::regex_search(answer, count, kCount)) return -1;
    return std::stoi(count[1].str());
  }

  static DevService service_;
  std::unique_ptr<ChatHost> a_;
};

DevService HistoryHttpTest::service_;

// B on the plugin writes while A is away.
TEST_F(HistoryHttpTest, FiftyMessagesSentWhileAWasAwayAreReadOnceEachAndInOrder) {
  std::string error;
  std::unique_ptr<ChatHost> b = arx::testing::OnlineChatHost(service_, kB, &error);
  ASSERT_TRUE(b) << error;
  ASSERT_TRUE(arx::testing::Befriend(*a_, *b, &error)) << error;
  // B's plugin may hold the conversation already, from the archive of an earlier run.
  std::string created =
      b->Post("/arx-chat/v1/conversations", R"({"id":")" + Id(kA) + R"(","type":"chat"})");
  ASSERT_TRUE(Status(created) == 200 || Status(created) == 409) << created;
  ExpectFiftyReadAfterComingBack(kB, [&](const std::string& text) {
    return Status(b->Post(Conversation(kA) + "/messages",
                          R"({"type":"chat","body":")" + text + R"("})")) == 200;
  });
}

// B on a standard client nobody here wrote (python3-slixmpp) writes while A is away.
TEST_F(HistoryHttpTest, FiftyMessagesOfAStandardClientSentWhileAWasAwayAreReadOnceEachAndInOrder) {
  std::string error;
  ThirdPartyPeer peer(service_, kPeer);
  ASSERT_TRUE(peer.Start(&error)) << error;
  ASSERT_TRUE(arx::testing::BefriendPeer(*a_, peer, &error)) << error;
  ExpectFiftyReadAfterComingBack(kPeer, [&](const std::string& text) {
    return peer.SendMessage(arx::testing::PlayerAddress(service_, kA), text).ok();
  });
}

}  // namespace
