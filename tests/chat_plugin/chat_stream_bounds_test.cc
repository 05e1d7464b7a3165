// What a stanza may cost, end to end: player A in a development host, friend B in another, and
// hostile bare clients of ours (a stranger, and a second resource of B's account) on the
// development chat service. A stanza past the bounds costs that stanza only: A's link stays up
// with no link lost, A's model does not change, the stanza is reported once (an entry in the
// errors table and a log line), and the traffic before and after it arrives once. Forged login
// answers fail no login; texts the service would end the stream for are refused with 413; a
// roster of 10,000 friends and a page of 50 messages of 6 KB load. Run against Prosody with our
// modules and against ejabberd.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "service_stores.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/xml/xml_builder.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::xmpp::EngineState;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using namespace std::chrono_literals;

constexpr int kA = 1003;
constexpr int kB = 1004;
constexpr int kStranger = 1011;
// Whose roster holds 10,000 friends for one test.
constexpr int kLargeAccount = 1012;

std::string Id(int account) { return std::to_string(account); }
std::string Conversation(int account) { return "/arx-chat/v1/conversations/" + Id(account); }
int Status(const std::string& answer) { return std::atoi(answer.c_str()); }
std::string Body(const std::string& answer) {
  size_t space = answer.find(' ');
  return space == std::string::npos ? "" : answer.substr(space + 1);
}

// Texts no earlier run has left in the service's archive.
std::string Unique(const std::string& word) {
  static std::mt19937_64 random{std::random_device{}()};
  return word + "-" + std::to_string(random() % 1000000000);
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Nested past the depth a stanza may have.
std::string DeepPart() {
  return Repeat("<x>", arx::xmpp::kMaxElementDepth + 2) +
         Repeat("</x>", arx::xmpp::kMaxElementDepth + 2);
}

// Larger than any stanza a peer may send the client.
std::string LargePart() {
  return "<x>" + std::string(arx::xmpp::kMaxInboundStanza + 1024, 'a') + "</x>";
}

// How often each body appears in the host's list of the conversation with `peer`.
std::map<std::string, int> Bodies(ChatHost& host, int peer) {
  std::map<std::string, int> copies;
  rapidjson::Document d;
  d.Parse(Body(host.Get(Conversation(peer) + "/messages")).c_str());
  if (!d.IsArray()) return copies;
  for (const auto& m : d.GetArray()) ++copies[m["body"].GetString()];
  return copies;
}

// The entries of the host's errors table whose text names `id`.
int ErrorsNaming(ChatHost& host, const std::string& id) {
  rapidjson::Document d;
  d.Parse(Body(host.Get("/arx-chat/v1/errors")).c_str());
  int count = 0;
  if (!d.IsArray()) return count;
  for (const auto& e : d.GetArray()) {
    if (std::string(e["text"].GetString()).find("'" + id + "'") != std::string::npos) ++count;
  }
  return count;
}

// A bare client of ours on an account, writing what it is told to as it is.
class Hostile {
 public:
  Hostile(const DevService& service, int account, const std::string& resource) {
    auto settings = XmppConnection::Settings(service, static_cast<size_t>(account - 1001));
    settings.resource = resource;
    settings.enableCarbons = false;
    // What it writes raw is no stanza of its engine's: the server's count would not match.
    settings.streamManagement.enable = false;
    connection_.socket_buffer = 64 << 20;
    connection_.Start(settings);
  }
  bool Open() { return connection_.WaitForState(EngineState::Open); }
  // Writes `text` on the stream unchanged, in pieces the socket takes.
  void Write(const std::string& text) {
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; at < text.size(); at += kPiece) {
      std::string piece = text.substr(at, kPiece);
      connection_.RunOnThread([&] {
        // The client is gone once its stream closed.
        if (!connection_.ClosedReports().empty()) return;
        if (auto* engine = connection_.pump()->Client()->Engine()) engine->SendText(piece);
      });
    }
  }
  std::string Input() { return connection_.RawInput(); }
  bool StillOpen() {
    for (const auto& state : connection_.States())
      if (state == EngineState::Closed) return false;
    return true;
  }

 private:
  XmppConnection connection_;
};

class ChatStreamBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
    a_ = std::make_unique<ChatHost>(service_, kA);
    b_ = std::make_unique<ChatHost>(service_, kB);
    for (ChatHost* host : {a_.get(), b_.get()}) {
      ASSERT_TRUE(host->Start(&error)) << error;
      host->LogIn();
    }
    for (ChatHost* host : {a_.get(), b_.get()}) ASSERT_TRUE(host->WaitLoaded()) << host->log();
    ASSERT_TRUE(arx::testing::Befriend(*a_, *b_, &error)) << error;
    for (auto [from, to] : {std::pair{a_.get(), kB}, std::pair{b_.get(), kA}})
      from->Post("/arx-chat/v1/conversations", R"({"id":")" + Id(to) + R"(","type":"chat"})");
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }

  void SetUp() override {
    if (!a_ || !b_) GTEST_SKIP() << "the suite did not set up";
    // A service that takes less than the client sends is there for one test only.
    if (SmallService() != (::testing::UnitTest::GetInstance()->current_test_info()->name() ==
                           std::string(kSmallServiceTest))) {
      GTEST_SKIP() << "not on this service";
    }
    ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
    ASSERT_TRUE(b_->WaitLoaded()) << b_->log();
    a_->Mark();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- host of " << kA << "\n" << a_->log();
    std::cerr << "--- host of " << kB << "\n" << b_->log();
  }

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
    for (const std::string& text : texts) EXPECT_EQ(copies[text], 1) << text.substr(0, 40);
  }

  std::string AddressOf(int account) const { return "sum" + Id(account) + "@" + service_.domain; }

  // Sends one stanza of a hostile client between two messages of B, and checks what it cost A:
  // `skipped` whether A was to skip it (and report it once).
  void ExpectCostsItselfOnly(Hostile& hostile, const std::string& id, const std::string& stanza,
                             bool skipped) {
    SCOPED_TRACE(id);
    size_t given_up = a_->LinksGivenUp();
    std::string friend_before = a_->Get("/arx-chat/v1/friends/" + Id(kB));
    const std::string before = Unique("before"), after = Unique("after");
    ASSERT_EQ(Say(*b_, kA, before), 200);
    ExpectOnce(*a_, kB, {before});
    hostile.Write(stanza);
    ASSERT_EQ(Say(*b_, kA, after), 200);
    ExpectOnce(*a_, kB, {before, after});
    if (skipped) {
      EXPECT_TRUE(Eventually([&] { return ErrorsNaming(*a_, id) >= 1; }, 30s));
    }
    ASSERT_TRUE(a_->Fence());
    EXPECT_EQ(a_->LinksGivenUp(), given_up);
    EXPECT_EQ(ErrorsNaming(*a_, id), skipped ? 1 : 0);
    EXPECT_EQ(a_->LogCount("skipped a stanza of the chat service: " +
                           stanza.substr(1, stanza.find(' ') - 1) + " '" + id + "'"),
              skipped ? 1u : 0u);
    // Nothing of it in the model: no conversation with a stranger, the friend as before.
    EXPECT_EQ(a_->Status(Conversation(kStranger)), 404);
    EXPECT_EQ(a_->Get("/arx-chat/v1/friends/" + Id(kB)), friend_before);
    EXPECT_EQ(Bodies(*a_, kB).count(id), 0u);
    EXPECT_NE(a_->Get("/arx-chat/v1/session").find(R"("loaded")"), std::string::npos);
    EXPECT_EQ(a_->EventsSinceMark().find(R"("sessionState":"disconnected")"), std::string::npos);
  }

  void AttackWith(const std::string& word, const std::string& part);

  static bool OnEjabberd() { return !service_.RunsServiceModules(); }
  // A service that ends the stream of a client for stanzas the client sends.
  static bool SmallService() {
    return service_.stanza_limit != 0 && service_.stanza_limit < arx::xmpp::kMaxOutboundStanza;
  }
  static constexpr char kSmallServiceTest[] =
      "AStanzaTheServiceEndsTheStreamForIsReportedAndNeverSentAgain";

  static DevService service_;
  static std::unique_ptr<ChatHost> a_, b_;
};

DevService ChatStreamBoundsTest::service_;
std::unique_ptr<ChatHost> ChatStreamBoundsTest::a_;
std::unique_ptr<ChatHost> ChatStreamBoundsTest::b_;

