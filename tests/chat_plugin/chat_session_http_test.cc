// The chat session end to end: the plugin in the development host, logged in
// to the development chat service, observed over HTTP, its event stream and
// its log, while the core resources and the service change under it.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dev_service.h"
#include "devhost_event_reader.h"
#include "devhost_process.h"

namespace {

using arx::testing::DevhostProcess;
using arx::testing::Eventually;
using arx::xmpp::testing::DevService;

using namespace std::chrono_literals;

// Where in `text` each of `parts` is found, in order; false when one is missing.
bool InOrder(const std::string& text, std::initializer_list<std::string> parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// The session states in the order the plugin published them. Each change goes
// out under the resource's own event name and as "OnJsonApiEvent"; only the
// first is read.
std::vector<std::string> SessionStates(const std::string& events) {
  static const std::regex kState(
      R"re("name":"OnJsonApiEvent_arx-chat_v1_session".*"sessionState":"([a-z]+)")re");
  std::vector<std::string> states;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, kState)) states.push_back(match[1]);
  }
  return states;
}

// The same state published again (each data signal checks the load anew) is
// one step for these tests.
std::vector<std::string> Steps(std::vector<std::string> states) {
  states.erase(std::unique(states.begin(), states.end()), states.end());
  return states;
}

std::string Joined(const std::vector<std::string>& states) {
  std::string text;
  for (const std::string& state : states) text += state + " ";
  return text;
}

// The numbers of the event stream's lines that match `pattern`.
std::vector<size_t> LinesMatching(const std::string& events, const std::string& pattern) {
  const std::regex expression(pattern);
  std::vector<size_t> found;
  std::istringstream lines(events);
  size_t number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    if (std::regex_search(line, expression)) found.push_back(number);
  }
  return found;
}

// The first of `numbers` above `after`; SIZE_MAX when there is none.
size_t FirstAfter(const std::vector<size_t>& numbers, size_t after) {
  for (size_t number : numbers) {
    if (number > after) return number;
  }
  return SIZE_MAX;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The threads of a process whose name starts with `prefix`.
int ThreadsNamed(pid_t pid, const std::string& prefix) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  closedir(tasks);
  return count;
}

constexpr char kConnected[] = R"("sessionState":"connected")";
constexpr char kLoaded[] = R"("sessionState":"loaded")";
constexpr char kDisconnected[] = R"("sessionState":"disconnected")";

class ChatSessionHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    // The host trusts the development authority the way a user's machine
    // trusts the real one: through the TLS trust store, not by switching
    // certificate checks off.
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override {
    ASSERT_TRUE(service_.Run("start"));
    for (int id = 1001; id <= 1004; ++id) {
      service_.Run("account-state " + std::to_string(id) + " ok");
    }
  }

  void TearDown() override {
    if (HasFailure() && host_) std::cerr << host_->log();
    events_.reset();
    host_.reset();
    for (int id = 1001; id <= 1004; ++id) {
      service_.Run("account-state " + std::to_string(id) + " ok");
    }
  }

  void StartHost(int chat_port = 0) {
    std::string seed = std::string(R"({"resources": {
      "/data-store/v1/install-settings/globals": {"region": "DEV"},
      "/data-store/v1/system-settings/region_data": {"DEV": {"servers": {"chat": {
          "chat_host": "127.0.0.1", "chat_port": )") +
                       std::to_string(chat_port ? chat_port : service_.tls_port) +
                       R"(, "allow_self_signed_cert": false}}}},
      "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled": false
    }})";
    host_ = std::make_unique<DevhostProcess>(ARX_DEVHOST_PROGRAM, ARX_PLUGIN_PATH, seed, "");
    int port = host_->WaitForPort();
    ASSERT_GT(port, 0) << host_->log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(30, 0);
    events_ = std::make_unique<arx::testing::DevhostEventReader>(port);
  }

  // An account's index in the service's list, from its id.
  static size_t Index(int id) { return static_cast<size_t>(id - 1001); }

  void PutCore(const std::string& path, const std::string& json) {
    auto r = client_->Put("/core" + path, json, "application/json");
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 300) << r->body;
  }
  void PutCredentials(int id, const std::string& password) {
    host_->WatchSecret(password);
    PutCore("/arx-login/v1/login-platform-credentials", R"({"username":"sum)" + std::to_string(id) +
                                                            R"(","password":")" + password +
                                                            R"(","gasToken":null})");
  }
  void PutLoginSession(int id) {
    PutCore("/arx-login/v1/session", R"({"state":"SUCCEEDED","accountId":)" + std::to_string(id) +
                                         R"(,"username":"sum)" + std::to_string(id) +
                                         R"(","isNewPlayer":false,"gasToken":null})");
  }
  void LogIn(int id) {
    PutCredentials(id, service_.accounts.at(Index(id)).second);
    PutLoginSession(id);
  }
  std::string Session() {
    auto r = client_->Get("/arx-chat/v1/session");
    return r ? r->body : "no answer";
  }
  bool SessionIs(const char* state, std::chrono::seconds limit = 20s) {
    return Eventually([&] { return Session().find(state) != std::string::npos; }, limit);
  }
  size_t LogCount(const std::string& text) {
    std::string log = host_->log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  bool LogHas(const std::string& text, std::chrono::seconds limit = 20s) {
    return Eventually([&] { return host_->log().find(text) != std::string::npos; }, limit);
  }
  // The delays of the reconnection attempts the log announced so far, in order, and where the
  // last announcement ends.
  std::vector<int> ReconnectDelays(size_t* end = nullptr) {
    static const std::regex line("next reconnection attempt will be in ([0-9]+) seconds");
    const std::string log = host_->log();
    std::vector<int> delays;
    for (std::sregex_iterator it(log.begin(), log.end(), line), last; it != last; ++it) {
      delays.push_back(std::stoi((*it)[1]));
      if (end) *end = static_cast<size_t>(it->position() + it->length());
    }
    return delays;
  }
  // Waits until the log has announced two reconnects after a loss, each delay drawn within its
  // step of the back-off: 1-2 s, then 2-4 s (a resume at once before them aside).
  ::testing::AssertionResult LogsGrowingDelays() {
    std::vector<int> delays;
    Eventually([&] {
      delays = ReconnectDelays();
      if (!delays.empty() && delays.front() == 0) delays.erase(delays.begin());
      return delays.size() >= 2;
    });
    if (delays.size() >= 2 && delays[0] >= 1 && delays[0] <= 2 && delays[1] >= 2 && delays[1] <= 4)
      return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << "delays:";
    for (int delay : delays) failure << " " << delay;
    return failure << "\n" << host_->log();
  }
  std::string RunScript(const std::string& command) {
    std::string line =
        "bash '" + service_.script + "' " + command + " '" + service_.dir + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  static DevService service_;
  std::unique_ptr<DevhostProcess> host_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<arx::testing::DevhostEventReader> events_;
};

DevService ChatSessionHttpTest::service_;

TEST_F(ChatSessionHttpTest, PlainCredentialsConnectThenTheDataCheckLoads) {
  StartHost();
  PutCredentials(1001, service_.accounts.at(0).second);
  // Credentials alone are not enough: the login session has not succeeded yet.
  EXPECT_NE(Session().find(R"("initializing")"), std::string::npos);
  PutLoginSession(1001);
  ASSERT_TRUE(SessionIs(kConnected) || SessionIs(kLoaded)) << Session();
  ASSERT_TRUE(SessionIs(kLoaded, 15s)) << Session();
  EXPECT_TRUE(Eventually([&] {
    return InOrder(events_->text(), {kConnected, kLoaded});
  })) << events_->text();
  std::string log = host_->log();
  // The connected follow-up may run while the login still waits for its
  // result, so "authentication successful" can come after Connected.
  EXPECT_TRUE(InOrder(
      log, {"entering connection state 'Connecting'", "entering connection state 'Connected'",
            "Did not receive timely roster data for plugin!"}))
      << log;
  EXPECT_NE(log.find("authentication successful"), std::string::npos);
  // The own record was announced and the activity report reached the service.
  EXPECT_NE(events_->text().find("/arx-chat/v1/me"), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    return arx::testing::ReadFile(service_.dir + "/activity.log").find("sum1001") !=
           std::string::npos;
  }));
}

TEST_F(ChatSessionHttpTest, AccessTokenLogsInWithTheTokenMechanism) {
  StartHost();
  std::string token = RunScript("token 1002");
  ASSERT_FALSE(token.empty());
  host_->WatchSecret(token);
  PutCore("/osa-auth/v1/authorization/access-token",
          R"({"token":")" + token + R"(","scopes":["openid"],"expiry":0})");
  PutLoginSession(1002);
  ASSERT_TRUE(SessionIs(kLoaded, 20s)) << Session() << host_->log();
  EXPECT_EQ(host_->log().find(token), std::string::npos);
}

