// Faults on the link of a player, end to end: two development hosts with the chat plugin,
// friends on the development chat service, player A reaching it through our fault relay with a
// keep-alive period of a second. The relay stalls, resets and refuses A's link; the service is
// restarted under it. Run against Prosody and ejabberd (stream management with resumption) and
// against a Prosody without stream management.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "fault_relay.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::FaultRelay;
using arx::xmpp::testing::DevService;
using namespace std::chrono_literals;

constexpr int kA = 1007;
constexpr int kB = 1008;
// A's keep-alive period: a stall must be noticed within two of them.
constexpr auto kKeepAlive = 1s;

std::string Id(int account) { return std::to_string(account); }
std::string Conversation(int account) { return "/arx-chat/v1/conversations/" + Id(account); }
int Status(const std::string& answer) { return std::atoi(answer.c_str()); }

// Texts no earlier run has left in the service's archive.
std::string Unique(const std::string& word) {
  static std::mt19937_64 random{std::random_device{}()};
  return word + "-" + std::to_string(random() % 1000000000);
}

// How often each body appears in the host's list of the conversation with `peer`.
std::map<std::string, int> Bodies(ChatHost& host, int peer) {
  std::map<std::string, int> copies;
  std::string answer = host.Get(Conversation(peer) + "/messages");
  rapidjson::Document d;
  size_t space = answer.find(' ');
  d.Parse(space == std::string::npos ? "" : answer.c_str() + space + 1);
  if (!d.IsArray()) return copies;
  for (const auto& m : d.GetArray()) ++copies[m["body"].GetString()];
  return copies;
}

class ChatLinkFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
    // The fixture started the service as this run wants it: a start from here would bring back
    // what a service started without stream management leaves out.
    relay_ = FaultRelay::Start(service_.tls_port, &error);
    ASSERT_TRUE(relay_) << error;
    a_ = std::make_unique<ChatHost>(
        service_, kA,
        R"("/arx-platform-config/v1/namespaces/VeySocial": {"ForceChatFilter": false, )"
        R"("QueueJobGraceSeconds": 5, "SilenceChatWhileInGame": false, )"
        R"("AggressiveScanning": false, "keepAliveInterval": )" +
            std::to_string(kKeepAlive.count()) + "},");
    a_->set_chat_port(relay_->port());
    b_ = std::make_unique<ChatHost>(service_, kB);
    for (ChatHost* host : {a_.get(), b_.get()}) {
      ASSERT_TRUE(host->Start(&error)) << error;
      host->LogIn();
    }
    for (ChatHost* host : {a_.get(), b_.get()}) ASSERT_TRUE(host->WaitLoaded()) << host->log();
    befriended_ = arx::testing::Befriend(*a_, *b_, &error);
    befriend_error_ = error;
    if (befriended_) {
      // Both conversations exist before the faults, so every message goes out at once.
      a_->Post("/arx-chat/v1/conversations", R"({"id":")" + Id(kB) + R"(","type":"chat"})");
      b_->Post("/arx-chat/v1/conversations", R"({"id":")" + Id(kA) + R"(","type":"chat"})");
    }
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    relay_.reset();
  }

  void SetUp() override {
    if (!a_ || !b_ || !relay_) GTEST_SKIP() << "the suite did not set up";
    relay_->RefuseNew(false);
    relay_->Resume();
    ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
    ASSERT_TRUE(b_->WaitLoaded()) << b_->log();
    a_->Mark();
    b_->Mark();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (ChatHost* host : {a_.get(), b_.get()})
        if (host) std::cerr << "--- host of " << host->account() << "\n" << host->log();
    }
  }

  // Posts `text` from `from` to `to`; the answer's status.
  static int Say(ChatHost& from, int to, const std::string& text) {
    return Status(
        from.Post(Conversation(to) + "/messages", R"({"type":"chat","body":")" + text + R"("})"));
  }

  // Waits until `host` holds each of `texts` from `peer`, then checks each is there once.
  static void ExpectOnce(ChatHost& host, int peer, const std::vector<std::string>& texts) {
    std::map<std::string, int> copies;
    Eventually(
        [&] {
          copies = Bodies(host, peer);
          for (const std::string& text : texts)
            if (copies[text] == 0) return false;
          return true;
        },
        30s);
    for (const std::string& text : texts) EXPECT_EQ(copies[text], 1) << text;
  }

  // A's link stalls: it neither delivers nor fails (a later connection goes through, as after a
  // change of network). Waits until A has given the link up; false when that took longer than
  // `limit`.
  static bool StallUntilNoticed(std::chrono::milliseconds limit) {
    size_t before = a_->LinksGivenUp();
    relay_->Stall();
    return WaitUntilGivenUp(before, limit);
  }
  static bool WaitUntilGivenUp(size_t before, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      if (a_->LinksGivenUp() > before) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The plugin takes messages only from friends.
  static bool Friends() {
    if (!befriended_) std::cerr << "the players are not friends here: " << befriend_error_ << "\n";
    return befriended_;
  }

  static bool Offers(bool stream_management) {
    return service_.stream_management == stream_management;
  }

  static DevService service_;
  static std::unique_ptr<FaultRelay> relay_;
  static std::unique_ptr<ChatHost> a_, b_;
  static bool befriended_;
  static std::string befriend_error_;
};

