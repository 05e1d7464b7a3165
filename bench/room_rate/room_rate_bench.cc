// Room messages a second against one-to-one messages, plugin to plugin, in the same run. A's
// plugin in one development host POSTs ARX_BENCH_MESSAGES (default 500) messages one after
// another, until B's plugin in another host has published the Create event of each:
//   one_to_one  to B's conversation with A (friends);
//   room        to a "private" room of 50 occupants: A, B and 48 bare clients of ours (the
//               other test accounts, several resources each, every one a nickname of its own;
//               the plugins list them as the 16 players they are).
// Printed: the rate of each, the room's as a ratio of the one-to-one rate, and the CPU that the
// service and each plugin's host spent on a message.
//
// Three runs of 500 (2 shared cores, load 1-4): one-to-one 1230-2040 a second, the room of 50
// 490-700, a ratio of 0.28-0.48. The service limits the room: 1200-1500 us of CPU a message
// against 140-320 one-to-one, as it copies, stamps and sends each message to 50 occupants and
// logs it for club history. The plugins spend about the same on a room message as on a
// one-to-one one (sender 320-520 us, receiver 40-160 us, at the clock's 20 us resolution).
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "process_cpu.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::ProcessCpuSeconds;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using Clock = std::chrono::steady_clock;

constexpr int kA = 1009;
constexpr int kB = 1010;
constexpr int kOccupants = 50;

pid_t ServicePid(const DevService& service) {
  std::ifstream file(service.dir + "/prosody.pid");
  pid_t pid = 0;
  file >> pid;
  return pid;
}

struct Run {
  double rate = 0;
  double service_us = 0, sender_us = 0, receiver_us = 0;
};

// Posts `count` messages from A to `path` and waits for B's Create events of all of them.
Run Measure(ChatHost& a, ChatHost& b, const DevService& service, const std::string& path,
            const std::string& tag, int count) {
  pid_t server = ServicePid(service);
  double cpu0[3] = {ProcessCpuSeconds(server), ProcessCpuSeconds(a.pid()),
                    ProcessCpuSeconds(b.pid())};
  b.Mark();
  std::string marker = "\"body\":\"" + tag + "-";
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string answer = a.Post(
        path + "/messages", R"({"type":"chat","body":")" + tag + "-" + std::to_string(i) + "\"}");
    if (answer.rfind("200", 0) != 0) {
      std::fprintf(stderr, "POST failed: %s\n", answer.c_str());
      std::exit(1);
    }
  }
  size_t seen = 0, at = 0;
  bool all = b.WaitForEvents(
      [&](const std::string& text, size_t from) {
        if (at < from) at = from;
        for (size_t found; (found = text.find(marker, at)) != std::string::npos;) {
          ++seen;
          at = found + marker.size();
        }
        return seen >= static_cast<size_t>(count);
      },
      std::chrono::seconds(300));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!all) {
    std::fprintf(stderr, "B saw %zu of %d\n", seen, count);
    std::exit(1);
  }
  Run run;
  run.rate = count / seconds;
  run.service_us = (ProcessCpuSeconds(server) - cpu0[0]) * 1e6 / count;
  run.sender_us = (ProcessCpuSeconds(a.pid()) - cpu0[1]) * 1e6 / count;
  run.receiver_us = (ProcessCpuSeconds(b.pid()) - cpu0[2]) * 1e6 / count;
  return run;
}

std::unique_ptr<ChatHost> Online(const DevService& service, int account) {
  auto host = std::make_unique<ChatHost>(service, account);
  std::string error;
  if (!host->Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  host->LogIn();
  if (!host->WaitLoaded()) std::exit(1);
  return host;
}

}  // namespace

int main() {
  const DevService& service =
      DevService::Started(ARX_ROOMBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  int count =
      std::getenv("ARX_BENCH_MESSAGES") ? std::atoi(std::getenv("ARX_BENCH_MESSAGES")) : 500;
  for (int id : {kA, kB}) service.Run("reset-social " + std::to_string(id));
  auto a = Online(service, kA);
  auto b = Online(service, kB);
  a->Post("/arx-chat/v1/friend-requests", R"({"name":")" + b->display_name() + "\"}");
  if (!Eventually([&] {
        return b->Put("/arx-chat/v1/friend-requests/" + std::to_string(kA), "{}").rfind("200", 0) ==
               0;
      }) ||
      !Eventually([&] {
        return a->Get("/arx-chat/v1/friends/" + std::to_string(kB)).rfind("200", 0) == 0;
      })) {
    std::fprintf(stderr, "A and B did not become friends\n");
    return 1;
  }
  a->Post("/arx-chat/v1/conversations", R"({"id":")" + std::to_string(kB) + R"(","type":"chat"})");

  // The room: A, B, and 48 bare clients of the other accounts (not A's or B's).
  std::string room = "bench-" + std::to_string(getpid());
  std::string address = room + "@group.arx.test";
  if (a->Post("/arx-chat/v1/conversations", R"({"id":")" + room + R"(","type":"private"})")
              .rfind("200", 0) != 0 ||
      b->Post("/arx-chat/v1/conversations", R"({"id":")" + room + R"(","type":"private"})")
              .rfind("200", 0) != 0) {
    std::fprintf(stderr, "the room was not joined\n");
    return 1;
  }
  std::vector<size_t> others;
  for (size_t i = 0; i < service.accounts.size(); ++i)
    if (i != static_cast<size_t>(kA - 1001) && i != static_cast<size_t>(kB - 1001))
      others.push_back(i);
  std::vector<std::unique_ptr<XmppConnection>> clients;
  for (int i = 0; i < kOccupants - 2; ++i) {
    auto client = std::make_unique<XmppConnection>();
    auto settings = XmppConnection::Settings(service, others[i % others.size()]);
    settings.resource = "bench" + std::to_string(i);
    // Recorded, to see the room's welcome; the copies cost this program, not what is measured.
    client->Start(settings);
    if (!client->WaitForState(arx::xmpp::EngineState::Open)) return 1;
    client->RunOnThread([&] {
      auto join = arx::xmpp::XmlElement::ParseElement(
          "<presence to='" + address + "/occupant" + std::to_string(i) +
          "'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
      client->pump()->Client()->SendStanza(*join);
    });
    clients.push_back(std::move(client));
  }
  // Everyone is in once each client has had the room's own presence (status 110) back.
  auto in_room = [](XmppConnection& client) {
    std::string input = client.RawInput();
    return input.find("code=\"110\"") != std::string::npos ||
           input.find("code='110'") != std::string::npos;
  };
  for (auto& client : clients) {
    if (!Eventually([&] { return in_room(*client); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "an occupant did not get into the room\n");
      return 1;
    }
  }

  Run direct = Measure(*a, *b, service, "/arx-chat/v1/conversations/" + std::to_string(kB),
                       "direct-" + std::to_string(getpid()), count);
  Run grouped = Measure(*a, *b, service, "/arx-chat/v1/conversations/" + room,
                        "room-" + std::to_string(getpid()), count);
  std::printf("%d messages, plugin POST to the other plugin's event\n", count);
  std::printf("%-12s %10s %14s %14s %14s\n", "case", "msg/s", "service us/msg", "sender us/msg",
              "receiver us/msg");
  for (const auto& [name, run] :
       {std::pair<const char*, Run>{"one_to_one", direct}, {"room_50", grouped}}) {
    std::printf("%-12s %10.0f %14.0f %14.0f %14.0f\n", name, run.rate, run.service_us,
                run.sender_us, run.receiver_us);
  }
  std::printf("room / one-to-one rate: %.2f\n", grouped.rate / direct.rate);
  return 0;
}
