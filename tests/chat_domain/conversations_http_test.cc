// Conversations between players: two development hosts with the chat plugin, each logged in
// to the development chat service as its own account, exchange messages and read state over
// HTTP and the event stream. Bare XMPP clients of ours stand in for a player's other devices.
// The service keeps its archive between tests, so every test writes texts of its own.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// Accounts of their own, so that no other test's friends or account states meet these.
constexpr int kA = 1007;
constexpr int kB = 1008;

std::string Id(int account) { return std::to_string(account); }
std::string Address(int account) { return "sum" + Id(account) + "@arx.test"; }
std::string Conversation(int account) { return "/arx-chat/v1/conversations/" + Id(account); }

std::string Event(const std::string& uri, const char* type) {
  return R"("uri":")" + uri + R"(","eventType":")" + type + R"(")";
}

// The body of an answer "<status> <body>" parsed as JSON.
rapidjson::Document Body(const std::string& answer) {
  rapidjson::Document d;
  size_t space = answer.find(' ');
  d.Parse(space == std::string::npos ? "" : answer.c_str() + space + 1);
  return d;
}

int Status(const std::string& answer) { return std::atoi(answer.c_str()); }

// The service's form of the time `offset` from now: a date, a blank, a time with milliseconds.
std::string ServiceTime(std::chrono::milliseconds offset) {
  auto when = std::chrono::system_clock::now() + offset;
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[40];
  size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(ms % 1000));
  return text;
}

// A text or boolean member of the JSON object in an answer; "" when there is none.
std::string Member(const std::string& answer, const char* name) {
  rapidjson::Document d = Body(answer);
  if (!d.IsObject() || !d.HasMember(name)) return "";
  const rapidjson::Value& v = d[name];
  if (v.IsString()) return v.GetString();
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  return "";
}

std::string LastBody(ChatHost& host, int peer) {
  rapidjson::Document d = Body(host.Get(Conversation(peer)));
  if (!d.IsObject() || !d.HasMember("lastMessage") || !d["lastMessage"].IsObject()) return "";
  return d["lastMessage"]["body"].GetString();
}

uint64_t Unread(ChatHost& host, int peer) {
  rapidjson::Document d = Body(host.Get(Conversation(peer)));
  return d.IsObject() && d.HasMember("unreadMessageCount") ? d["unreadMessageCount"].GetUint64()
                                                           : ~uint64_t{0};
}

// How often a message with `text` is in the host's list of the conversation with `peer`.
int Copies(ChatHost& host, int peer, const std::string& text) {
  rapidjson::Document d = Body(host.Get(Conversation(peer) + "/messages"));
  if (!d.IsArray()) return -1;
  int copies = 0;
  for (const auto& m : d.GetArray()) copies += m["body"].GetString() == text;
  return copies;
}

// Texts no earlier run of the tests has left in the service's archive.
std::string Unique(const std::string& word) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::atomic<int> counter{0};
  return word + "-" + std::to_string(random() % 1000000000) + "-" + std::to_string(++counter);
}

class ConversationsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(service_.Run("start"));
    a_ = Online(kA);
    b_ = Online(kB);
    if (a_->Get("/arx-chat/v1/friends/" + Id(kB)).rfind("200", 0) != 0) Befriend();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (ChatHost* host : {a_.get(), b_.get()})
        if (host) std::cerr << "--- host of " << host->account() << "\n" << host->log();
    }
  }

  std::unique_ptr<ChatHost> Online(int account, std::string resources = "") {
    auto host = std::make_unique<ChatHost>(service_, account, std::move(resources));
    std::string error;
    EXPECT_TRUE(host->Start(&error)) << error;
    host->LogIn();
    EXPECT_TRUE(host->WaitLoaded()) << host->Get("/arx-chat/v1/session") << host->log();
    return host;
  }

  void Restart(ChatHost& host) {
    host.Stop();
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    host.LogIn();
    ASSERT_TRUE(host.WaitLoaded()) << host.log();
  }

  void Befriend() {
    ASSERT_EQ(
        a_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_->display_name() + R"("})"),
        "200 {}");
    ASSERT_TRUE(Eventually([&] {
      return b_->Get("/arx-chat/v1/friend-requests").find(R"("id":)" + Id(kA)) != std::string::npos;
    }));
    ASSERT_EQ(b_->Put("/arx-chat/v1/friend-requests/" + Id(kA), "{}").substr(0, 3), "200");
    ASSERT_TRUE(Eventually([&] {
      return a_->Get("/arx-chat/v1/friends/" + Id(kB)).rfind("200", 0) == 0 &&
             b_->Get("/arx-chat/v1/friends/" + Id(kA)).rfind("200", 0) == 0;
    }));
  }

  // Posts `text` from `from` to `to`, opening the conversation first when needed.
  void Say(ChatHost& from, int to, const std::string& text) {
    from.Post("/arx-chat/v1/conversations", R"({"id":")" + Id(to) + R"(","type":"chat"})");
    std::string answer =
        from.Post(Conversation(to) + "/messages", R"({"type":"chat","body":")" + text + R"("})");
    ASSERT_EQ(Status(answer), 200) << answer;
  }

  // A bare client of `account` that stands for another device of the player.
  std::unique_ptr<XmppConnection> Device(int account, const std::string& resource) {
    auto device = std::make_unique<XmppConnection>();
    auto settings = XmppConnection::Settings(service_, static_cast<size_t>(account - 1001));
    settings.resource = resource;
    device->Start(settings);
    EXPECT_TRUE(device->WaitForState(arx::xmpp::EngineState::Open));
    return device;
  }

  static void Send(XmppConnection& device, const std::string& stanza) {
    device.RunOnThread([&] {
      auto element = arx::xmpp::XmlElement::ParseElement(stanza);
      ASSERT_TRUE(element) << stanza;
      device.pump()->Client()->SendStanza(*element);
    });
  }

  // Sends an IQ with `id` and returns the service's answer as it arrived ("" without one).
  // The service's answer to `iq`, which must come and be a result: a time-out or an error
  // fails the test instead of passing for an empty archive.
  static std::string Ask(XmppConnection& device, const std::string& id, const std::string& iq) {
    Send(device, iq);
    std::string answer;
    bool answered = Eventually([&] {
      std::string input = device.RawInput();
      for (const char* quote : {"'", "\""}) {
        size_t at = input.find(std::string("id=") + quote + id + quote);
        if (at == std::string::npos) continue;
        size_t start = input.rfind("<iq", at);
        size_t close = input.find('>', at);
        if (close == std::string::npos) return false;
        // A bare answer closes itself; one with children waits for its end tag.
        size_t end = input[close - 1] == '/' ? close + 1 : input.find("</iq>", close);
        if (end == std::string::npos) return false;
        answer = input.substr(start, end - start);
        return true;
      }
      return false;
    });
    EXPECT_TRUE(answered) << "no answer to " << id;
    std::string tag = answer.substr(0, answer.find('>'));
    EXPECT_TRUE(tag.find("type='result'") != std::string::npos ||
                tag.find("type=\"result\"") != std::string::npos)
        << answer;
    return answer;
  }

  // The service's record of how far `account` read the conversation with `peer`.
  std::string ServerReadTime(XmppConnection& device, int account, int peer) {
    std::string id = Unique("history");
    std::string answer = Ask(device, id,
                             "<iq type='get' id='" + id + "' to='" + Address(account) +
                                 "'><query xmlns='jabber:iq:orvolabs:archive'><with>" +
                                 Address(peer) + "</with><count>1</count></query></iq>");
    for (const char* attribute : {"read='", "read=\""}) {
      size_t at = answer.find(attribute);
      if (at != std::string::npos)
        return answer.substr(at + 6, answer.find_first_of("'\"", at + 6) - at - 6);
    }
    return "";
  }

  static DevService service_;
  std::unique_ptr<ChatHost> a_;
  std::unique_ptr<ChatHost> b_;
};

