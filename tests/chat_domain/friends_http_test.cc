// Friends between players: two development hosts with the chat plugin, each logged in to the
// development chat service as its own account, show each other friend requests, friends,
// presences, groups and blocking over HTTP and the event stream. Where a friend's other
// devices matter, bare XMPP clients of ours stand in for them.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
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

// Accounts of their own, so that the session tests' account states never meet these.
constexpr int kA = 1005;
constexpr int kB = 1006;

std::string Id(int account) { return std::to_string(account); }

// The member `field` of the JSON object in `answer` ("<status> <body>"), as text; numbers and
// booleans in their JSON spelling; "" when absent.
std::string Field(const std::string& answer, const char* field) {
  size_t space = answer.find(' ');
  if (space == std::string::npos) return "";
  rapidjson::Document d;
  d.Parse(answer.c_str() + space + 1);
  if (!d.IsObject() || !d.HasMember(field)) return "";
  const rapidjson::Value& v = d[field];
  if (v.IsString()) return v.GetString();
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  if (v.IsUint64()) return std::to_string(v.GetUint64());
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  return "";
}

// The id of the group called `name` in a GET friend-groups answer; -1 when missing.
int64_t GroupId(const std::string& answer, const std::string& name) {
  size_t space = answer.find(' ');
  rapidjson::Document d;
  d.Parse(answer.c_str() + space + 1);
  if (!d.IsArray()) return -1;
  for (const auto& group : d.GetArray()) {
    if (group["name"].GetString() == name) return group["id"].GetInt64();
  }
  return -1;
}

// The direction of the request from `id` in a host's list of friend requests; "" when none.
std::string RequestDirection(ChatHost& host, int id) {
  std::string answer = host.Get("/arx-chat/v1/friend-requests");
  rapidjson::Document d;
  d.Parse(answer.c_str() + std::min(answer.size(), answer.find(' ') + 1));
  if (!d.IsArray()) return "";
  for (const auto& request : d.GetArray()) {
    if (request["id"].GetUint64() == static_cast<uint64_t>(id))
      return request["direction"].GetString();
  }
  return "";
}

std::string Event(const std::string& uri, const char* type) {
  return R"("uri":")" + uri + R"(","eventType":")" + type + R"(")";
}

// A request or friend with `id` published by Create, alone at its own path or in the list
// that goes out when the first ones are stored together.
std::string CreatedIn(const std::string& list, int id) {
  return R"re("uri":")re" + list + "(/" + std::to_string(id) +
         R"re()?","eventType":"Create","data":.*"id":)re" + std::to_string(id) + "[,}]";
}

class FriendsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(service_.Run("start"));
    // Every test starts from players who know nobody.
    for (int id : {kA, kB}) ASSERT_TRUE(service_.Run("reset-social " + Id(id)));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (ChatHost* host : {a_.get(), b_.get()})
        if (host) std::cerr << "--- host of " << host->account() << "\n" << host->log();
    }
  }

  std::unique_ptr<ChatHost> Online(int account) {
    auto host = std::make_unique<ChatHost>(service_, account);
    std::string error;
    EXPECT_TRUE(host->Start(&error)) << error;
    host->LogIn();
    EXPECT_TRUE(host->WaitLoaded()) << host->Get("/arx-chat/v1/session") << host->log();
    return host;
  }

  // A asks B by name and B accepts; both lists then hold the other.
  void BefriendAB() {
    ASSERT_EQ(
        a_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_->display_name() + R"("})"),
        "200 {}");
    ASSERT_TRUE(Eventually([&] { return RequestDirection(*b_, kA) == "in"; }))
        << b_->Get("/arx-chat/v1/friend-requests");
    ASSERT_EQ(b_->Put("/arx-chat/v1/friend-requests/" + Id(kA), "{}").substr(0, 3), "200");
    ASSERT_TRUE(Eventually([&] {
      return a_->Get("/arx-chat/v1/friends/" + Id(kB)).rfind("200", 0) == 0 &&
             b_->Get("/arx-chat/v1/friends/" + Id(kA)).rfind("200", 0) == 0;
    }));
  }

  // A bare client of A's account with `resource` that announces `show` (empty: none).
  std::unique_ptr<XmppConnection> Device(int account, const std::string& resource,
                                         const std::string& show) {
    auto device = std::make_unique<XmppConnection>();
    auto settings = XmppConnection::Settings(service_, static_cast<size_t>(account - 1001));
    settings.resource = resource;
    device->Start(settings);
    EXPECT_TRUE(device->WaitForState(arx::xmpp::EngineState::Open));
    Announce(*device, show);
    return device;
  }

  // `status_message` goes into the game data of the presence's status when not empty.
  void Announce(XmppConnection& device, const std::string& show,
                const std::string& status_message = "") {
    std::string text = "<presence>";
    if (!show.empty()) text += "<show>" + show + "</show>";
    if (!status_message.empty()) {
      text += "<status>&lt;body&gt;&lt;statusMsg&gt;" + status_message +
              "&lt;/statusMsg&gt;&lt;/body&gt;</status>";
    }
    text += "</presence>";
    device.RunOnThread([&] {
      auto stanza = arx::xmpp::XmlElement::ParseElement(text);
      ASSERT_TRUE(stanza);
      device.pump()->Client()->SendStanza(*stanza);
    });
  }

  bool FriendShows(ChatHost& host, int friend_id, const std::string& availability,
                   const std::string& display_group) {
    return Eventually([&] {
      std::string entry = host.Get("/arx-chat/v1/friends/" + Id(friend_id));
      return Field(entry, "availability") == availability &&
             Field(entry, "displayGroupId") == display_group;
    });
  }

  static DevService service_;
  std::unique_ptr<ChatHost> a_;
  std::unique_ptr<ChatHost> b_;
};

DevService FriendsHttpTest::service_;

