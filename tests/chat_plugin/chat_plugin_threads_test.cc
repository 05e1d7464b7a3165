// The plugin's two threads at once, through the built library against the development chat
// service: while the test (the host's thread) delivers the platform configuration, the
// connection's thread takes a room message (filtered through the sanitizer) and a message that
// reopens a closed conversation during a game (the silencing rules, a save of the closed
// table). Also run under ThreadSanitizer, which reports any of them read without a guard.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_on_service.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace arx::chat {
namespace {

using testing::LoadedChatPlugin;
using xmpp::testing::XmppConnection;

constexpr int kAccount = 1013;
constexpr char kPreference[] = "/arx-player-preferences/v1/preference";

// Polls `condition` every 5 ms for up to `limit`, running `between` before each poll.
template <typename F, typename G>
bool Within(std::chrono::seconds limit, F condition, G between) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    between();
    if (condition()) return true;
  }
  return condition();
}

class ChatPluginThreadsTest : public testing::PluginOnService {
 protected:
  struct Request {
    std::string path;
    uint32_t method;
    std::thread::id thread;
  };
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Requests of `path` made on another thread than the test's (elsewhere) or on the test's.
  size_t Requested(const std::string& path, bool elsewhere) {
    size_t count = 0;
    for (const Request& r : Requests()) {
      if (r.path == path && (r.thread != test_thread_) == elsewhere) ++count;
    }
    return count;
  }

  void Send(XmppConnection& device, const std::string& text) {
    device.RunOnThread([&] {
      auto stanza = xmpp::XmlElement::ParseElement(text);
      ASSERT_TRUE(stanza) << text;
      device.pump()->Client()->SendStanza(*stanza);
    });
  }

  std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<Request> requests_;
};

TEST_F(ChatPluginThreadsTest, ConnectionThreadReadsNothingUnguardedAndSavesNothingItself) {
  const std::string own = "sum" + std::to_string(kAccount);
  const std::string address = own + "@" + service_.domain;
  Prepare();
  auto& store = plugin_->store;
  store["/sanitizer/v1/status"] = R"({"ready":true,"platformID":"DEV","locale":"en_US"})";
  store["/arx-player-preferences/v1/player-preferences-ready"] = "true";
  // The player closed the conversation with their own other client's address earlier.
  store[std::string(kPreference) + "/VeySocialPreferences"] =
      R"({"data":"{\"closed-conversations\":{\")" + std::to_string(kAccount) +
      R"(\":5}}","hash":"","type":"VeySocialPreferences","modified":0})";
  store["/arx-gameflow/v1/session"] = R"({"phase":"InProgress"})";
  auto answer = plugin_->host.on_request;
  plugin_->host.on_request = [this, answer](NativeResponse* out, NativeRequest* in) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({in->path ? in->path : "", in->method, std::this_thread::get_id()});
    }
    answer(out, in);
  };
  Start();
  LogIn(kAccount);
  auto run_jobs = [&] { plugin_->host.RunTimers(); };
  ASSERT_TRUE(Within(
      std::chrono::seconds(30),
      [&] { return SessionState().find(R"("sessionState":"loaded")") != std::string::npos; },
      run_jobs))
      << SessionState();

  // The player's room, which the player's other client enters as well.
  const std::string room =
      "threads-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string room_address = room + "@" + std::string("public.") + service_.domain;
  LoadedChatPlugin::Answer joined =
      plugin_->Call("PostArxChatV1Conversations", kNativeMethodPost, "/arx-chat/v1/conversations",
                    R"({"id":")" + room + R"(","name":")" + room + R"(","type":"public"})");
  ASSERT_TRUE(joined.error.empty()) << joined.error;
  XmppConnection tablet;
  auto settings = XmppConnection::Settings(service_, static_cast<size_t>(kAccount - 1001));
  settings.resource = "tablet";
  tablet.Start(settings);
  ASSERT_TRUE(tablet.WaitForState(xmpp::EngineState::Open));
  Send(tablet, "<presence to='" + room_address +
                   "/tablet'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  ASSERT_TRUE(tablet.WaitForTraffic([](const std::string& input, const std::string&) {
    return input.find("110") != std::string::npos;
  })) << tablet.RawInput();

  // The platform configuration changes on this thread the whole time the connection's thread
  // takes the two messages.
  int round = 0;
  auto configure = [&] {
    ++round;
    plugin_->DeliverResourceEvent(
        "/arx-platform-config/v1/namespaces/VeySocial", "Update",
        std::string(R"({"ForceChatFilter":)") + (round % 2 ? "true" : "false") +
            R"(,"QueueJobGraceSeconds":)" + std::to_string(5 + round % 3) +
            R"(,"SilenceChatWhileInGame":false,"AggressiveScanning":)" +
            (round % 2 ? "false" : "true") + "}");
    plugin_->DeliverResourceEvent(
        "/arx-platform-config/v1/namespaces/ChatDomain", "Update",
        R"({"ClubDomainName":"club)" + std::to_string(round % 2) + R"("})");
  };
  configure();
  Send(tablet,
       "<message type='groupchat' to='" + room_address + "'><body>in the room</body></message>");
  Send(tablet, "<message type='chat' to='" + address + "/QS'><body>to myself</body></message>");
  // The room message is filtered on the connection's thread; the closed table's save waits
  // for this thread's jobs.
  EXPECT_TRUE(Within(
      std::chrono::seconds(20),
      [&] {
        if (Requested("/sanitizer/v1/sanitize", true) == 0) return false;
        for (const auto& timer : plugin_->host.timers()) {
          if (timer.name == "arx-chat.save.closed-conversations") return true;
        }
        return false;
      },
      configure))
      << round;
  EXPECT_EQ(Requested(kPreference, true), 0u);
  size_t saves = Requested(kPreference, false);
  ASSERT_TRUE(Within(
      std::chrono::seconds(10), [&] { return Requested(kPreference, false) > saves; }, run_jobs));
  EXPECT_EQ(Requested(kPreference, true), 0u);
}

}  // namespace
}  // namespace arx::chat