DevService ConversationsHttpTest::service_;

TEST_F(ConversationsHttpTest, MessageCreatesTheConversationCountsUnreadAndNotifies) {
  // Whatever an earlier test left at B goes first.
  b_->Delete(Conversation(kA));
  std::string text = Unique("hello");
  b_->Mark();
  Say(*a_, kB, text);
  ASSERT_TRUE(b_->WaitForEvent(Event(Conversation(kA), "Create"))) << b_->Events();
  ASSERT_TRUE(b_->WaitForEventMatching(R"("uri":"/arx-chat/v1/conversations/)" + Id(kA) +
                                       R"(/messages/sum)" + Id(kA) +
                                       R"(@arx\.test\+[^"]+Z","eventType":"Create")"))
      << b_->Events();
  EXPECT_TRUE(b_->WaitForEvent(Event("/arx-chat/v1/conversations/notify", "Update")));
  EXPECT_GE(Unread(*b_, kA), 1u);
  EXPECT_EQ(Copies(*b_, kA, text), 1);
  rapidjson::Document notify = Body(b_->Get("/arx-chat/v1/conversations/notify"));
  ASSERT_TRUE(notify.IsString());
  EXPECT_GT(notify.GetStringLength(), 19u);
  // The sender's own message counts nothing for the sender.
  EXPECT_EQ(Unread(*a_, kB), 0u);
}

// Players type emoji: every character XML carries reaches the friend as it was written, and
// the sender's own copy keeps it too.
TEST_F(ConversationsHttpTest, EmojiReachTheFriendExactly) {
  const std::string text = Unique("gg \xf0\x9f\x8e\xae wp \xf0\x9f\x98\x80");
  Say(*a_, kB, text);
  EXPECT_TRUE(Eventually([&] { return Copies(*b_, kA, text) == 1; }))
      << b_->Get(Conversation(kA) + "/messages");
  EXPECT_EQ(Copies(*a_, kB, text), 1);
}

TEST_F(ConversationsHttpTest, CarbonOfTheSecondClientIsFiledUnderThePeerAndReadsIt) {
  Say(*b_, kA, Unique("ping"));
  ASSERT_TRUE(Eventually([&] { return Unread(*a_, kB) >= 1 && Unread(*a_, kB) != ~uint64_t{0}; }));
  auto phone = Device(kA, "phone");
  std::string text = Unique("from-phone");
  a_->Mark();
  Send(*phone, "<message to='" + Address(kB) + "' type='chat' id='" + Unique("c") + "'><body>" +
                   text + "</body></message>");
  ASSERT_TRUE(Eventually([&] { return Copies(*a_, kB, text) == 1; })) << a_->Events();
  rapidjson::Document messages = Body(a_->Get(Conversation(kB) + "/messages"));
  ASSERT_TRUE(messages.IsArray() && messages.Size() > 0);
  const auto& last = messages.GetArray()[messages.Size() - 1];
  EXPECT_EQ(last["body"].GetString(), text);
  EXPECT_EQ(last["fromId"].GetUint64(), static_cast<uint64_t>(kA));
  EXPECT_EQ(Unread(*a_, kB), 0u);
  // B got it as any message.
  EXPECT_TRUE(Eventually([&] { return Copies(*b_, kA, text) == 1; }));
}

TEST_F(ConversationsHttpTest, AcknowledgementOfTheSecondClientIsAReadMark) {
  Say(*a_, kB, Unique("one"));
  Say(*a_, kB, Unique("two"));
  ASSERT_TRUE(Eventually([&] { return Unread(*b_, kA) >= 2 && Unread(*b_, kA) != ~uint64_t{0}; }));
  auto tablet = Device(kB, "tablet");
  // Read up to now, on the tablet.
  std::string now = ServiceTime(1s);
  std::string id = Unique("ack");
  std::string answer =
      Ask(*tablet, id,
          "<iq type='set' id='" + id + "' to='" + Address(kB) +
              "'><query xmlns='jabber:iq:orvolabs:archive:read'><acknowledge with='" + Address(kA) +
              "' read='" + now + "'/></query></iq>");
  ASSERT_NE(answer.find("result"), std::string::npos) << answer;
  EXPECT_TRUE(Eventually([&] { return Unread(*b_, kA) == 0; })) << b_->Get(Conversation(kA));
}