TEST_F(FriendsHttpTest, RequestsAreWithdrawnDeclinedAcceptedAndFriendsRemovedOnBothSides) {
  a_ = Online(kA);
  b_ = Online(kB);
  const std::string request_body = R"({"name":")" + b_->display_name() + R"("})";
  const std::string a_request_at_b = "/arx-chat/v1/friend-requests/" + Id(kA);
  const std::string b_request_at_a = "/arx-chat/v1/friend-requests/" + Id(kB);
  uint64_t flashes = b_->Counter("ux-flash");

  // Asked by name: A sees it outgoing, B incoming, and B's window flashes.
  b_->Mark();
  ASSERT_EQ(a_->Post("/arx-chat/v1/friend-requests", request_body), "200 {}");
  ASSERT_TRUE(b_->WaitForEventMatching(CreatedIn("/arx-chat/v1/friend-requests", kA)))
      << b_->Events();
  EXPECT_EQ(RequestDirection(*b_, kA), "in");
  EXPECT_TRUE(Eventually([&] { return RequestDirection(*a_, kB) == "out"; }));
  EXPECT_TRUE(Eventually([&] { return b_->Counter("ux-flash") == flashes + 1; }));

  // Withdrawn by A.
  b_->Mark();
  EXPECT_EQ(a_->Delete(b_request_at_a), "200 {}");
  EXPECT_TRUE(b_->WaitForEvent(Event(a_request_at_b, "Delete"))) << b_->Events();
  EXPECT_TRUE(Eventually([&] { return a_->Get("/arx-chat/v1/friend-requests") == "200 []"; }));

  // Declined by B.
  a_->Mark();
  ASSERT_EQ(a_->Post("/arx-chat/v1/friend-requests", request_body), "200 {}");
  ASSERT_TRUE(Eventually([&] { return RequestDirection(*b_, kA) == "in"; }));
  EXPECT_EQ(b_->Delete(a_request_at_b), "200 {}");
  EXPECT_TRUE(a_->WaitForEvent(Event(b_request_at_a, "Delete"))) << a_->Events();
  EXPECT_TRUE(Eventually([&] { return b_->Get("/arx-chat/v1/friend-requests") == "200 []"; }));
  // Nothing is pending any more: a second decline is refused instead of ending anything.
  EXPECT_EQ(b_->Delete(a_request_at_b),
            R"(404 {"httpStatus":404,"message":"Invalid friend request ID"})");

  // Accepted by B: both lists hold the other, the requests are gone.
  a_->Mark();
  b_->Mark();
  ASSERT_EQ(a_->Post("/arx-chat/v1/friend-requests", request_body), "200 {}");
  ASSERT_TRUE(Eventually([&] { return RequestDirection(*b_, kA) == "in"; }));
  EXPECT_EQ(b_->Put(a_request_at_b, "{}"), "200 {}");
  EXPECT_TRUE(a_->WaitForEventMatching(CreatedIn("/arx-chat/v1/friends", kB))) << a_->Events();
  EXPECT_TRUE(b_->WaitForEventMatching(CreatedIn("/arx-chat/v1/friends", kA))) << b_->Events();
  EXPECT_EQ(Field(b_->Get("/arx-chat/v1/friends/" + Id(kA)), "name"), a_->display_name());
  EXPECT_TRUE(Eventually([&] {
    return a_->Get("/arx-chat/v1/friend-requests") == "200 []" &&
           b_->Get("/arx-chat/v1/friend-requests") == "200 []";
  }));

  // Removed by A: gone from both lists, and A's open conversation with B goes with it.
  ASSERT_EQ(a_->Post("/arx-chat/v1/conversations", R"({"id":")" + Id(kB) + R"(","type":"chat"})")
                .substr(0, 3),
            "200");
  ASSERT_EQ(a_->Put("/arx-chat/v1/conversations/active", R"({"id":")" + Id(kB) + R"("})"),
            "200 {}");
  a_->Mark();
  b_->Mark();
  EXPECT_EQ(a_->Delete("/arx-chat/v1/friends/" + Id(kB)), "200 {}");
  EXPECT_TRUE(b_->WaitForEvent(Event("/arx-chat/v1/friends/" + Id(kA), "Delete"))) << b_->Events();
  EXPECT_TRUE(a_->WaitForEvent(Event("/arx-chat/v1/conversations/active", "Delete")))
      << a_->EventsSinceMark();
  EXPECT_EQ(a_->Get("/arx-chat/v1/conversations/active"),
            R"(404 {"httpStatus":404,"message":"No active conversation set"})");
  EXPECT_EQ(a_->Get("/arx-chat/v1/conversations/" + Id(kB)),
            R"(404 {"httpStatus":404,"message":"Conversation ID not found"})");
  EXPECT_NE(a_->Get("/arx-chat/v1/settings/closed-conversations").find(R"(")" + Id(kB) + R"(":)"),
            std::string::npos)
      << a_->Get("/arx-chat/v1/settings");
  EXPECT_EQ(a_->Get("/arx-chat/v1/friends/" + Id(kB)),
            R"(404 {"httpStatus":404,"message":"Invalid friend ID"})");
  EXPECT_EQ(a_->Get("/arx-chat/v1/friends"), "200 []");

  // A name nobody has is an error from the service, and nothing is pending afterwards.
  std::string unknown = a_->Post("/arx-chat/v1/friend-requests", R"({"name":"NoSuchPlayer"})");
  EXPECT_EQ(unknown.substr(0, 3), "404") << unknown;
  EXPECT_EQ(a_->Get("/arx-chat/v1/friend-requests"), "200 []");
}