// A message, a friend's message, a friend's presence (it goes to every friend of theirs) and a
// request at the player's full address (a blocked player or a stranger reaches it; it is
// answered, as a request must be), each carrying `part`.
void ChatStreamBoundsTest::AttackWith(const std::string& word, const std::string& part) {
  Hostile stranger(service_, kStranger, "hostile");
  Hostile fake_friend(service_, kB, "hostile");
  ASSERT_TRUE(stranger.Open());
  ASSERT_TRUE(fake_friend.Open());
  const std::string to = AddressOf(kA), full = AddressOf(kA) + "/QS";
  auto message = [&](const std::string& id) {
    return "<message to='" + to + "' type='chat' id='" + id + "'><body>" + id + "</body>" + part +
           "</message>";
  };
  struct Attack {
    Hostile* from;
    std::string id;
    std::string stanza;
  } attacks[] = {
      {&stranger, Unique(word + "-message"), ""},
      {&fake_friend, Unique(word + "-friend-message"), ""},
      {&fake_friend, Unique(word + "-presence"), ""},
      {&stranger, Unique(word + "-iq"), ""},
  };
  attacks[0].stanza = message(attacks[0].id);
  attacks[1].stanza = message(attacks[1].id);
  attacks[2].stanza =
      "<presence id='" + attacks[2].id + "'><status>x</status>" + part + "</presence>";
  attacks[3].stanza = "<iq type='get' to='" + full + "' id='" + attacks[3].id +
                      "'><query xmlns='urn:arx:test'>" + part + "</query></iq>";
  for (const Attack& attack : attacks) {
    ExpectCostsItselfOnly(*attack.from, attack.id, attack.stanza, true);
  }
  const std::string& iq = attacks[3].id;
  EXPECT_TRUE(Eventually([&] {
    std::string input = stranger.Input();
    size_t at = input.find(iq);
    return at != std::string::npos && input.find("not-acceptable", at) != std::string::npos;
  }));
  EXPECT_TRUE(stranger.StillOpen());
}

// One nested stanza used to take the player offline, and the resume brought it back again.
TEST_F(ChatStreamBoundsTest, DeepStanzasCostThemselvesOnly) { AttackWith("deep", DeepPart()); }

// A standard server that sets no stanza size relays what a peer sends, however large.
TEST_F(ChatStreamBoundsTest, OversizeStanzasCostThemselvesOnly) {
  if (!OnEjabberd()) {
    GTEST_SKIP() << "the service ends the stream of a client that sends more than 256 KiB, and "
                    "relays nothing past what the plugin takes";
  }
  AttackWith("large", LargePart());
}

// The largest message a server takes from a client, of quotes, arrives six times as long: it is
// within what the plugin takes, and is filed once.
TEST_F(ChatStreamBoundsTest, TheLargestStanzaTheServiceRelaysArrives) {
  size_t given_up = a_->LinksGivenUp();
  size_t skipped = a_->LogCount("skipped a stanza of the chat service");
  // As long as the API lets a body be: the message stays within what the service takes.
  std::string text = Unique("quotes") + std::string(250'000 - 64, '\'');
  ASSERT_EQ(Say(*b_, kA, text), 200);
  ExpectOnce(*a_, kB, {text});
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->LinksGivenUp(), given_up);
  EXPECT_EQ(a_->LogCount("skipped a stanza of the chat service"), skipped);
}

// Bind and session answers count only from the server, under ids a peer cannot guess: a flood
// of errors at the address every login binds fails none of them.
TEST_F(ChatStreamBoundsTest, ForgedLoginAnswersFailNoLogin) {
  Hostile stranger(service_, kStranger, "hostile");
  ASSERT_TRUE(stranger.Open());
  std::atomic<bool> stop{false};
  const std::string full = AddressOf(kA) + "/QS";
  std::thread flood([&] {
    while (!stop) {
      std::string burst;
      for (int id = 0; id < 50; ++id) {
        burst += "<iq type='error' to='" + full + "' id='" + std::to_string(id) +
                 "'><error type='cancel'><item-not-found "
                 "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
      }
      stranger.Write(burst);
      std::this_thread::sleep_for(5ms);  // a steady flood, not a measure of time
    }
  });
  constexpr int kLogins = 3;
  for (int i = 0; i < kLogins; ++i) {
    std::string error;
    a_->Stop();
    ASSERT_TRUE(a_->Start(&error)) << error;
    a_->LogIn();
    ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
    // Each host starts with a log of its own: one login, no failure.
    EXPECT_EQ(a_->LogCount("connection to chat server recognized!"), 1u);
    EXPECT_EQ(a_->LogCount("Resource or session binding could not be negotiated"), 0u);
  }
  stop = true;
  flood.join();
  a_->Mark();
}