DevService ChatLinkFaultsTest::service_;
std::unique_ptr<FaultRelay> ChatLinkFaultsTest::relay_;
std::unique_ptr<ChatHost> ChatLinkFaultsTest::a_;
std::unique_ptr<ChatHost> ChatLinkFaultsTest::b_;
bool ChatLinkFaultsTest::befriended_ = false;
std::string ChatLinkFaultsTest::befriend_error_;

// A link that went deaf is noticed within two keep-alive periods (the relay notices the
// client's close a moment after the client, hence the half period beside them), and the session
// is resumed without a "disconnected" on A's event stream.
TEST_F(ChatLinkFaultsTest, StalledLinkIsNoticedWithinTwoPeriodsAndResumedWithoutADisconnect) {
  if (!Offers(true)) GTEST_SKIP() << "the service offers no stream management";
  ASSERT_TRUE(StallUntilNoticed(2 * kKeepAlive + kKeepAlive / 2)) << a_->log();
  EXPECT_TRUE(
      Eventually([] { return a_->log().find("chat session resumed") != std::string::npos; }, 30s))
      << a_->log();
  EXPECT_EQ(a_->EventsSinceMark().find(R"("sessionState":"disconnected")"), std::string::npos);
  EXPECT_NE(a_->Get("/arx-chat/v1/session").find(R"("loaded")"), std::string::npos);
}

// What both sides sent while A's link was stalled (before A noticed: kept unacknowledged; after:
// held for the resume) is at the other side once, and B never saw A go offline.
TEST_F(ChatLinkFaultsTest, MessagesOfAStallArriveOnceAndFriendsSeeNoOfflinePresence) {
  if (!Offers(true)) GTEST_SKIP() << "the service offers no stream management";
  if (!Friends()) GTEST_SKIP() << "the players are not friends";
  size_t given_up = a_->LinksGivenUp();
  relay_->Stall();
  std::vector<std::string> from_a, from_b;
  auto say_both = [&](const char* when) {
    from_a.push_back(Unique(std::string(when) + "-a"));
    from_b.push_back(Unique(std::string(when) + "-b"));
    EXPECT_EQ(Say(*a_, kB, from_a.back()), 200);
    EXPECT_EQ(Say(*b_, kA, from_b.back()), 200);
  };
  say_both("unnoticed");
  ASSERT_TRUE(WaitUntilGivenUp(given_up, 10s));
  say_both("noticed");
  ExpectOnce(*b_, kA, from_a);
  ExpectOnce(*a_, kB, from_b);
  EXPECT_EQ(a_->EventsSinceMark().find(R"("sessionState":"disconnected")"), std::string::npos);
  EXPECT_FALSE(
      std::regex_search(b_->EventsSinceMark(),
                        std::regex(R"(friends/)" + Id(kA) + R"([^}]*"availability":"offline")")))
      << b_->EventsSinceMark();
}

// The service restarted while A's link was stalled: the resume is refused, A logs in afresh and
// sends again what the old session had not delivered, under the same ids; B files each once.
TEST_F(ChatLinkFaultsTest, RefusedResumeLogsInAfreshWithNothingLostOrDoubled) {
  if (!Offers(true)) GTEST_SKIP() << "the service offers no stream management";
  if (!Friends()) GTEST_SKIP() << "the players are not friends";
  size_t given_up = a_->LinksGivenUp();
  relay_->Stall();
  std::vector<std::string> from_a;
  for (int i = 0; i < 3; ++i) {
    from_a.push_back(Unique("refused-a"));
    EXPECT_EQ(Say(*a_, kB, from_a.back()), 200);
  }
  // Restarted before A gives the link up: A tries to resume as soon as it does (later
  // connections go through the relay), and meets the new service, which refuses the resume, or
  // none yet, which ends the session as well.
  ASSERT_TRUE(service_.Run("restart"));
  ASSERT_TRUE(WaitUntilGivenUp(given_up, 10s));
  ASSERT_TRUE(b_->WaitForEvent(R"("sessionState":"loaded")", 30s)) << b_->log();
  EXPECT_TRUE(a_->WaitForEvent(R"("sessionState":"disconnected")", 30s));
  EXPECT_TRUE(a_->WaitLoaded());
  // The fresh session's recent conversations and blocked players (on a standard server the
  // answer that there is no list) count for its "loaded": no give-up waits for them.
  EXPECT_EQ(a_->LogCount("Did not receive timely recent convo data for plugin!"), 0u) << a_->log();
  EXPECT_EQ(a_->LogCount("Did not receive timely privacy data for plugin!"), 0u) << a_->log();
  ExpectOnce(*b_, kA, from_a);
}