TEST_F(ConversationsHttpTest, ActivatingReadsAndTheServiceLearnsItWithinOneAcknowledgementPeriod) {
  std::string text = Unique("read-me");
  Say(*a_, kB, text);
  ASSERT_TRUE(Eventually([&] { return Copies(*b_, kA, text) == 1; }));
  rapidjson::Document messages = Body(b_->Get(Conversation(kA) + "/messages"));
  ASSERT_TRUE(messages.IsArray() && messages.Size() > 0);
  std::string stamp = messages.GetArray()[messages.Size() - 1]["timestamp"].GetString();
  ASSERT_EQ(b_->Put("/arx-chat/v1/conversations/active", R"({"id":")" + Id(kA) + R"("})"),
            "200 {}");
  EXPECT_EQ(Unread(*b_, kA), 0u);
  EXPECT_EQ(Member(b_->Get("/arx-chat/v1/conversations/active"), "id"), Id(kA));
  // The service's time is in its own form: compare it in the client's.
  std::string expected = stamp;
  expected[10] = ' ';
  expected.pop_back();
  auto tablet = Device(kB, "tablet");
  EXPECT_TRUE(Eventually([&] { return ServerReadTime(*tablet, kB, kA) >= expected; }, 75s))
      << ServerReadTime(*tablet, kB, kA) << " < " << expected;
}

TEST_F(ConversationsHttpTest, RestartBringsTheConversationBackAndHistoryMergesWithoutDuplicates) {
  std::string first = Unique("first");
  std::string second = Unique("second");
  Say(*a_, kB, first);
  Say(*a_, kB, second);
  ASSERT_TRUE(Eventually([&] { return Copies(*b_, kA, second) == 1; }));
  Restart(*b_);
  // The recent conversations bring it back with its last message; its history follows.
  ASSERT_TRUE(Eventually([&] { return LastBody(*b_, kA) == second; })) << b_->Get(Conversation(kA));
  b_->Mark();
  ASSERT_EQ(b_->Put("/arx-chat/v1/conversations/active", R"({"id":")" + Id(kA) + R"("})"),
            "200 {}");
  // The first message comes only with the history; the second came with the list too.
  ASSERT_TRUE(Eventually([&] { return Copies(*b_, kA, first) == 1; })) << b_->Events();
  EXPECT_EQ(Copies(*b_, kA, second), 1);
  // B's own reply, in the list and in the history after the next restart, is there once.
  std::string reply = Unique("reply");
  Say(*b_, kA, reply);
  Restart(*b_);
  ASSERT_EQ(b_->Put("/arx-chat/v1/conversations/active", R"({"id":")" + Id(kA) + R"("})"),
            "200 {}");
  EXPECT_TRUE(Eventually([&] {
    return Copies(*b_, kA, first) == 1 && Copies(*b_, kA, reply) == 1;
  })) << b_->Get(Conversation(kA) + "/messages");
}

TEST_F(ConversationsHttpTest, ClearingMessagesClearsThePlayersHistoryOnly) {
  std::string text = Unique("forget-me");
  Say(*a_, kB, text);
  ASSERT_TRUE(Eventually([&] { return Copies(*b_, kA, text) == 1; }));
  ASSERT_EQ(b_->Delete(Conversation(kA) + "/messages"), "200 {}");
  EXPECT_EQ(b_->Get(Conversation(kA) + "/messages"), "200 []");
  // The service forgot B's copy and kept A's.
  auto history = [&](int account, int peer) {
    auto device = Device(account, "archive");
    std::string id = Unique("h");
    return Ask(*device, id,
               "<iq type='get' id='" + id + "' to='" + Address(account) +
                   "'><query xmlns='jabber:iq:orvolabs:archive'><with>" + Address(peer) +
                   "</with><count>50</count></query></iq>");
  };
  EXPECT_EQ(history(kB, kA).find(text), std::string::npos);
  EXPECT_NE(history(kA, kB).find(text), std::string::npos);
}