TEST_F(ChatSessionHttpTest, RefusedCredentialsSuspendUntilNewOnesArrive) {
  StartHost();
  PutCredentials(1001, "not-the-password");
  PutLoginSession(1001);
  ASSERT_TRUE(LogHas("invalid auth credentials, suspending chat reconnect")) << host_->log();
  EXPECT_TRUE(LogHas("chat server authentication failed with code 4: 'not-authorized'"));
  // A reconnection would be planned on the way into the disconnected state, before its line.
  ASSERT_TRUE(LogHas("entering connection state 'Disconnected'")) << host_->log();
  EXPECT_EQ(host_->log().find("next reconnection attempt"), std::string::npos);
  EXPECT_NE(Session().find(kDisconnected), std::string::npos);
  // New credentials try again at once.
  PutCredentials(1001, service_.accounts.at(0).second);
  ASSERT_TRUE(SessionIs(kConnected) || SessionIs(kLoaded)) << Session();
  EXPECT_EQ(host_->log().find("next reconnection attempt"), std::string::npos);
}

TEST_F(ChatSessionHttpTest, ExpiredTokenSuspends) {
  StartHost();
  std::string token = RunScript("token 1003");
  ASSERT_FALSE(token.empty());
  host_->WatchSecret(token);
  RunScript("expire-token 1003");
  PutCore("/osa-auth/v1/authorization/access-token",
          R"({"token":")" + token + R"(","scopes":[],"expiry":0})");
  PutLoginSession(1003);
  ASSERT_TRUE(LogHas("chat server authentication failed with code 4: 'token-expired'"))
      << host_->log();
  EXPECT_TRUE(LogHas("invalid auth credentials, suspending chat reconnect"));
  ASSERT_TRUE(LogHas("entering connection state 'Disconnected'")) << host_->log();
  EXPECT_EQ(host_->log().find("next reconnection attempt"), std::string::npos);
}

TEST_F(ChatSessionHttpTest, DisabledAccountReconnectsWithGrowingDelays) {
  StartHost();
  ASSERT_TRUE(service_.Run("account-state 1004 disabled"));
  LogIn(1004);
  ASSERT_TRUE(LogsGrowingDelays());
  EXPECT_NE(host_->log().find("'account-disabled'"), std::string::npos);
  ASSERT_TRUE(service_.Run("account-state 1004 ok"));
  ASSERT_TRUE(SessionIs(kLoaded, 30s)) << Session() << host_->log();
}

TEST_F(ChatSessionHttpTest, KilledServiceIsReconnectedWithOneConnectionLeft) {
  StartHost();
  LogIn(1001);
  ASSERT_TRUE(SessionIs(kLoaded, 20s)) << Session();
  ASSERT_TRUE(service_.Run("kill"));
  ASSERT_TRUE(SessionIs(kDisconnected)) << Session();
  ASSERT_TRUE(LogsGrowingDelays());
  ASSERT_TRUE(service_.Run("start"));
  const std::vector<std::string> expected = {"connected", "loaded", "disconnected", "connected",
                                             "loaded"};
  ASSERT_TRUE(Eventually([&] { return Steps(SessionStates(events_->text())) == expected; }, 40s))
      << Joined(SessionStates(events_->text()));
  // Loaded again only once the new session's own lists are in: the old ones were cleared when
  // the connection went, and a client reads them when it sees "loaded".
  const std::string events = events_->text();
  const std::string session = R"("name":"OnJsonApiEvent_arx-chat_v1_session".*"sessionState":")";
  std::vector<size_t> gone = LinesMatching(events, session + "disconnected");
  ASSERT_FALSE(gone.empty()) << events;
  size_t reconnected = FirstAfter(LinesMatching(events, session + "connected"), gone.front());
  size_t reloaded = FirstAfter(LinesMatching(events, session + "loaded"), reconnected);
  // The new session's lists may be published before or after its "connected" event (the state
  // goes out from a job, the answers come from the connection), so they are looked for after
  // the last disconnect. The clear-up at the disconnect publishes neither of them.
  size_t last_gone = gone.front();
  for (size_t line : gone) {
    if (line < reconnected) last_gone = line;
  }
  // The lists whose arrival makes a session loaded; this account has no friends, whose list
  // then publishes nothing.
  for (std::string list : {"blocked-players", "conversations"}) {
    std::vector<size_t> reported =
        LinesMatching(events, "\"name\":\"OnJsonApiEvent_arx-chat_v1_" + list +
                                  "\".*\"uri\":\"/arx-chat/v1/" + list + "\",\"eventType\"");
    size_t made = FirstAfter(reported, last_gone);
    EXPECT_LT(made, reloaded) << list << " reported at line " << made << ", loaded at line "
                              << reloaded << "\n"
                              << events;
  }
  // One connection thread, and one keep-alive started per connection.
  EXPECT_EQ(ThreadsNamed(host_->pid(), "arx-chat-xmpp"), 1);
  EXPECT_EQ(Count(host_->log(), "keep-alive messages will be sent every"), 2u);
}

