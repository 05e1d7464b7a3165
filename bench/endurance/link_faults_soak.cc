// Faults on a player's link while messages flow: player A reaches the development chat service
// (stream management with resumption) through our fault relay, with a keep-alive period of
// --keep-alive seconds (default 1); B is connected directly. Both send each other a message
// every --period seconds (default 0.05) for the whole run.
//
// First the figures of a single fault:
//   stall_notice_vs_keepalive  the longest time, over --probes stalls (default 5), from the
//                              relay stalling to A giving the link up, over the keep-alive
//                              period (at most 2 by design);
//   recovery_vs_fresh_login    the median time from the network restored (the relay forwarding
//                              again right after A gave the stalled link up) to the first message
//                              A sent during the outage reaching B, over the median time from a
//                              fresh login (credentials handed over) to A's first message
//                              reaching B, --probes of each.
// Then --faults faults of each kind (default 5, a few minutes in all; --faults=100 took 42
// minutes on a busy machine: stalls 6, resets 4, restarts 32): a stall noticed and healed, a
// reset of A's connection, a restart of the service. Every message answered 200 must reach the
// other side exactly once: the program ends with the lost and doubled counts, both ways, read from
// each receiver's event stream and its list of the conversation (what came through the archive
// while its own session was down). --stalls, --resets and --restarts set the count of one kind
// (--stalls=0 --resets=0 --restarts=100 runs the restarts alone). Both hosts' logs are kept in
// the service's folder; to look lost messages up in the archive afterwards, run with
// ARX_DEVSERVICE_ARCHIVE_LIMIT above the number of messages sent, so that none is trimmed.
//
//   build/normal/bin/link_faults_soak [--faults=5] [--stalls=N] [--resets=N] [--restarts=N]
//                                     [--probes=5] [--keep-alive=1] [--period=0.05]
#include <httplib.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault_relay.h"
#include "soak_support.h"

namespace {

using arx::soak::Clock;
using arx::soak::kPlayerA;
using arx::soak::kPlayerB;
using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::FaultRelay;
using arx::xmpp::testing::DevService;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) { return arx::soak::Percentile(std::move(values), 0.5); }

// Posts "<prefix><n>" from one host to the conversation with `peer` every `period` seconds on
// a thread of its own, and keeps the bodies answered 200.
class Sender {
 public:
  Sender(int port, int peer, std::string prefix, double period)
      : port_(port), peer_(peer), prefix_(std::move(prefix)), period_(period) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sender() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> accepted() {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
  }
  int refused() const { return refused_; }

 private:
  void Run() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    client.set_tcp_nodelay(true);
    const std::string path = "/arx-chat/v1/conversations/" + std::to_string(peer_) + "/messages";
    for (int n = 0; !stop_; ++n) {
      std::string body = prefix_ + std::to_string(n);
      auto r = client.Post(path, R"({"type":"chat","body":")" + body + R"("})", "application/json");
      if (r && r->status == 200) {
        std::lock_guard<std::mutex> guard(mutex_);
        accepted_.push_back(body);
      } else {
        ++refused_;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(period_));
    }
  }

  int port_;
  int peer_;
  std::string prefix_;
  double period_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::mutex mutex_;
  std::vector<std::string> accepted_;
  std::thread thread_;
};

struct Tally {
  int lost = 0;
  int doubled = 0;
  std::vector<std::string> lost_bodies;
};

// What of `sent` the receiver published not at all, or more than once.
// Each body in the receiver's list of the conversation with `peer`, with its copies.
std::map<std::string, int> Listed(ChatHost& receiver, int peer) {
  std::map<std::string, int> listed;
  std::string answer =
      receiver.Get("/arx-chat/v1/conversations/" + std::to_string(peer) + "/messages");
  rapidjson::Document d;
  size_t space = answer.find(' ');
  d.Parse(space == std::string::npos ? "" : answer.c_str() + space + 1);
  if (!d.IsArray()) return listed;
  for (const auto& m : d.GetArray()) {
    if (m.HasMember("body") && m["body"].IsString()) ++listed[m["body"].GetString()];
  }
  return listed;
}

