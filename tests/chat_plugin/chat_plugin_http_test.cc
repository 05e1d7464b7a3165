// The chat plugin inside the development host, reached over HTTP as the
// client's user interface reaches it, with the core resources changed in the
// host's store at run time.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devhost_process.h"

namespace {

using arx::testing::DevhostProcess;
using arx::testing::Eventually;

using namespace std::chrono_literals;

// Every test gets a development host process of its own, started with this seed, and talks to it
// through one HTTP client. SetUp waits for the host's port before it builds the client, so
// requests may follow at once. PutCore changes resources under /core, and Get shows what the
// plugin then answers.
constexpr char kSeed[] = R"({"resources": {
  "/data-store/v1/install-settings/globals": {"region": "DEV"},
  "/data-store/v1/system-settings/region_data":
      {"DEV": {"servers": {"chat": {"chat_host": "127.0.0.1", "chat_port": 5223}}}}
}})";

class ChatPluginHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = host_.WaitForPort();
    ASSERT_GT(port, 0) << host_.log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(30, 0);
  }

  // Joins status and body, as in "200 {...}", so one comparison covers both. A request without a
  // response yields "no answer" instead of reading an empty result.
  std::string Get(const std::string& path) {
    auto r = client_->Get(path);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  void PutCore(const std::string& path, const std::string& json) {
    auto r = client_->Put("/core" + path, json, "application/json");
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 300) << r->body;
  }

  // Declared before the client, so it is up before SetUp runs and is destroyed after the client.
  DevhostProcess host_{ARX_DEVHOST_PROGRAM, ARX_PLUGIN_PATH, kSeed, ""};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ChatPluginHttpTest, ConfigFollowsThePlatformConfigurationInTheHostStore) {
  EXPECT_EQ(Get("/arx-chat/v1/config"),
            R"(200 {"ChatDomain":{},"VeySocial":{"AggressiveScanning":false,)"
            R"("ForceChatFilter":false,"QueueJobGraceSeconds":5,"SilenceChatWhileInGame":false}})");

  // The grace of 0 is not taken over: the expected answer keeps 5 while the other members change.
  PutCore("/arx-platform-config/v1/namespaces/VeySocial",
          R"({"ForceChatFilter":true,"QueueJobGraceSeconds":0,"SilenceChatWhileInGame":true,)"
          R"("AggressiveScanning":false})");
  PutCore("/arx-platform-config/v1/namespaces/ChatDomain", R"({"ClubDomainName":"clubs"})");
  // Leaves out ClubDomainName, yet "clubs" is still expected: an update merges into the known
  // names.
  PutCore("/arx-platform-config/v1/namespaces/ChatDomain",
          R"({"RankedTeamDomainName":"ranked","PublicDomainName":"pub"})");
  const std::string expected =
      R"(200 {"ChatDomain":{"ClubDomainName":"clubs","PublicDomainName":"pub",)"
      R"("RankedTeamDomainName":"ranked"},"VeySocial":{"AggressiveScanning":false,)"
      R"("ForceChatFilter":true,"QueueJobGraceSeconds":5,"SilenceChatWhileInGame":true}})";
  // The writes reach the plugin through the host's events, so the answer is polled until both
  // namespaces have arrived.
  EXPECT_TRUE(Eventually([&] { return Get("/arx-chat/v1/config") == expected; }))
      << Get("/arx-chat/v1/config");
}

TEST_F(ChatPluginHttpTest, SessionIsInitializingAfterStart) {
  EXPECT_EQ(Get("/arx-chat/v1/session"),
            R"(200 {"sessionExpire":0,"sessionState":"initializing"})");
}

TEST_F(ChatPluginHttpTest, OpenApiDocumentShowsTheChatEndpoints) {
  std::string openapi = Get("/openapi.json");
  // The quotes around the id keep a longer id that merely starts with it from matching.
  for (const char* id :
       {"GetArxChatV1FriendsById", "PostArxChatV1FriendGroups",
        "PutArxChatV1ConversationsByIdClosed", "GetArxChatV1Config", "DeleteArxChatV1ErrorsById"}) {
    EXPECT_NE(openapi.find(std::string("\"") + id + "\""), std::string::npos) << id;
  }
}

}  // namespace
