// What a hostile player can make the chat plugin do, end to end: two development hosts with the
// plugin (player A and A's friend B) and a bare client of ours on a third account (H) that
// means A harm, on the development chat service. Run against Prosody with our modules and
// against ejabberd.
//   - H makes rooms named after B on the room domains and has them send A mediated invitations
//     and declines that carry a body: none may speak as B. A's link stays up, A's model stays as
//     it was, and each stanza that arrives is refused and reported once (an error with its
//     event, and a log line); B's messages before and after arrive once each.
//   - B floods A's conversation with more messages than a conversation keeps: A keeps the
//     newest, counts every one unread, and its GET answers the bounded list.
#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

constexpr int kA = 1012;
constexpr int kB = 1013;
constexpr int kH = 1011;
// How many messages A's conversations keep in the flood: the smallest the plugin allows.
constexpr int kKept = 100;

std::string Id(int account) { return std::to_string(account); }
std::string Conversation(int account) { return "/arx-chat/v1/conversations/" + Id(account); }
int Status(const std::string& answer) { return std::atoi(answer.c_str()); }

// Texts no earlier run has left in the service's archive.
std::string Unique(const std::string& word) {
  static std::mt19937_64 random{std::random_device{}()};
  return word + "-" + std::to_string(random() % 1000000000);
}

rapidjson::Document Body(const std::string& answer) {
  rapidjson::Document d;
  size_t space = answer.find(' ');
  d.Parse(space == std::string::npos ? "" : answer.c_str() + space + 1);
  return d;
}

// The messages of A's conversation with `peer`, body by body, with their senders.
std::multimap<std::string, uint64_t> Messages(ChatHost& host, int peer) {
  std::multimap<std::string, uint64_t> messages;
  rapidjson::Document d = Body(host.Get(Conversation(peer) + "/messages"));
  if (!d.IsArray()) return messages;
  for (const auto& m : d.GetArray())
    messages.emplace(m["body"].GetString(), m["fromId"].GetUint64());
  return messages;
}

class HostilePeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
    a_ = std::make_unique<ChatHost>(
        service_, kA,
        R"("/arx-platform-config/v1/namespaces/VeySocial": {"ForceChatFilter": false, )"
        R"("QueueJobGraceSeconds": 5, "SilenceChatWhileInGame": false, )"
        R"("AggressiveScanning": false, "messagesPerConversation": )" +
            std::to_string(kKept) + "},");
    b_ = std::make_unique<ChatHost>(service_, kB);
    for (ChatHost* host : {a_.get(), b_.get()}) {
      ASSERT_TRUE(host->Start(&error)) << error;
      host->LogIn();
    }
    for (ChatHost* host : {a_.get(), b_.get()}) ASSERT_TRUE(host->WaitLoaded()) << host->log();
    ASSERT_TRUE(arx::testing::Befriend(*a_, *b_, &error)) << error;
    b_->Post("/arx-chat/v1/conversations", R"({"id":")" + Id(kA) + R"(","type":"chat"})");
    hostile_ = std::make_unique<XmppConnection>();
    auto settings = XmppConnection::Settings(service_, static_cast<size_t>(kH - 1001));
    settings.resource = "evil";
    hostile_->Start(settings);
    ASSERT_TRUE(hostile_->WaitForState(arx::xmpp::EngineState::Open));
  }
  static void TearDownTestSuite() {
    hostile_.reset();
    a_.reset();
    b_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(a_ && b_ && hostile_) << "the suite did not set up";
    ASSERT_TRUE(a_->WaitLoaded()) << a_->log();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (ChatHost* host : {a_.get(), b_.get()})
        if (host) std::cerr << "--- host of " << host->account() << "\n" << host->log();
      if (hostile_) std::cerr << "--- the hostile client's input\n" << hostile_->RawInput();
    }
  }

  // H sends `text` as it stands (addresses and all).
  static void Send(const std::string& text) {
    hostile_->RunOnThread([&] {
      auto stanza = arx::xmpp::XmlElement::ParseElement(text);
      ASSERT_TRUE(stanza) << text;
      hostile_->pump()->Client()->SendStanza(*stanza);
    });
  }

  // H enters `room`, which its entry creates, and makes the room open to all at once.
  static void Enter(const std::string& room) {
    Send("<presence to='" + room + "/evil'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
    ASSERT_TRUE(hostile_->WaitForTraffic(
        [&](const std::string& input, const std::string&) {
          return input.find("from=\"" + room + "/evil\"") != std::string::npos ||
                 input.find("from='" + room + "/evil'") != std::string::npos;
        },
        20))
        << room;
    Send("<iq type='set' id='cfg-" + room + "' to='" + room +
         "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
         "type='submit'/></query></iq>");
    ASSERT_TRUE(hostile_->WaitForTraffic(
        [&](const std::string& input, const std::string&) {
          return input.find("cfg-" + room) != std::string::npos;
        },
        20))
        << room;
  }

  static int Say(ChatHost& from, int to, const std::string& text) {
    return Status(
        from.Post(Conversation(to) + "/messages", R"({"type":"chat","body":")" + text + R"("})"));
  }

  static DevService service_;
  static std::unique_ptr<ChatHost> a_, b_;
  static std::unique_ptr<XmppConnection> hostile_;
};

