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

namespace {

using namespace std::chrono_literals;

// Resources for the host's store, keyed by path. The region in globals matches the DEV key in
// region_data, so the two have to be changed together.
constexpr char kSeed[] = R"({"resources": {
  "/data-store/v1/install-settings/globals": {"region": "DEV"},
  "/data-store/v1/system-settings/region_data":
      {"DEV": {"servers": {"chat": {"chat_host": "127.0.0.1", "chat_port": 5223}}}}
}})";

// A file that is missing or still empty gives an empty string, which lets WaitForPort poll before
// the host has written its port.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Checks every 20 ms for up to 20 seconds, then once more, so a condition that comes true during
// the last sleep still counts. The condition runs many times and must bear repeating.
template <typename F>
bool Eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

// One arx-devhost process serving the chat plugin, stopped with SIGTERM.
class DevHost {
 public:
  DevHost() {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = ::testing::TempDir() + "chat_http_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    // The temporary stream is closed at the end of this statement, so the seed is complete on disk
    // before the child starts.
    std::ofstream(dir_ + "/seed.json") << kSeed;
    // Port 0 leaves the choice to the host, and the test learns the number from the port file, so
    // no fixed port has to be free.
    std::vector<std::string> args = {ARX_DEVHOST_PROGRAM,
                                     "--plugin",
                                     ARX_PLUGIN_PATH,
                                     "--port",
                                     "0",
                                     "--port-file",
                                     dir_ + "/port",
                                     "--seed",
                                     dir_ + "/seed.json",
                                     "--log-file",
                                     dir_ + "/log",
                                     "--quiet"};
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // execv wants writable char pointers and a null at the end. They point into args, which
      // stays alive until the new program replaces this one.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit keeps the child from running the exit handlers and
      // flushing the stdio buffers it inherited from the test process.
      _exit(127);
    }
  }
  ~DevHost() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure that it has ended before its files are removed.
      // They must go first, since rmdir only removes an empty directory.
      waitpid(pid_, nullptr, 0);
    }
    for (const char* name : {"/seed.json", "/port", "/log"}) std::remove((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  // Returns 0 when no port appears in time, which SetUp turns into a failure that shows the host's
  // log.
  int WaitForPort() {
    Eventually([&] { return !ReadFile(dir_ + "/port").empty(); });
    std::string text = ReadFile(dir_ + "/port");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string log() const { return ReadFile(dir_ + "/log"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class ChatPluginHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = host_.WaitForPort();
    ASSERT_GT(port, 0) << host_.log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(30, 0);
  }

  // Joins status and body, as in "200 {...}", so one comparison covers both, and a failed
  // connection can't match an expected answer.
  std::string Get(const std::string& path) {
    auto r = client_->Get(path);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  void PutCore(const std::string& path, const std::string& json) {
    auto r = client_->Put("/core" + path, json, "application/json");
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 300) << r->body;
  }

  // Members are destroyed in reverse order, so the client goes before the host process is stopped.
  // Each test has its own host, so stored changes don't carry over.
  DevHost host_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ChatPluginHttpTest, ConfigFollowsThePlatformConfigurationInTheHostStore) {
  EXPECT_EQ(Get("/arx-chat/v1/config"),
            R"(200 {"ChatDomain":{},"VeySocial":{"AggressiveScanning":false,)"
            R"("ForceChatFilter":false,"QueueJobGraceSeconds":5,"SilenceChatWhileInGame":false}})");

  PutCore("/arx-platform-config/v1/namespaces/VeySocial",
          R"({"ForceChatFilter":true,"QueueJobGraceSeconds":0,"SilenceChatWhileInGame":true,)"
          R"("AggressiveScanning":false})");
  PutCore("/arx-platform-config/v1/namespaces/ChatDomain", R"({"ClubDomainName":"clubs"})");
  // This update lacks ClubDomainName, yet the expected answer still holds "clubs": updates are
  // merged field by field. Likewise the grace period sent as 0 above is served as 5.
  PutCore("/arx-platform-config/v1/namespaces/ChatDomain",
          R"({"RankedTeamDomainName":"ranked","PublicDomainName":"pub"})");
  const std::string expected =
      R"(200 {"ChatDomain":{"ClubDomainName":"clubs","PublicDomainName":"pub",)"
      R"("RankedTeamDomainName":"ranked"},"VeySocial":{"AggressiveScanning":false,)"
      R"("ForceChatFilter":true,"QueueJobGraceSeconds":5,"SilenceChatWhileInGame":true}})";
  // An answered PUT doesn't show that the plugin has taken the change, so the config is polled.
  EXPECT_TRUE(Eventually([&] { return Get("/arx-chat/v1/config") == expected; }))
      << Get("/arx-chat/v1/config");
}

TEST_F(ChatPluginHttpTest, SessionIsInitializingAfterStart) {
  EXPECT_EQ(Get("/arx-chat/v1/session"),
            R"(200 {"sessionExpire":0,"sessionState":"initializing"})");
}

TEST_F(ChatPluginHttpTest, OpenApiDocumentShowsTheChatEndpoints) {
  std::string openapi = Get("/openapi.json");
  for (const char* id :
       {"GetArxChatV1FriendsById", "PostArxChatV1FriendGroups",
        "PutArxChatV1ConversationsByIdClosed", "GetArxChatV1Config", "DeleteArxChatV1ErrorsById"}) {
    // The quotes make the id match as a whole JSON string, not as the start of a longer id.
    EXPECT_NE(openapi.find(std::string("\"") + id + "\""), std::string::npos) << id;
  }
}

}  // namespace