// A's devices log in and out beside B's plugin: the desktop resource wins, a phone shows as
// "mobile" (in group 10001 with "chatGroupMobile" on), any other resource alone is offline.
TEST_F(FriendsHttpTest, FriendsPresencesFollowTheirDevices) {
  a_ = Online(kA);
  b_ = Online(kB);
  BefriendAB();
  // From here on A is only bare clients: the desktop one uses the plugin's resource.
  a_.reset();
  ASSERT_TRUE(b_->Put("/arx-chat/v1/settings/chatGroupMobile", "true").rfind("200", 0) == 0);
  EXPECT_TRUE(FriendShows(*b_, kA, "offline", "0")) << b_->Get("/arx-chat/v1/friends/" + Id(kA));

  auto desktop = Device(kA, "QS", "");
  EXPECT_TRUE(FriendShows(*b_, kA, "chat", "0")) << b_->Get("/arx-chat/v1/friends/" + Id(kA));
  Announce(*desktop, "away");
  EXPECT_TRUE(FriendShows(*b_, kA, "away", "0")) << b_->Get("/arx-chat/v1/friends/" + Id(kA));

  // A second, non-mobile resource changes nothing while the desktop is there, and does not
  // make A available alone.
  b_->Mark();
  auto tablet = Device(kA, "tablet", "chat");
  auto phone = Device(kA, "phone", "mobile");
  // B has taken both presences once it published A for each of them.
  const std::string a_updated = Event("/arx-chat/v1/friends/" + Id(kA), "Update");
  EXPECT_TRUE(b_->WaitForEvents(
      [&](const std::string& all, size_t from) {
        int seen = 0;
        for (size_t at = all.find(a_updated, from); at != std::string::npos;
             at = all.find(a_updated, at + 1)) {
          ++seen;
        }
        return seen >= 2;
      },
      20s))
      << b_->EventsSinceMark();
  std::string shown = b_->Get("/arx-chat/v1/friends/" + Id(kA));
  EXPECT_EQ(Field(shown, "availability"), "away") << shown;
  EXPECT_EQ(Field(shown, "displayGroupId"), "0") << shown;
  desktop.reset();
  EXPECT_TRUE(FriendShows(*b_, kA, "mobile", "10001")) << b_->Get("/arx-chat/v1/friends/" + Id(kA));
  // The mobile meta group can be turned off and on again: A moves out and back.
  ASSERT_TRUE(b_->Put("/arx-chat/v1/settings/chatGroupMobile", "false").rfind("200", 0) == 0);
  EXPECT_TRUE(FriendShows(*b_, kA, "mobile", "0"));
  ASSERT_TRUE(b_->Put("/arx-chat/v1/settings/chatGroupMobile", "true").rfind("200", 0) == 0);
  EXPECT_TRUE(FriendShows(*b_, kA, "mobile", "10001"));

  // Back on the desktop: out of the mobile group.
  desktop = Device(kA, "QS", "");
  EXPECT_TRUE(FriendShows(*b_, kA, "chat", "0")) << b_->Get("/arx-chat/v1/friends/" + Id(kA));
  desktop.reset();
  phone.reset();
  EXPECT_TRUE(FriendShows(*b_, kA, "offline", "0")) << b_->Get("/arx-chat/v1/friends/" + Id(kA));
  tablet.reset();
}

// B's status message holds a word of the sanitizer's list: A's event stream and A's answers
// both show it masked, in the status message and in the friend's game data alike.
TEST_F(FriendsHttpTest, AFriendsStatusMessageIsFilteredInEventsAsInAnswers) {
  a_ = Online(kA);
  b_ = Online(kB);
  BefriendAB();
  b_.reset();
  const std::string b_at_a = "/arx-chat/v1/friends/" + Id(kB);
  a_->Mark();
  auto desktop = Device(kB, "QS", "");
  Announce(*desktop, "", "darn queue");
  EXPECT_TRUE(
      a_->WaitForEventMatching(R"re("uri":")re" + b_at_a +
                               R"re(","eventType":"Update".*"statusMessage":"\*\*\*\* queue")re"))
      << a_->EventsSinceMark();
  std::string answer = a_->Get(b_at_a);
  EXPECT_EQ(Field(answer, "statusMessage"), "**** queue") << answer;
  EXPECT_NE(answer.find(R"("statusMsg":"**** queue")"), std::string::npos) << answer;
  // A later change fences the stream: nothing before it carried the word unmasked.
  Announce(*desktop, "away", "good games");
  EXPECT_TRUE(a_->WaitForEventMatching(R"re("statusMessage":"good games")re"))
      << a_->EventsSinceMark();
  EXPECT_EQ(a_->EventsSinceMark().find("darn"), std::string::npos) << a_->EventsSinceMark();
}