// A text the service would end the stream for is refused by the API before anything is queued.
TEST_F(ChatStreamBoundsTest, OwnTextsTheServiceWouldRefuseAreRefusedWith413) {
  size_t given_up = a_->LinksGivenUp();
  std::string me_before = a_->Get("/arx-chat/v1/me");
  const std::string large = std::string(300 * 1024, 'a');
  std::string message =
      a_->Post(Conversation(kB) + "/messages", R"({"type":"chat","body":")" + large + R"("})");
  EXPECT_EQ(Status(message), 413) << message.substr(0, 200);
  EXPECT_NE(message.find("Message too large"), std::string::npos) << message.substr(0, 200);
  std::string status = a_->Put("/arx-chat/v1/me", R"({"statusMessage":")" + large + R"("})");
  EXPECT_EQ(Status(status), 413) << status.substr(0, 200);
  EXPECT_NE(status.find("Status message too large"), std::string::npos) << status.substr(0, 200);
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->Get("/arx-chat/v1/me"), me_before);
  // Nothing of it saved to the player's preferences either.
  EXPECT_EQ(a_->Get("/core/arx-player-preferences/v1/preference/VeySocialPreferences")
                .find(std::string(1000, 'a')),
            std::string::npos);
  EXPECT_EQ(a_->Get("/arx-chat/v1/settings").find(std::string(1000, 'a')), std::string::npos);
  const std::string after = Unique("after-refused");
  ASSERT_EQ(Say(*a_, kB, after), 200);
  ExpectOnce(*b_, kA, {after});
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->LinksGivenUp(), given_up);
  EXPECT_EQ(Bodies(*a_, kB).count(large), 0u);
  EXPECT_EQ(Bodies(*b_, kA).count(large), 0u);
}

// Sixty unread messages of 6 KB made the login's history answer larger than the plugin took.
TEST_F(ChatStreamBoundsTest, AHistoryPageOfFiftyMessagesOfSixKilobytesLoads) {
  if (OnEjabberd()) GTEST_SKIP() << "a standard server's archive answers message by message";
  std::string error;
  a_->Stop();
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    texts.push_back(Unique("page-" + std::to_string(i)) + std::string(6 * 1024, 'p'));
    ASSERT_EQ(Say(*b_, kA, texts.back()), 200);
  }
  ASSERT_TRUE(a_->Start(&error)) << error;
  a_->LogIn();
  ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
  // The conversation is unread: its page comes with the login.
  ExpectOnce(*a_, kB, texts);
  EXPECT_EQ(a_->LinksGivenUp(), 0u);
  EXPECT_EQ(a_->LogCount("skipped a stanza of the chat service"), 0u);
  a_->Mark();
}

// A page of history can outgrow even the room of answers: a page of messages of quotes, each as
// long as the service takes, arrives six times as long. It costs that answer only.
TEST_F(ChatStreamBoundsTest, AHistoryAnswerPastItsBoundCostsItselfOnly) {
  if (OnEjabberd()) GTEST_SKIP() << "a standard server's archive answers message by message";
  // Enough that the page passes the room of an answer.
  const size_t big = arx::xmpp::kMaxInboundAnswer / (6 * 250'000) + 2;
  ASSERT_EQ(Status(a_->Delete(Conversation(kB) + "/messages")) / 100, 2);
  std::vector<std::string> texts;
  for (size_t i = 0; i < big; ++i) {
    texts.push_back(Unique("quotes") + std::string(250'000 - 64, '\''));
    ASSERT_EQ(Say(*b_, kA, texts.back()), 200);
  }
  // They come in order, so the last one there means all are in the archive; the conversation
  // itself keeps only the newest that fit its bound.
  ExpectOnce(*a_, kB, {texts.back()});
  std::string error;
  a_->Stop();
  ASSERT_TRUE(a_->Start(&error)) << error;
  a_->LogIn();
  ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
  // Unread, so the login asks for the page; it is skipped, reported, and its request fails.
  EXPECT_TRUE(Eventually(
      [&] {
        return a_->LogCount("skipped a stanza of the chat service: iq 'get_msg_hist_req_") == 1;
      },
      60s))
      << a_->log();
  const std::string after = Unique("after-page");
  ASSERT_EQ(Say(*b_, kA, after), 200);
  ExpectOnce(*a_, kB, {after});
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->LinksGivenUp(), 0u);
  EXPECT_EQ(a_->LogCount("skipped a stanza of the chat service"), 1u);
  rapidjson::Document errors;
  errors.Parse(Body(a_->Get("/arx-chat/v1/errors")).c_str());
  ASSERT_TRUE(errors.IsArray());
  int reported = 0;
  for (const auto& e : errors.GetArray())
    if (std::string(e["message"].GetString()) == "stanza-too-large") ++reported;
  EXPECT_EQ(reported, 1);
  // Nothing of the page: the list of recent conversations brought the last message, and what
  // came since is there.
  std::map<std::string, int> bodies = Bodies(*a_, kB);
  int of_the_page = 0;
  for (const std::string& text : texts) of_the_page += bodies.count(text) ? bodies[text] : 0;
  EXPECT_LE(of_the_page, 1);
  // The next runs and tests find the conversation's archive empty.
  EXPECT_EQ(Status(a_->Delete(Conversation(kB) + "/messages")) / 100, 2);
  a_->Mark();
}

