// A flood of messages into one conversation of the plugin in a development host: a friend (a
// bare client of ours) sends player A FLOOD_BENCH_MESSAGES (default 100,000) short messages as
// fast as the service takes them, then FLOOD_BENCH_LARGE (default 300) of 200 KB. A keeps the
// newest of them (1,000 messages, 4 MiB of text a conversation), so its live memory stays
// within the bound the README gives, however long the flood.
//
// Figures, from the plugin's allocation counters (everything it holds) through /devhost/status:
// live bytes before the flood, after each part of it, and the peak over the host's life; and
// what GET of the conversation's messages answers. The last line is
// "ratio message_flood_peak_live_vs_bound <peak live bytes / the README's bound>".
// The service lives in build/<tree>/devservice-floodbench (or ARX_DEVSERVICE_DIR).
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "chat_host.h"
#include "dev_service.h"
#include "service_stores.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::ChatHost;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using Clock = std::chrono::steady_clock;

constexpr int kPlayer = 1001;
constexpr int kFriend = 1002;
// The README's bound on the plugin's peak live memory through the whole run.
constexpr double kBoundBytes = 16.0 * 1024 * 1024;
constexpr size_t kLargeBody = 200 * 1024;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

struct Memory {
  uint64_t live = 0;
  uint64_t peak = 0;
};

Memory MemoryOf(ChatHost& host) {
  Memory memory;
  std::string body;
  if (host.Status("/devhost/status", &body) != 200) return memory;
  rapidjson::Document status;
  status.Parse(body.c_str());
  if (!status.IsObject() || !status.HasMember("memory")) return memory;
  const rapidjson::Value& m = status["memory"];
  memory.live = m["bytesAllocated"].GetUint64() - m["bytesFreed"].GetUint64();
  memory.peak = m["peakLiveBytes"].GetUint64();
  return memory;
}

rapidjson::Document Answer(ChatHost& host, const std::string& path) {
  std::string body;
  rapidjson::Document d;
  if (host.Status(path, &body) == 200) d.Parse(body.c_str());
  return d;
}

// The body of the last message the player's conversation with the friend shows; "" when none.
std::string LastBody(ChatHost& host) {
  rapidjson::Document conversation =
      Answer(host, "/arx-chat/v1/conversations/" + std::to_string(kFriend));
  if (!conversation.IsObject() || !conversation.HasMember("lastMessage")) return "";
  return conversation["lastMessage"]["body"].GetString();
}

// Sends `count` messages from `sender` to the player, bodies made by `body`, `batch` at a time:
// each batch goes once the player's conversation shows the last of the one before (a client's
// output waits in a buffer of its own, which is bounded). The seconds it all took, or -1 when
// a batch did not arrive within a minute.
template <class Body>
double Flood(XmppConnection& sender, ChatHost& host, const DevService& service, int count,
             int batch, Body body) {
  const std::string to = arx::testing::PlayerAddress(service, kPlayer);
  // Ids of this run's own: the archive keeps those of earlier runs, and a message is filed once.
  const std::string run = "flood-" + std::to_string(Clock::now().time_since_epoch().count());
  Clock::time_point start = Clock::now();
  for (int first = 0; first < count; first += batch) {
    const int end = std::min(count, first + batch);
    sender.RunOnThread([&] {
      for (int n = first; n < end; ++n) {
        arx::xmpp::XmlElement message(arx::xmpp::kQnMessage);
        message.SetAttribute(arx::xmpp::kQnTo, to);
        message.SetAttribute(arx::xmpp::kQnType, "chat");
        message.SetAttribute(arx::xmpp::kQnId, run + "-" + std::to_string(n));
        auto text = std::make_unique<arx::xmpp::XmlElement>(arx::xmpp::kQnBody);
        text->SetText(body(n));
        message.AppendChild(std::move(text));
        sender.pump()->Client()->SendStanza(message);
      }
    });
    const std::string last = body(end - 1);
    Clock::time_point sent = Clock::now();
    while (LastBody(host) != last) {
      if (Clock::now() - sent > std::chrono::minutes(1)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const DevService& service =
      DevService::Started(ARX_FLOODBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  const int messages = EnvInt("FLOOD_BENCH_MESSAGES", 100000);
  const int large = EnvInt("FLOOD_BENCH_LARGE", 300);
  std::string error;
  // Earlier runs' large messages would come back in the login's history answers.
  arx::testing::RemoveConversationLogs(service, kPlayer);
  arx::testing::RemoveConversationLogs(service, kFriend);
  if (!arx::testing::WriteRosterStore(service, kPlayer, {kFriend}, &error)) {
    std::fprintf(stderr, "message_flood_bench: %s\n", error.c_str());
    return 1;
  }
  ChatHost host(service, kPlayer);
  if (!host.Start(&error)) {
    std::fprintf(stderr, "message_flood_bench: the host did not start: %s\n", error.c_str());
    return 1;
  }
  host.LogIn();
  if (!host.WaitLoaded()) {
    std::fprintf(stderr, "message_flood_bench: the player did not load\n%s\n", host.log().c_str());
    return 1;
  }
  XmppConnection sender;
  sender.record_traffic = false;
  sender.Start(XmppConnection::Settings(service, static_cast<size_t>(kFriend - 1001)));
  if (!sender.WaitForState(arx::xmpp::EngineState::Open)) {
    std::fprintf(stderr, "message_flood_bench: the friend did not log in\n");
    return 1;
  }
  Memory before = MemoryOf(host);

  double seconds = Flood(sender, host, service, messages, 500, [](int n) {
    return "flood message " + std::to_string(n) + ", about as long as a chat line is";
  });
  Memory short_flood = MemoryOf(host);
  rapidjson::Document list =
      Answer(host, "/arx-chat/v1/conversations/" + std::to_string(kFriend) + "/messages");
  size_t held = list.IsArray() ? list.Size() : 0;
  std::printf("flood: %d messages in %.1f s; live %.0f KB before, %.0f KB after; GET answers %zu\n",
              messages, seconds, before.live / 1024.0, short_flood.live / 1024.0, held);
  if (seconds < 0 || held == 0) {
    std::fprintf(stderr, "message_flood_bench: the flood did not arrive\n%s\n", host.log().c_str());
    return 1;
  }

  double large_seconds = Flood(sender, host, service, large, 4, [](int n) {
    std::string body = "large message " + std::to_string(n) + " ";
    body.resize(kLargeBody, 'x');
    return body;
  });
  Memory large_flood = MemoryOf(host);
  list = Answer(host, "/arx-chat/v1/conversations/" + std::to_string(kFriend) + "/messages");
  size_t large_held = list.IsArray() ? list.Size() : 0;
  std::printf("large: %d messages of %zu KB in %.1f s; live %.0f KB after; GET answers %zu\n",
              large, kLargeBody / 1024, large_seconds, large_flood.live / 1024.0, large_held);
  std::printf("peak live %.0f KB; bound %.0f KB\n", large_flood.peak / 1024.0, kBoundBytes / 1024);
  if (large_seconds < 0) {
    std::fprintf(stderr, "message_flood_bench: the large messages did not arrive\n");
    return 1;
  }
  std::printf("ratio message_flood_peak_live_vs_bound %.2f\n", large_flood.peak / kBoundBytes);
  return 0;
}