// What of `sent` the receiver holds not at all, or more than once: told live (its event
// stream) or in its list of the conversation with `peer` (what came through the archive).
Tally Count(ChatHost& receiver, int peer, const std::vector<std::string>& sent,
            const std::string& prefix) {
  std::map<std::string, int> published =
      arx::soak::PublishedMessageBodies(receiver.Events(), prefix);
  std::map<std::string, int> listed = Listed(receiver, peer);
  Tally tally;
  for (const std::string& body : sent) {
    int copies = std::max(published[body], listed[body]);
    if (copies == 0) {
      ++tally.lost;
      tally.lost_bodies.push_back(body);
    }
    tally.doubled += copies > 1;
  }
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  arx::soak::Flags flags(argc, argv);
  const int faults = static_cast<int>(flags.Number("faults", 5));
  const int probes = std::max(1, static_cast<int>(flags.Number("probes", 5)));
  const int keep_alive = std::max(1, static_cast<int>(flags.Number("keep-alive", 1)));
  const double period = flags.Number("period", 0.05);

  const DevService& service = arx::soak::Service("link-faults");
  std::string error;
  std::unique_ptr<FaultRelay> relay = FaultRelay::Start(service.tls_port, &error);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", error.c_str());
    return 1;
  }
  const std::string config = R"("/arx-platform-config/v1/namespaces/VeySocial": {)"
                             R"("ForceChatFilter": false, "QueueJobGraceSeconds": 5, )"
                             R"("SilenceChatWhileInGame": false, "AggressiveScanning": false, )"
                             R"("keepAliveInterval": )" +
                             std::to_string(keep_alive) + "},";
  ChatHost a(service, kPlayerA, config);
  a.set_chat_port(relay->port());
  ChatHost b(service, kPlayerB);
  for (ChatHost* host : {&a, &b}) {
    if (!host->Start(&error)) {
      std::fprintf(stderr, "host: %s\n", error.c_str());
      return 1;
    }
    host->LogIn();
  }
  if (!a.WaitLoaded() || !b.WaitLoaded() || !arx::testing::Befriend(a, b, &error)) {
    std::fprintf(stderr, "the players did not come online as friends: %s\n%s\n", error.c_str(),
                 a.log().c_str());
    return 1;
  }
  a.Post("/arx-chat/v1/conversations",
         R"({"id":")" + std::to_string(kPlayerB) + R"(","type":"chat"})");
  b.Post("/arx-chat/v1/conversations",
         R"({"id":")" + std::to_string(kPlayerA) + R"(","type":"chat"})");
  const std::string run = std::to_string(std::random_device{}() % 1000000);
  const std::string to_b = "/arx-chat/v1/conversations/" + std::to_string(kPlayerB) + "/messages";
  auto arrived = [&](const std::string& body) {
    return b.Get("/arx-chat/v1/conversations/" + std::to_string(kPlayerA) + "/messages")
               .find(body) != std::string::npos;
  };
  auto given_up = [&] { return a.LinksGivenUp(); };
  // How often A's session came back over a new link: resumed, or opened afresh.
  auto links_back = [&] {
    return a.LogCount("chat session resumed") + a.LogCount("connection to chat server recognized");
  };
  auto noticed = [&](size_t before, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit;;) {
      if (given_up() > before) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  // The figures of single faults.
  double worst_notice = 0;
  std::vector<double> recovery, fresh;
  for (int i = 0; i < probes; ++i) {
    // Each probe is a fault of its own on a settled link: the connector tries a link that was
    // fine at once, but backs off from one that fails again within its minimum delay (2 s by
    // default) of the last attempt, as a flapping network does.
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    size_t before = given_up();
    Clock::time_point stalled = Clock::now();
    relay->Stall();
    if (!noticed(before, std::chrono::seconds(10 * keep_alive))) {
      std::fprintf(stderr, "a stall was not noticed\n%s\n", a.log().c_str());
      return 1;
    }
    worst_notice = std::max(worst_notice, Seconds(Clock::now() - stalled) / keep_alive);
    std::string body = "probe-" + run + "-" + std::to_string(i);
    a.Post(to_b, R"({"type":"chat","body":")" + body + R"("})");
    Clock::time_point restored = Clock::now();
    relay->Resume();
    if (!Eventually([&] { return arrived(body); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "a message sent during a stall never arrived\n%s\n", a.log().c_str());
      return 1;
    }
    recovery.push_back(Seconds(Clock::now() - restored));
  }
  // A's host starts anew below: what its stalls and resumes logged is kept first.
  std::string stall_probes_log = a.log();
  for (int i = 0; i < probes; ++i) {
    a.Stop();
    if (!a.Start(&error)) {
      std::fprintf(stderr, "host: %s\n", error.c_str());
      return 1;
    }
    Clock::time_point login = Clock::now();
    a.LogIn();
    std::string body = "fresh-" + run + "-" + std::to_string(i);
    bool sent = Eventually(
        [&] {
          return a.Post(to_b, R"({"type":"chat","body":")" + body + R"("})").rfind("200", 0) == 0;
        },
        std::chrono::seconds(60));
    if (!sent || !Eventually([&] { return arrived(body); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "a fresh login did not deliver\n%s\n", a.log().c_str());
      return 1;
    }
    fresh.push_back(Seconds(Clock::now() - login));
  }
  std::printf("stall noticed after at most %.2f keep-alive periods of %d s\n", worst_notice,
              keep_alive);
  std::printf("recovery %.3f s, fresh login %.3f s (medians of %d)\n", Median(recovery),
              Median(fresh), probes);
  std::fflush(stdout);

  // Faults of each kind under traffic.
  a.WaitLoaded();
  const std::string a_prefix = "a-" + run + "-", b_prefix = "b-" + run + "-";
  std::vector<std::string> from_a, from_b;
  int refused = 0;
  {
    Sender a_sends(a.port(), kPlayerB, a_prefix, period);
    Sender b_sends(b.port(), kPlayerA, b_prefix, period);
    const std::pair<const char*, int> kinds[] = {
        {"stall", static_cast<int>(flags.Number("stalls", faults))},
        {"reset", static_cast<int>(flags.Number("resets", faults))},
        {"restart", static_cast<int>(flags.Number("restarts", faults))}};
    for (const auto& [kind, count] : kinds) {
      Clock::time_point began = Clock::now();
      // From each fault to A's session back, loaded on both sides.
      std::vector<double> back_after;
      for (int i = 0; i < count; ++i) {
        size_t back_before = links_back();
        Clock::time_point fault = Clock::now();
        std::string k = kind;
        if (k == "stall") {
          size_t before = given_up();
          relay->Stall();
          noticed(before, std::chrono::seconds(10 * keep_alive));
          relay->Resume();
        } else if (k == "reset") {
          relay->Reset();
        } else {
          service.Run("restart");
        }
        // The next fault comes once A's session is back (resumed, or logged in afresh) and both
        // sides are loaded: a fault in the middle of the resume is another test.
        Eventually(
            [&] {
              return links_back() > back_before && arx::soak::SessionState(a) == "loaded" &&
                     arx::soak::SessionState(b) == "loaded";
            },
            std::chrono::seconds(120));
        back_after.push_back(Seconds(Clock::now() - fault));
      }
      std::printf("%d %s faults in %.1f s", count, kind, Seconds(Clock::now() - began));
      if (!back_after.empty()) {
        std::printf("; back after %.1f s (median), %.1f s (longest)", Median(back_after),
                    *std::max_element(back_after.begin(), back_after.end()));
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    from_a = a_sends.accepted();
    from_b = b_sends.accepted();
    refused = a_sends.refused() + b_sends.refused();
  }
  // What is still on its way arrives before the count.
  auto settled = [&] {
    return Count(b, kPlayerA, from_a, a_prefix).lost == 0 &&
           Count(a, kPlayerB, from_b, b_prefix).lost == 0;
  };
  Eventually(settled, std::chrono::seconds(60));
  Tally ab = Count(b, kPlayerA, from_a, a_prefix), ba = Count(a, kPlayerB, from_b, b_prefix);
  std::printf("messages answered 200: %zu from A, %zu from B; refused with an error: %d\n",
              from_a.size(), from_b.size(), refused);
  std::printf("A to B lost %d doubled %d; B to A lost %d doubled %d\n", ab.lost, ab.doubled,
              ba.lost, ba.doubled);
  if (ab.lost + ba.lost > 0) {
    // Where to look: the lost bodies, and both hosts' logs beside the service's.
    for (const Tally* tally : {&ab, &ba}) {
      std::fprintf(stderr, "lost:");
      for (const std::string& body : tally->lost_bodies) std::fprintf(stderr, " %s", body.c_str());
      std::fprintf(stderr, "\n");
    }
  }
  if (FILE* file = std::fopen((service.dir + "/host-A-stall-probes.log").c_str(), "w")) {
    std::fputs(stall_probes_log.c_str(), file);
    std::fclose(file);
  }
  // Kept after every run: a run without loss is the reference to compare a lossy one with.
  for (auto [host, name] : {std::pair<ChatHost*, const char*>{&a, "A"}, {&b, "B"}}) {
    std::string path = service.dir + "/host-" + name + ".log";
    if (FILE* file = std::fopen(path.c_str(), "w")) {
      std::fputs(host->log().c_str(), file);
      std::fclose(file);
      std::fprintf(stderr, "host %s's log: %s\n", name, path.c_str());
    }
  }
  std::printf("messages lost %d\n", ab.lost + ba.lost);
  std::printf("messages doubled %d\n", ab.doubled + ba.doubled);
  std::printf("ratio stall_notice_vs_keepalive %.3f\n", worst_notice);
  std::printf("ratio recovery_vs_fresh_login %.3f\n", Median(recovery) / Median(fresh));
  return ab.lost + ba.lost + ab.doubled + ba.doubled == 0 ? 0 : 2;
}
