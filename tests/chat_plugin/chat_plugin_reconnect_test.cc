// The chat plugin through the built library against the development chat service, with the
// test host holding the plugin's jobs until the test runs them: the test decides what happens
// while a login's result is awaited.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_on_service.h"

namespace arx::chat {
namespace {

using testing::LoadedChatPlugin;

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

class ChatPluginReconnectTest : public testing::PluginOnService {
 protected:
  void LogIn() { PluginOnService::LogIn(kAccount); }
};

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
