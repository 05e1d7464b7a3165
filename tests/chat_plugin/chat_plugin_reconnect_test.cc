// The chat plugin through the built library against the development chat service, with the
// test host holding the plugin's jobs until the test runs them: the test decides what happens
// while a login's result is awaited.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dev_service.h"
#include "loaded_chat_plugin.h"

namespace arx::chat {
namespace {

using testing::LoadedChatPlugin;
using xmpp::testing::DevService;

constexpr int kAccount = 1012;

// Polls `condition` every 5 ms for up to `limit`.
template <typename F>
bool Within(std::chrono::seconds limit, F condition) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (condition()) return true;
  }
  return condition();
}

bool HasJob(LoadedChatPlugin& plugin, const std::string& name) {
  for (const auto& timer : plugin.host.timers()) {
    if (timer.name == name) return true;
  }
  return false;
}

class ChatPluginReconnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
  }

  void SetUp() override { ASSERT_TRUE(service_.Run("start")); }
  void TearDown() override {
    if (plugin_) plugin_->Shutdown();
    plugin_.reset();
    service_.Run("start");
  }

  void Start() {
    plugin_ = std::make_unique<LoadedChatPlugin>();
    plugin_->store["/data-store/v1/install-settings/globals"] = R"({"region":"DEV"})";
    plugin_->store["/data-store/v1/system-settings/region_data"] =
        R"({"DEV":{"servers":{"chat":{"chat_host":"127.0.0.1","chat_port":)" +
        std::to_string(service_.tls_port) + R"(,"allow_self_signed_cert":false}}}})";
    plugin_->store["/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled"] = "false";
    ASSERT_TRUE(plugin_->Create()) << plugin_->load_error();
    ASSERT_TRUE(plugin_->Initialize());
  }

  void LogIn() {
    const std::string user = "sum" + std::to_string(kAccount);
    const std::string& password = service_.accounts.at(kAccount - 1001).second;
    plugin_->DeliverResourceEvent(
        "/arx-login/v1/login-platform-credentials", "Create",
        R"({"username":")" + user + R"(","password":")" + password + R"(","gasToken":null})");
    plugin_->DeliverResourceEvent("/arx-login/v1/session", "Create",
                                  R"({"state":"SUCCEEDED","accountId":)" +
                                      std::to_string(kAccount) + R"(,"username":")" + user +
                                      R"(","isNewPlayer":false,"gasToken":null})");
  }

  // The plugin's log, for a failure's message.
  std::string Log() {
    std::string text;
    for (const auto& line : plugin_->host.log) text += line.message + "\n";
    return text;
  }

  std::string SessionState() {
    return plugin_->Call("GetArxChatV1Session", kNativeMethodGet, "/arx-chat/v1/session").json;
  }

  static DevService service_;
  std::unique_ptr<LoadedChatPlugin> plugin_;
};

DevService ChatPluginReconnectTest::service_;

// The host runs the plugin's jobs while a login's result is awaited: the session may open,
// drop and queue its reconnection before the await sees the login's success. That success
// must not cancel the reconnection, or the plugin stays disconnected for good.
TEST_F(ChatPluginReconnectTest, DropWhileTheLoginIsAwaitedStillReconnects) {
  Start();
  bool armed = false, dropped = false;
  plugin_->host.on_yield = [&] {
    // Inside the login's await, which cannot see the result while this runs: the session
    // opens, and its connected job waits.
    if (!armed || dropped) return;
    if (!Within(std::chrono::seconds(20),
                [&] { return HasJob(*plugin_, "arx-chat.connector.connected"); }))
      return;
    dropped = true;
    // The session is open and the job that reports it waits: the service goes first.
    ASSERT_TRUE(service_.Run("kill"));
    ASSERT_TRUE(Within(std::chrono::seconds(20),
                       [&] { return HasJob(*plugin_, "arx-chat.connector.disconnected"); }));
    plugin_->host.RunTimers();
  };
  armed = true;
  LogIn();
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
    plugin_->host.RunTimers();
    return dropped;
  })) << Log();
  plugin_->host.on_yield = nullptr;
  ASSERT_TRUE(service_.Run("start"));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] {
    plugin_->host.RunTimers();
    return SessionState().find(R"("sessionState":"loaded")") != std::string::npos;
  })) << SessionState();
}

}  // namespace
}  // namespace arx::chat