TEST_F(ChatSessionHttpTest, DeletingTheSessionLogsOutAndReconnects) {
  StartHost();
  auto before = client_->Delete("/arx-chat/v1/session");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 409);
  LogIn(1001);
  ASSERT_TRUE(SessionIs(kLoaded, 20s)) << Session();
  auto r = client_->Delete("/arx-chat/v1/session");
  ASSERT_TRUE(r);
  EXPECT_LT(r->status, 300) << r->body;
  ASSERT_TRUE(LogHas("disconnecting from the chat service...")) << host_->log();
  const std::vector<std::string> expected = {"connected", "loaded", "disconnected", "connected",
                                             "loaded"};
  ASSERT_TRUE(Eventually([&] { return Steps(SessionStates(events_->text())) == expected; }, 30s))
      << Joined(SessionStates(events_->text()));
}

// A listener that accepts and never answers: a login to it waits until the
// plugin gives up.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ChatSessionHttpTest, KickDuringALoginAttemptStopsForGood) {
  SilentServer silent;
  StartHost(silent.port());
  LogIn(1001);
  ASSERT_TRUE(LogHas("authenticating with the chat service...")) << host_->log();
  auto kicked = client_->Post(
      "/devhost/events/OnLcdsEvent_com_orvolabs_platform_messaging_ClientLoginKickNotification",
      R"({"typeName":"com.orvolabs.platform.messaging.ClientLoginKickNotification","body":{}})",
      "application/json");
  ASSERT_TRUE(kicked);
  ASSERT_TRUE(LogHas("entering connection state 'Stopped'")) << host_->log();
  ASSERT_TRUE(LogHas("chat server authentication timed out: 10 seconds", 30s)) << host_->log();
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->log();
  std::string log = host_->log();
  size_t stopped = log.find("entering connection state 'Stopped'");
  EXPECT_EQ(log.find("next reconnection attempt", stopped), std::string::npos) << log;
  EXPECT_EQ(log.find("entering connection state 'Connecting'", stopped), std::string::npos);
  EXPECT_NE(log.find("chat plugin finalize complete."), std::string::npos);
}

TEST_F(ChatSessionHttpTest, ShutdownDuringAReconnectWaitEndsCleanly) {
  StartHost();
  ASSERT_TRUE(service_.Run("account-state 1002 disabled"));
  LogIn(1002);
  // A wait of 4 s or more (the third step's least), so that the stop comes well within it.
  size_t announced = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        std::vector<int> delays = ReconnectDelays(&announced);
        return !delays.empty() && delays.back() >= 4;
      },
      30s))
      << host_->log();
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->log();
  std::string log = host_->log();
  EXPECT_NE(log.find("chat plugin finalize complete."), std::string::npos) << log;
  EXPECT_EQ(log.find("beginning job 'arx-chat.connector.reconnect'", announced), std::string::npos)
      << log;
}

TEST_F(ChatSessionHttpTest, ShutdownWhileConnectedClosesTheSession) {
  StartHost();
  LogIn(1001);
  ASSERT_TRUE(SessionIs(kLoaded, 20s)) << Session();
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->log();
  std::string log = host_->log();
  EXPECT_TRUE(InOrder(log, {"finalizing chat plugin", "entering connection state 'Stopped'",
                            "chat session disconnected - ", "chat plugin finalize complete."}))
      << log;
}

TEST_F(ChatSessionHttpTest, DeletedLoginSessionStopsTheConnectorForGood) {
  StartHost();
  LogIn(1001);
  ASSERT_TRUE(SessionIs(kLoaded, 20s)) << Session();
  // While connected, the deprecated session endpoints refuse new credentials.
  auto plain =
      client_->Post("/arx-chat/v1/session/plain",
                    R"({"username":"sum1002","password":"x","gasToken":null})", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 409);
  EXPECT_NE(plain->body.find("Player already connected"), std::string::npos);
  // The connector stops while the credentials holder tells its observers.
  auto deleted = client_->Delete("/core/arx-login/v1/session");
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(LogHas("login session deleted, will trigger shutdown")) << host_->log();
  ASSERT_TRUE(LogHas("entering connection state 'Stopped'")) << host_->log();
  // New credentials no longer start a login. The connector hears of them while the plugin
  // handles the login session, which a second one after them fences.
  const std::string updated = "authentication credentials have been updated";
  size_t updates = LogCount(updated);
  LogIn(1001);
  ASSERT_TRUE(Eventually([&] { return LogCount(updated) == updates + 1; })) << host_->log();
  PutLoginSession(1001);
  ASSERT_TRUE(Eventually([&] { return LogCount(updated) == updates + 2; })) << host_->log();
  EXPECT_EQ(host_->Stop(SIGTERM), 0) << host_->log();
  std::string log = host_->log();
  size_t stopped = log.find("entering connection state 'Stopped'");
  EXPECT_EQ(log.find("Beginning authentication with chat server", stopped), std::string::npos);
}

}  // namespace