// The service restarts while both players send: each side's resume is refused, both log in
// afresh, one before the other. What the first sends meanwhile reaches the other only through
// the history, which the late one catches up on; every message answered 200 is at the other
// side once.
TEST_F(ChatLinkFaultsTest, RestartWhileBothSendLosesAndDoublesNone) {
  if (!Offers(true)) GTEST_SKIP() << "the service offers no stream management";
  if (!Friends()) GTEST_SKIP() << "the players are not friends";
  const std::string run = Unique("restart");
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> sent_a, sent_b;
  auto send = [&](ChatHost& from, int to, const char* side, std::vector<std::string>* sent) {
    for (int i = 0; !stop; ++i) {
      std::string text = run + "-" + side + "-" + std::to_string(i);
      if (Say(from, to, text) == 200) {
        std::lock_guard<std::mutex> guard(mutex);
        sent->push_back(text);
      }
      // A message every 20 ms or so: the restart falls amid the traffic.
      std::this_thread::sleep_for(20ms);
    }
  };
  auto fewest_sent = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return std::min(sent_a.size(), sent_b.size());
  };
  std::thread a_sends([&] { send(*a_, kB, "a", &sent_a); });
  std::thread b_sends([&] { send(*b_, kA, "b", &sent_b); });
  auto sent_both = [&](size_t at_least) {
    return Eventually([&] { return fewest_sent() >= at_least; }, 30s);
  };
  bool flowing = sent_both(20);
  bool restarted = flowing && service_.Run("restart");
  // Both come back and send on before the count.
  bool back = restarted && a_->WaitForEvent(R"("sessionState":"disconnected")", 30s) &&
              a_->WaitLoaded() && b_->WaitLoaded();
  back = back && sent_both(fewest_sent() + 20);
  stop = true;
  a_sends.join();
  b_sends.join();
  ASSERT_TRUE(flowing && restarted && back);
  ExpectOnce(*b_, kA, sent_a);
  ExpectOnce(*a_, kB, sent_b);
}

// A reset in the middle of 500 messages each way: every message answered 200 arrives once; a
// message that could not be taken is answered with an error, never lost behind a 200.
TEST_F(ChatLinkFaultsTest, ResetAmidFiveHundredMessagesEachWayLosesAndDoublesNone) {
  if (!Offers(true)) GTEST_SKIP() << "without stream management a reset loses what was in flight";
  if (!Friends()) GTEST_SKIP() << "the players are not friends";
  const std::string run = Unique("burst");
  std::vector<std::string> sent_a, sent_b;
  auto send = [&run](ChatHost& from, int to, const char* side, std::vector<std::string>* sent) {
    for (int i = 0; i < 500; ++i) {
      std::string text = run + "-" + side + "-" + std::to_string(i);
      int status = Say(from, to, text);
      if (status == 200) {
        sent->push_back(text);
      } else {
        EXPECT_EQ(status, 500) << text;
      }
    }
  };
  std::thread b_sends([&] { send(*b_, kA, "b", &sent_b); });
  std::thread reset([&] {
    relay_->WaitFor([](const FaultRelay::Stats& s) { return s.bytes_to_service > 100000; }, 30s);
    relay_->Reset();
  });
  send(*a_, kB, "a", &sent_a);
  reset.join();
  b_sends.join();
  EXPECT_GE(relay_->stats().resets, 1u);
  ExpectOnce(*b_, kA, sent_a);
  ExpectOnce(*a_, kB, sent_b);
  EXPECT_EQ(a_->EventsSinceMark().find(R"("sessionState":"disconnected")"), std::string::npos);
}

// Without stream management the link is watched by pings: a stall is noticed within two
// keep-alive periods, and the plugin reconnects as it always has.
TEST_F(ChatLinkFaultsTest, WithoutStreamManagementPingsNoticeAStallAndThePluginReconnects) {
  if (!Offers(false)) GTEST_SKIP() << "the service offers stream management";
  ASSERT_TRUE(StallUntilNoticed(2 * kKeepAlive + kKeepAlive / 2)) << a_->log();
  EXPECT_TRUE(a_->WaitForEvent(R"("sessionState":"disconnected")", 10s));
  EXPECT_TRUE(a_->WaitForEvent(R"("sessionState":"loaded")", 30s)) << a_->log();
  if (!Friends()) return;
  const std::string text = Unique("after-reconnect");
  EXPECT_EQ(Say(*a_, kB, text), 200);
  ExpectOnce(*b_, kA, {text});
}

}  // namespace