TEST_F(FriendsHttpTest, GroupsChangeOneThingAtATimeAndTheirFlagsSurviveARestart) {
  a_ = Online(kA);
  b_ = Online(kB);
  BefriendAB();
  const std::string a_at_b = "/arx-chat/v1/friends/" + Id(kA);

  ASSERT_EQ(b_->Post("/arx-chat/v1/friend-groups", R"({"name":"Raid"})"), "200 {}");
  int64_t raid = GroupId(b_->Get("/arx-chat/v1/friend-groups"), "Raid");
  ASSERT_GT(raid, 0);
  EXPECT_NE(raid, 10000);
  EXPECT_NE(raid, 10001);
  const std::string group = "/arx-chat/v1/friend-groups/" + std::to_string(raid);
  EXPECT_EQ(b_->Post("/arx-chat/v1/friend-groups", R"({"name":"Raid"})").substr(0, 3), "409");

  // A into the group, with a note; the server keeps both.
  ASSERT_EQ(b_->Put(a_at_b, R"({"groupId":)" + std::to_string(raid) + R"(,"note":"tank"})"),
            "200 {}");
  EXPECT_TRUE(
      Eventually([&] { return Field(b_->Get(a_at_b), "groupId") == std::to_string(raid); }));
  EXPECT_EQ(Field(b_->Get(a_at_b), "note"), "tank");

  struct Case {
    const char* what;
    std::string path;
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {"rename", group, R"({"name":"Raiders","priority":-1})", "200 {}"},
      {"priority", group, R"({"priority":7})", "200 {}"},
      {"collapse", group, R"({"collapsed":true,"priority":-1})", "200 {}"},
      {"two at once", group, R"({"name":"Other","priority":3,"collapsed":true})",
       R"(400 {"httpStatus":400,"message":"Can't update multiple values simultaneously"})"},
      {"meta group rename", "/arx-chat/v1/friend-groups/10001",
       R"({"name":"Phones","priority":-1,"collapsed":true})",
       R"(423 {"httpStatus":423,"message":"cannot change the name of a meta group"})"},
      {"meta group priority", "/arx-chat/v1/friend-groups/10001",
       R"({"priority":4,"collapsed":true})",
       R"(423 {"httpStatus":423,"message":"cannot change the priority of a meta group"})"},
      {"default group rename", "/arx-chat/v1/friend-groups/0", R"({"name":"Mine","priority":-1})",
       R"(423 {"httpStatus":423,"message":"cannot change the name of the default group"})"},
      {"unknown group", "/arx-chat/v1/friend-groups/4242", R"({"name":"X"})",
       R"(404 {"httpStatus":404,"message":"Invalid friend group ID"})"},
  };
  ASSERT_TRUE(b_->Put("/arx-chat/v1/settings/chatGroupMobile", "true").rfind("200", 0) == 0);
  ASSERT_TRUE(Eventually(
      [&] { return b_->Get("/arx-chat/v1/friend-groups").find("MOBILE") != std::string::npos; }));
  for (const Case& c : cases) {
    EXPECT_EQ(b_->Put(c.path, c.body), c.answer) << c.what;
  }
  EXPECT_EQ(Field(b_->Get(group), "name"), "Raiders");
  EXPECT_EQ(Field(b_->Get(group), "priority"), "7");
  EXPECT_EQ(Field(b_->Get(group), "collapsed"), "true");
  EXPECT_EQ(b_->Delete("/arx-chat/v1/friend-groups/0"),
            R"(423 {"httpStatus":423,"message":"cannot delete the default group"})");

  // The collapsed flag comes back from the settings after a restart of B's client.
  b_->Stop();
  std::string error;
  ASSERT_TRUE(b_->Start(&error)) << error;
  b_->LogIn();
  ASSERT_TRUE(b_->WaitLoaded());
  ASSERT_TRUE(Eventually([&] {
    return GroupId(b_->Get("/arx-chat/v1/friend-groups"), "Raiders") == raid;
  })) << b_->Get("/arx-chat/v1/friend-groups");
  EXPECT_TRUE(Eventually([&] { return Field(b_->Get(group), "collapsed") == "true"; }))
      << b_->Get(group);
  EXPECT_EQ(Field(b_->Get(group), "priority"), "7");

  // Deleting the group moves A back to the default group through the server's pushes.
  b_->Mark();
  EXPECT_EQ(b_->Delete(group), "200 {}");
  EXPECT_TRUE(Eventually([&] { return Field(b_->Get(a_at_b), "groupId") == "0"; }))
      << b_->Get(a_at_b);
  EXPECT_EQ(GroupId(b_->Get("/arx-chat/v1/friend-groups"), "Raiders"), -1);
  EXPECT_EQ(Field(b_->Get(a_at_b), "note"), "tank");
}

TEST_F(FriendsHttpTest, BlockingEndsTheFriendshipAndUnblockingOnlyAllowsANewOne) {
  a_ = Online(kA);
  b_ = Online(kB);
  BefriendAB();
  const std::string blocked_a = "/arx-chat/v1/blocked-players/" + Id(kA);

  EXPECT_EQ(b_->Post("/arx-chat/v1/blocked-players", R"({"id":)" + Id(kB) + "}"),
            R"(403 {"httpStatus":403,"message":"attempting to block self"})");
  a_->Mark();
  ASSERT_EQ(b_->Post("/arx-chat/v1/blocked-players",
                     R"({"id":)" + Id(kA) + R"(,"name":")" + a_->display_name() + R"("})"),
            "200 {}");
  EXPECT_TRUE(Eventually([&] { return b_->Get(blocked_a).rfind("200", 0) == 0; }));
  EXPECT_EQ(b_->Get("/arx-chat/v1/friends/" + Id(kA)),
            R"(404 {"httpStatus":404,"message":"Invalid friend ID"})");
  EXPECT_TRUE(a_->WaitForEvent(Event("/arx-chat/v1/friends/" + Id(kB), "Delete"))) << a_->Events();
  // B's own Delete of A goes out when the server's roster push comes, which may be after the
  // block's answer: it belongs to the block, not to what follows.
  EXPECT_TRUE(b_->WaitForEvent(Event("/arx-chat/v1/friends/" + Id(kA), "Delete"))) << b_->Events();

  // While blocked, A cannot ask again, and what A's other client sends B (a presence and a
  // message) reaches neither B's friends nor B's requests.
  b_->Mark();
  std::string refused =
      a_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_->display_name() + R"("})");
  EXPECT_NE(refused.substr(0, 3), "200") << refused;
  EXPECT_EQ(a_->Get("/arx-chat/v1/friend-requests"), "200 []");
  auto tablet = Device(kA, "tablet", "");
  const std::string b_address = "sum" + Id(kB) + "@" + service_.domain;
  tablet->RunOnThread([&] {
    for (const std::string& text :
         {"<presence to='" + b_address + "'/>",
          "<message type='chat' to='" + b_address + "'><body>still there?</body></message>",
          std::string("<iq type='get' id='after-both'><ping xmlns='urn:xmpp:ping'/></iq>")}) {
      auto stanza = arx::xmpp::XmlElement::ParseElement(text);
      ASSERT_TRUE(stanza);
      tablet->pump()->Client()->SendStanza(*stanza);
    }
  });
  // The server has dealt with both once it answered the ping that followed them; B's own
  // request after that comes back behind anything the server sent B before.
  ASSERT_TRUE(
      Eventually([&] { return tablet->RawInput().find("after-both") != std::string::npos; }));
  EXPECT_EQ(b_->Post("/arx-chat/v1/friend-requests", R"({"name":"NoSuchPlayer"})").substr(0, 3),
            "404");
  EXPECT_EQ(b_->Get("/arx-chat/v1/friends"), "200 []");
  EXPECT_EQ(b_->Get("/arx-chat/v1/friend-requests"), "200 []");
  ASSERT_TRUE(b_->Fence());
  // Nothing of A's presence or message reached B. (The block's own aftermath, the service's
  // pushes and the list they make B ask for again, may still come in meanwhile: a block of a
  // friend whose friendship the service already ended answers without a roster request.)
  const std::string since = b_->EventsSinceMark();
  for (const std::string& path :
       {"/arx-chat/v1/friends/" + Id(kA) + R"(","eventType":"Create)",
        "/arx-chat/v1/friends/" + Id(kA) + R"(","eventType":"Update)",
        "/arx-chat/v1/friend-requests/" + Id(kA), "/arx-chat/v1/conversations/" + Id(kA)}) {
    EXPECT_EQ(since.find(path), std::string::npos) << path << "\n" << since;
  }
  // Unblocked: no friendship comes back, but A may ask again and B sees it.
  EXPECT_EQ(b_->Delete(blocked_a), "200 {}");
  EXPECT_EQ(b_->Get(blocked_a).substr(0, 3), "404");
  EXPECT_EQ(b_->Get("/arx-chat/v1/friends"), "200 []");
  b_->Mark();
  ASSERT_EQ(a_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_->display_name() + R"("})"),
            "200 {}");
  EXPECT_TRUE(b_->WaitForEventMatching(CreatedIn("/arx-chat/v1/friend-requests", kA)))
      << b_->Events();

  // Someone who is no friend is blocked all the same, and the answer says so.
  const int stranger = 1007;  // an account that is no friend of B
  ASSERT_EQ(b_->Post("/arx-chat/v1/blocked-players", R"({"id":)" + Id(stranger) + "}"), "200 {}");
  EXPECT_TRUE(Eventually([&] {
    return b_->Get("/arx-chat/v1/blocked-players/" + Id(stranger)).rfind("200", 0) == 0;
  }));
  EXPECT_EQ(b_->Delete("/arx-chat/v1/blocked-players/" + Id(stranger)), "200 {}");
}