TEST_F(ConversationsHttpTest, ClosedConversationStaysClosedUntilANewerMessage) {
  std::string text = Unique("bye");
  Say(*a_, kB, text);
  ASSERT_TRUE(Eventually([&] { return Copies(*b_, kA, text) == 1; }));
  ASSERT_EQ(b_->Post(Conversation(kA) + "/closed", ""), "200 {}");
  // Over a reconnection of the session and a restart of the client it stays closed.
  b_->Mark();
  ASSERT_LT(Status(b_->Delete("/arx-chat/v1/session")), 300);
  ASSERT_TRUE(b_->WaitForEvent(R"("sessionState":"disconnected")"));
  ASSERT_TRUE(b_->WaitLoaded());
  EXPECT_NE(b_->Get("/arx-chat/v1/settings/closed-conversations").find("\"" + Id(kA) + "\""),
            std::string::npos);
  Restart(*b_);
  EXPECT_EQ(Status(b_->Get(Conversation(kA))), 404) << b_->Get("/arx-chat/v1/conversations");
  // A newer message opens it again.
  std::string newer = Unique("back");
  Say(*a_, kB, newer);
  ASSERT_TRUE(Eventually([&] { return Copies(*b_, kA, newer) == 1; }));
  EXPECT_EQ(b_->Get("/arx-chat/v1/settings/closed-conversations").find("\"" + Id(kA) + "\""),
            std::string::npos);
}

TEST_F(ConversationsHttpTest, MutedConversationStaysMutedOverARestart) {
  Say(*a_, kB, Unique("shh"));
  ASSERT_TRUE(Eventually([&] { return Status(b_->Get(Conversation(kA))) == 200; }));
  ASSERT_EQ(Status(b_->Put(Conversation(kA), R"({"isMuted":true})")), 200);
  EXPECT_EQ(Member(b_->Get("/arx-chat/v1/friends/" + Id(kA)), "isP2PConversationMuted"), "true");
  Restart(*b_);
  ASSERT_TRUE(Eventually([&] { return Status(b_->Get(Conversation(kA))) == 200; }))
      << b_->Get("/arx-chat/v1/conversations");
  EXPECT_EQ(Member(b_->Get(Conversation(kA)), "isMuted"), "true");
}