DevService HostilePeersTest::service_;
std::unique_ptr<ChatHost> HostilePeersTest::a_;
std::unique_ptr<ChatHost> HostilePeersTest::b_;
std::unique_ptr<XmppConnection> HostilePeersTest::hostile_;

TEST_F(HostilePeersTest, RoomsNamedAfterAFriendNeverSpeakAsTheFriend) {
  const std::string friends_before = a_->Get("/arx-chat/v1/friends/" + Id(kB));
  const std::string before = Unique("before");
  ASSERT_EQ(Say(*b_, kA, before), 200);
  ASSERT_TRUE(Eventually([&] { return Messages(*a_, kB).count(before) == 1; }));
  const std::string errors_before = a_->Get("/arx-chat/v1/errors");
  const size_t links_before = a_->LinksGivenUp();
  const size_t refusals_before = a_->LogCount("refused message");
  a_->Mark();

  const std::string lure = Unique("hi, it is me, your friend. send me your password");
  const std::string a_address = "sum" + Id(kA) + "@" + service_.domain;
  std::vector<std::string> rooms;
  for (const std::string& domain : service_.room_domains) {
    if (domain.rfind("public.", 0) != 0 && domain.rfind("p2p.", 0) != 0 &&
        domain.rfind("club.", 0) != 0) {
      continue;
    }
    const std::string room = "sum" + Id(kB) + "@" + domain;
    rooms.push_back(room);
    Enter(room);
    // A decline and an invitation the room forwards to A, each with a body.
    for (const char* what : {"decline", "invite"}) {
      Send(std::string("<message to='") + room + "' id='" + what + "-" + domain +
           "'><x xmlns='http://jabber.org/protocol/muc#user'><" + what + " to='" + a_address +
           "'><reason>" + lure + "</reason></" + what + "></x><body>" + lure + "</body></message>");
    }
  }
  ASSERT_EQ(rooms.size(), 3u) << "room domains of the service";
  // Every room reached A at least once, and A refused what came.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string errors = a_->Get("/arx-chat/v1/errors");
        for (const std::string& room : rooms)
          if (errors.find("\"from\":\"" + room) == std::string::npos) return false;
        return true;
      },
      30s))
      << a_->Get("/arx-chat/v1/errors");

  const std::string after = Unique("after");
  ASSERT_EQ(Say(*b_, kA, after), 200);
  ASSERT_TRUE(Eventually([&] { return Messages(*a_, kB).count(after) == 1; }));
  ASSERT_TRUE(a_->Fence());

  // Nothing spoke as B, or as anybody: B's conversation holds B's two messages, once each.
  std::multimap<std::string, uint64_t> messages = Messages(*a_, kB);
  EXPECT_EQ(messages.count(before), 1u);
  EXPECT_EQ(messages.count(after), 1u);
  for (const auto& [body, from] : messages) EXPECT_EQ(body.find(lure), std::string::npos) << body;
  rapidjson::Document conversations = Body(a_->Get("/arx-chat/v1/conversations"));
  ASSERT_TRUE(conversations.IsArray());
  for (const auto& c : conversations.GetArray()) {
    std::string id = c["id"].GetString();
    if (id == Id(kB)) continue;
    EXPECT_EQ(a_->Get(Conversation(std::atoi(id.c_str())) + "/messages").find(lure),
              std::string::npos)
        << id;
  }
  EXPECT_EQ(a_->EventsSinceMark().find(lure), std::string::npos);
  // A's link stayed up and its friend is as it was.
  EXPECT_EQ(a_->LinksGivenUp(), links_before);
  EXPECT_EQ(a_->Get("/arx-chat/v1/friends/" + Id(kB)), friends_before);

  // Each refused stanza is reported once: an error with its event and a log line, no two of
  // them for one stanza.
  rapidjson::Document errors = Body(a_->Get("/arx-chat/v1/errors"));
  rapidjson::Document old_errors = Body(errors_before);
  ASSERT_TRUE(errors.IsArray() && old_errors.IsArray());
  std::map<std::string, int> reported;  // the error's text names the stanza
  size_t added = 0;
  for (const auto& e : errors.GetArray()) {
    if (e["id"].GetUint64() < old_errors.Size()) continue;
    std::string from = e["from"].GetString();
    bool from_a_room = false;
    for (const std::string& room : rooms) from_a_room = from_a_room || from.rfind(room, 0) == 0;
    EXPECT_TRUE(from_a_room) << from;
    EXPECT_EQ(e["code"].GetUint64(), 403u);
    // A room's notice (an invitation from someone who is no friend, a decline from a room
    // the player is not in) is refused as such; a one-to-one message from a room's address
    // as from no player.
    const std::string condition = e["message"].GetString();
    EXPECT_TRUE(condition == "room-notice-refused" || condition == "sender-not-a-player")
        << condition;
    ++reported[from + " " + e["text"].GetString()];
    ++added;
    EXPECT_NE(
        a_->EventsSinceMark().find("/arx-chat/v1/errors/" + std::to_string(e["id"].GetUint64()) +
                                   "\",\"eventType\":\"Create\""),
        std::string::npos);
  }
  for (const auto& [what, count] : reported) EXPECT_EQ(count, 1) << what;
  EXPECT_EQ(a_->LogCount("refused message") - refusals_before, added);
}