// A service that takes less than the client sends ends the stream for the stanza: it is
// reported in the errors table, never sent again (the fresh session would only be ended for it
// too), and the player is back after one fresh login.
TEST_F(ChatStreamBoundsTest, AStanzaTheServiceEndsTheStreamForIsReportedAndNeverSentAgain) {
  size_t given_up = a_->LinksGivenUp();
  // Within what the client sends, past what this service takes.
  std::string large = Unique("too-much") + std::string(200 * 1024, 'a');
  ASSERT_EQ(Say(*a_, kB, large), 200);
  auto refused = [&] {
    rapidjson::Document d;
    d.Parse(Body(a_->Get("/arx-chat/v1/errors")).c_str());
    int count = 0;
    if (!d.IsArray()) return count;
    for (const auto& e : d.GetArray())
      if (std::string(e["message"].GetString()) == "message-refused") ++count;
    return count;
  };
  EXPECT_TRUE(Eventually([&] { return refused() == 1; }, 60s)) << a_->log();
  ASSERT_TRUE(a_->WaitLoaded(60s)) << a_->log();
  // Sent behind it: had it gone again, the stream would have ended before this.
  const std::string after = Unique("after-ended");
  ASSERT_EQ(Say(*a_, kB, after), 200);
  ExpectOnce(*b_, kA, {after});
  ASSERT_TRUE(a_->Fence());
  EXPECT_EQ(a_->LinksGivenUp(), given_up + 1);
  EXPECT_EQ(refused(), 1);
  EXPECT_EQ(Bodies(*b_, kA).count(large), 0u);
}

// The roster answer of a large account used to pass the plugin's bound: the session read
// "loaded" with no friends at all.
TEST_F(ChatStreamBoundsTest, TenThousandFriendsLoad) {
  if (OnEjabberd()) GTEST_SKIP() << "the roster store written here is our service's";
  constexpr int kFriends = 10'000;
  std::string path =
      arx::testing::ServiceHostData(service_) + "/arx_roster/sum" + Id(kLargeAccount) + ".dat";
  // The account's roster comes back as it was, whatever happens here.
  std::string kept;
  bool existed = false;
  {
    std::ifstream file(path);
    if (file) {
      existed = true;
      std::stringstream text;
      text << file.rdbuf();
      kept = text.str();
    }
  }
  struct Restore {
    std::string path, kept;
    bool existed;
    ~Restore() {
      if (!existed) {
        std::remove(path.c_str());
        return;
      }
      std::ofstream(path, std::ios::trunc) << kept;
    }
  } restore{path, kept, existed};
  std::vector<long> friends;
  for (int i = 0; i < kFriends; ++i) friends.push_back(2'000'000 + i);
  std::string error;
  ASSERT_TRUE(arx::testing::WriteRosterStore(service_, kLargeAccount, friends, &error)) << error;
  std::unique_ptr<ChatHost> large = arx::testing::OnlineChatHost(service_, kLargeAccount, &error);
  ASSERT_NE(large, nullptr) << error;
  rapidjson::Document list;
  list.Parse(Body(large->Get("/arx-chat/v1/friends")).c_str());
  ASSERT_TRUE(list.IsArray());
  EXPECT_EQ(list.Size(), static_cast<rapidjson::SizeType>(kFriends));
  EXPECT_EQ(large->LogCount("Did not receive timely roster data"), 0u);
  EXPECT_EQ(large->LinksGivenUp(), 0u);
}

}  // namespace