TEST_F(ConversationsHttpTest, EveryEndpointAnswersItsErrorsWithTheirTexts) {
  Say(*a_, kB, Unique("here"));
  ASSERT_TRUE(Eventually([&] { return Status(b_->Get(Conversation(kA))) == 200; }));
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string answer;
  };
  const std::string missing = "/arx-chat/v1/conversations/404404";
  auto error = [](int status, const std::string& text) {
    return std::to_string(status) + R"( {"httpStatus":)" + std::to_string(status) +
           R"(,"message":")" + text + R"("})";
  };
  const Case cases[] = {
      {"GET", missing, "", error(404, "Conversation ID not found")},
      {"PUT", missing, R"({"isMuted":true})", error(404, "Conversation ID not found")},
      {"DELETE", missing, "", error(404, "Conversation not found")},
      {"POST", missing + "/closed", "", error(404, "Conversation not found")},
      {"GET", missing + "/messages", "", error(404, "Conversation not found")},
      {"POST", missing + "/messages", R"({"body":"x"})", error(404, "Conversation not found")},
      {"DELETE", missing + "/messages", "", error(404, "Conversation not found")},
      {"GET", missing + "/participants", "", error(404, "Conversation not found")},
      {"POST", missing + "/participants", R"({"id":5})", error(404, "Conversation not found")},
      {"PUT", "/arx-chat/v1/conversations/active", R"({"id":"404404"})",
       error(404, "Conversation does not exist")},
      {"DELETE", "/arx-chat/v1/conversations/active", "", error(404, "No active conversation set")},
      {"GET", "/arx-chat/v1/conversations/active", "", error(404, "No active conversation set")},
      {"POST", "/arx-chat/v1/conversations", R"({"id":"404404","type":"chat"})",
       error(409, "Not valid friend")},
      {"POST", "/arx-chat/v1/conversations", R"({"id":")" + Id(kA) + R"(","type":"chat"})",
       error(409, "Conversation already exists")},
      {"POST", "/arx-chat/v1/conversations", R"({"id":")" + Id(kA) + R"(","type":"club"})",
       error(409, "Conversation already exists")},
      {"POST", Conversation(kA) + "/participants", R"({"id":5})",
       error(409, "Invitation could not be sent")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::string method = c.method;
    std::string answer = method == "GET"    ? b_->Get(c.path)
                         : method == "PUT"  ? b_->Put(c.path, c.body)
                         : method == "POST" ? b_->Post(c.path, c.body)
                                            : b_->Delete(c.path);
    EXPECT_EQ(answer, c.answer);
  }
  // Without a session: every endpoint but the local delete and the notify time says so, and
  // a message is neither sent nor stored.
  std::string lost = Unique("lost");
  b_->Mark();
  ASSERT_TRUE(service_.Run("kill"));
  ASSERT_TRUE(b_->WaitForEvent(R"("sessionState":"disconnected")"));
  EXPECT_EQ(b_->Post(Conversation(kA) + "/messages", R"({"body":")" + lost + R"("})"),
            error(409, "Player not connected"));
  EXPECT_EQ(b_->Get(Conversation(kA)), error(409, "Player not connected"));
  EXPECT_EQ(Status(b_->Get("/arx-chat/v1/conversations/notify")), 200);
  ASSERT_TRUE(service_.Run("start"));
  ASSERT_TRUE(b_->WaitLoaded(60s));
  EXPECT_EQ(Copies(*b_, kA, lost), 0);
}

TEST_F(ConversationsHttpTest, ChatSilencedInGameIsCaughtUpAfterTheGame) {
  ASSERT_LT(Status(b_->Put("/core/arx-platform-config/v1/namespaces/VeySocial",
                           R"({"ForceChatFilter":false,"QueueJobGraceSeconds":5,)"
                           R"("SilenceChatWhileInGame":true,"AggressiveScanning":false})")),
            300);
  b_->Delete(Conversation(kA));
  const std::string game = R"(,"map":{"id":11},"gameData":{"queue":{"id":400,"type":"NORMAL"},)"
                           R"("teamOne":[],"teamTwo":[],"playerChampionSelections":[]}})";
  ASSERT_LT(Status(b_->Put("/core/arx-gameflow/v1/session", R"({"phase":"InProgress")" + game)),
            300);
  // A writes from a phone. The service has routed the message once it answered the ping
  // after it; B's own request after that comes back behind the message, so by its answer B
  // has dropped the message.
  auto phone = Device(kA, "phone");
  std::string text = Unique("in-game");
  Send(*phone, "<message to='" + Address(kB) + "' type='chat' id='" + Unique("g") + "'><body>" +
                   text + "</body></message>");
  std::string ping = Unique("ping");
  ASSERT_NE(
      Ask(*phone, ping, "<iq type='get' id='" + ping + "'><ping xmlns='urn:xmpp:ping'/></iq>"), "");
  EXPECT_EQ(b_->Post("/arx-chat/v1/friend-requests", R"({"name":"NoSuchPlayer"})").substr(0, 3),
            "404");
  EXPECT_EQ(Status(b_->Get(Conversation(kA))), 404);
  // The game ends: the recent conversations bring the silenced message back.
  ASSERT_LT(Status(b_->Put("/core/arx-gameflow/v1/session", R"({"phase":"EndOfGame")" + game)),
            300);
  EXPECT_TRUE(Eventually([&] { return LastBody(*b_, kA) == text; }))
      << b_->Get("/arx-chat/v1/conversations");
}

}  // namespace