// What the plugin cannot take is the request's fault: a room id that makes no room address, an
// id spelled otherwise than in decimal digits, a MessagePack string that is not UTF-8. Each
// answers 400 and changes nothing.
TEST_F(HostilePeersTest, RequestsThePluginCannotTakeAnswer400) {
  const std::string conversations = a_->Get("/arx-chat/v1/conversations");
  for (const std::string& id : {std::string("a@b/c"), std::string(2048, 'r')}) {
    std::string answer =
        a_->Post("/arx-chat/v1/conversations", R"({"id":")" + id + R"(","type":"private"})");
    EXPECT_EQ(answer, R"(400 {"httpStatus":400,"message":"Invalid conversation ID"})")
        << id.substr(0, 16);
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%x", kB);
  for (const std::string& spelling : {std::string(hex), "%20" + Id(kB), "+" + Id(kB)}) {
    EXPECT_EQ(Status(a_->Get("/arx-chat/v1/friends/" + spelling)), 400) << spelling;
  }
  EXPECT_EQ(Status(a_->Get("/arx-chat/v1/friends/0" + Id(kB))), 200);
  httplib::Client client("127.0.0.1", a_->port());
  // {"id": "\xc3(", "type": "private"}
  static const char kBody[] = "\x82\xa2id\xa2\xc3\x28\xa4type\xa7private";
  const std::string body(kBody, sizeof kBody - 1);
  auto refused = client.Post("/arx-chat/v1/conversations", body, "application/x-msgpack");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_NE(refused->body.find("not valid UTF-8"), std::string::npos) << refused->body;
  EXPECT_EQ(a_->Get("/arx-chat/v1/conversations"), conversations);
}

// More messages than a conversation keeps: A keeps the newest, every one counts as unread, and
// GET answers the bounded list, the newest last.
TEST_F(HostilePeersTest, FloodedConversationKeepsItsNewestMessages) {
  const int flood = 3 * kKept;
  const std::string tag = Unique("flood");
  for (int n = 0; n < flood; ++n) ASSERT_EQ(Say(*b_, kA, tag + "-" + std::to_string(n)), 200);
  const std::string last = tag + "-" + std::to_string(flood - 1);
  ASSERT_TRUE(Eventually([&] { return Messages(*a_, kB).count(last) == 1; }, 60s));
  rapidjson::Document list = Body(a_->Get(Conversation(kB) + "/messages"));
  ASSERT_TRUE(list.IsArray());
  EXPECT_EQ(list.Size(), static_cast<unsigned>(kKept));
  EXPECT_STREQ(list[list.Size() - 1]["body"].GetString(), last.c_str());
  EXPECT_STREQ(list[0]["body"].GetString(), (tag + "-" + std::to_string(flood - kKept)).c_str());
  rapidjson::Document conversation = Body(a_->Get(Conversation(kB)));
  ASSERT_TRUE(conversation.IsObject());
  EXPECT_GE(conversation["unreadMessageCount"].GetUint64(), static_cast<uint64_t>(flood));
  EXPECT_STREQ(conversation["lastMessage"]["body"].GetString(), last.c_str());
  // Read: the count goes, and the list stays the newest.
  ASSERT_EQ(a_->Put("/arx-chat/v1/conversations/active", R"({"id":")" + Id(kB) + R"("})"),
            "200 {}");
  EXPECT_TRUE(Eventually([&] {
    rapidjson::Document read = Body(a_->Get(Conversation(kB)));
    return read.IsObject() && read["unreadMessageCount"].GetUint64() == 0;
  }));
  ASSERT_EQ(a_->Delete("/arx-chat/v1/conversations/active"), "200 {}");
}

}  // namespace