// The first roster of a player without friends publishes nothing and the data check marks
// the session loaded; with friends, the list goes out once.
// Requests that wait for a player's login come in one list, and the window flashes once for
// it, not once a request.
TEST_F(FriendsHttpTest, RequestsWaitingAtLoginFlashTheWindowOnce) {
  const int others[] = {1007, 1008};
  for (int id : others) ASSERT_TRUE(service_.Run("reset-social " + Id(id)));
  const std::string b_name = service_.DisplayName(kB);
  a_ = Online(kA);
  ASSERT_EQ(a_->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b_name + R"("})"), "200 {}");
  for (int id : others) {
    auto device = Device(id, "QS", "");
    const std::string ask = "ask-" + Id(id);
    device->RunOnThread([&] {
      auto stanza = arx::xmpp::XmlElement::ParseElement(
          "<iq type='set' id='" + ask + "'><query xmlns='jabber:iq:orvolabs:roster'><item name='" +
          b_name + "' subscription='pending_out'/></query></iq>");
      ASSERT_TRUE(stanza);
      device->pump()->Client()->SendStanza(*stanza);
    });
    ASSERT_TRUE(Eventually([&] { return device->RawInput().find(ask) != std::string::npos; }));
  }
  b_ = Online(kB);
  ASSERT_TRUE(Eventually([&] {
    return RequestDirection(*b_, kA) == "in" && RequestDirection(*b_, others[0]) == "in" &&
           RequestDirection(*b_, others[1]) == "in";
  })) << b_->Get("/arx-chat/v1/friend-requests");
  EXPECT_TRUE(Eventually([&] { return b_->Counter("ux-flash") >= 1; }));
  ASSERT_TRUE(b_->Fence());
  EXPECT_EQ(b_->Counter("ux-flash"), 1u);
  for (int id : others) EXPECT_TRUE(service_.Run("reset-social " + Id(id)));
}

TEST_F(FriendsHttpTest, FirstRosterPublishesTheListOnceWhenThereAreFriends) {
  b_ = Online(kB);
  EXPECT_EQ(b_->Get("/arx-chat/v1/friends"), "200 []");
  EXPECT_EQ(b_->log().find("friend(s) recognized for your roster"), std::string::npos);

  a_ = Online(kA);
  BefriendAB();
  b_->Stop();
  std::string error;
  ASSERT_TRUE(b_->Start(&error)) << error;
  b_->LogIn();
  ASSERT_TRUE(b_->WaitLoaded());
  EXPECT_TRUE(b_->WaitForEventMatching(CreatedIn("/arx-chat/v1/friends", kA))) << b_->Events();
  // A second list would come from a second roster answer, ahead of the answer to B's request
  // that follows; once that answer is in, the roster was taken only once.
  EXPECT_EQ(b_->Post("/arx-chat/v1/friend-requests", R"({"name":"NoSuchPlayer"})").substr(0, 3),
            "404");
  ASSERT_TRUE(b_->Fence());
  std::string log = b_->log();
  size_t first = log.find("friend(s) recognized for your roster");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("friend(s) recognized for your roster", first + 1), std::string::npos);
}

}  // namespace
