// What a wait of the plugin costs the thread that waits: the plugin waits for a result of its
// own threads (the chat service's answer) by yielding to the host in a loop, and the host's
// yield decides whether that loop sleeps or spins.
//   await_cpu_share  the CPU of the waiting thread over the wall time of each awaited request
//                    that took 100 ms or more, as a share of one core: the worst of them.
// The plugin runs in a development host in this process (the host's own core, loader and plugin
// thread, no HTTP), logged in to a development chat service of the benchmark's own
// (build/<tree>/devservice-awaitbench, or ARX_DEVSERVICE_DIR) through our fault relay. The relay
// stalls the link so that the service's answers come late:
//   - the login's await (the relay stalls as the connection opens, for AWAIT_BENCH_STALL_MS,
//     default 200), run by the host's plugin thread as an event callback;
//   - AWAIT_BENCH_ROUNDS (default 5) times, a room joined and left (POST of
//     /arx-chat/v1/conversations, DELETE of the room's conversation), each awaiting the room's
//     answer for as long as the relay stalls, called on this thread as the core calls an
//     endpoint.
// Each wait is timed on its own thread, between the plugin's beginWait and endWait (the host's
// call observer), with that thread's CPU clock; the yields it made are counted. The last line is
// the ratio line.
//
// A yield that waits up to 1 ms for work makes some 190 yields in 200 ms at 15-20 us of CPU each:
// a share of 0.015-0.025. Before, the host's yield returned at once while a timer not yet due was
// queued (the keep-alive's always is): 2.8 million yields in 200 ms, a share of 1.0.
#include <time.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_service.h"
#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_boundary.h"
#include "devhost/host_log.h"
#include "devhost/plugin_host.h"
#include "fault_relay.h"

namespace {

using arx::devhost::EndpointCall;
using arx::devhost::HttpAnswer;
using arx::devhost::PluginHost;
using arx::testing::FaultRelay;
using arx::xmpp::testing::DevService;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPlayer = 1001;
constexpr auto kLongWait = 100ms;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

std::chrono::nanoseconds ThreadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Wait {
  std::string label;
  Clock::duration wall{};
  std::chrono::nanoseconds cpu{};
  long yields = 0;
  double share() const {
    double seconds = std::chrono::duration<double>(wall).count();
    return seconds > 0 ? std::chrono::duration<double>(cpu).count() / seconds : 0;
  }
};

// The label with the awaited type's name alone ("Wait: future<T>"): the name the plugin
// gives a type is the compiler's whole signature text.
std::string ShortLabel(const std::string& label) {
  size_t type = label.find("T = ");
  if (type == std::string::npos) return label;
  type += 4;
  size_t end = label.find_first_of(";]", type);
  return label.substr(0, label.find('<') + 1) + label.substr(type, end - type) + ">";
}

// Times every wait the plugin announces, on the thread that waits. Nested waits (a wait inside
// a yield of another) are part of the outer one; only the outer ones are kept.
class WaitTimer : public arx::devhost::HostCallObserver {
 public:
  void OnBeginWait(const char* label) override {
    open_.push_back({ShortLabel(label), Clock::now(), ThreadCpu(), 0});
  }
  void OnYield() override {
    if (!open_.empty()) ++open_.back().yields;
  }
  void OnEndWait() override {
    if (open_.empty()) return;
    Open done = open_.back();
    open_.pop_back();
    if (!open_.empty()) return;
    std::lock_guard lock(mutex_);
    waits_.push_back(
        {done.label, Clock::now() - done.wall_start, ThreadCpu() - done.cpu_start, done.yields});
  }

  std::vector<Wait> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  struct Open {
    std::string label;
    Clock::time_point wall_start;
    std::chrono::nanoseconds cpu_start;
    long yields;
  };
  // Per thread: each thread's waits nest on that thread alone.
  static thread_local std::vector<Open> open_;
  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
};

thread_local std::vector<WaitTimer::Open> WaitTimer::open_;

std::string Seed(int chat_port) {
  return R"({"resources": {
    "/data-store/v1/install-settings/globals": {"region": "DEV"},
    "/data-store/v1/system-settings/region_data": {"DEV": {"servers": {"chat": {
        "chat_host": "127.0.0.1", "chat_port": )" +
         std::to_string(chat_port) + R"(, "allow_self_signed_cert": false}}}},
    "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled": false,
    "/arx-player-preferences/v1/player-preferences-ready": true,
    "/sanitizer/v1/status": {"ready": true, "platformID": "DEV", "locale": "en_US"}
  }})";
}

// A plugin endpoint called as the core calls it, on this thread when the plugin is idle.
HttpAnswer Call(PluginHost& host, const std::string& method, const std::string& path,
                const std::string& body = "") {
  arx::devhost::RouteTable::Lookup lookup = host.routes().Find(method, path);
  if (lookup.route == nullptr) return arx::devhost::ErrorAnswer(404, "no route " + path);
  EndpointCall call;
  call.method = method;
  call.path = path;
  if (!body.empty()) {
    call.has_body = true;
    call.content_type = "application/json";
    call.body = body;
  }
  return host.Invoke(*lookup.route, std::move(call), 30s);
}

void PutCore(arx::devhost::CoreService& core, const std::string& path, const std::string& json) {
  rapidjson::Document value;
  value.Parse(json.c_str());
  core.Handle("PUT", path, &value);
}

bool WaitLoaded(PluginHost& host, std::chrono::seconds limit) {
  for (Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
    if (Call(host, "GET", "/arx-chat/v1/session").body.find(R"("sessionState":"loaded")") !=
        std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Runs `request` while the relay holds the link's traffic for `stall`: the service's answer
// reaches the plugin that much later.
HttpAnswer Stalled(FaultRelay& relay, std::chrono::milliseconds stall,
                   const std::function<HttpAnswer()>& request) {
  relay.Stall();
  std::thread healer([&] {
    std::this_thread::sleep_for(stall);
    relay.Resume();
  });
  HttpAnswer answer = request();
  healer.join();
  return answer;
}

}  // namespace

int main() {
  const DevService& service =
      DevService::Started(ARX_AWAITBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  const int rounds = EnvInt("AWAIT_BENCH_ROUNDS", 5);
  const std::chrono::milliseconds stall(EnvInt("AWAIT_BENCH_STALL_MS", 200));

  std::string error;
  std::unique_ptr<FaultRelay> relay = FaultRelay::Start(service.tls_port, &error);
  if (!relay) {
    std::fprintf(stderr, "await_cpu_bench: %s\n", error.c_str());
    return 1;
  }
  arx::devhost::HostLog log;
  log.SetQuiet(true);
  arx::devhost::CoreStore store;
  if (!store.LoadSeed(Seed(relay->port()), &error)) {
    std::fprintf(stderr, "await_cpu_bench: seed: %s\n", error.c_str());
    return 1;
  }
  arx::devhost::CoreService core(store);
  arx::devhost::EventStream events;
  WaitTimer timer;
  auto host = std::make_unique<PluginHost>(log, core, events);
  host->boundary().SetObserver(&timer);
  if (!host->Load(ARX_PLUGIN_PATH, &error) || !host->Initialize(&error)) {
    std::fprintf(stderr, "await_cpu_bench: the plugin did not start: %s\n", error.c_str());
    return 1;
  }

  // The login: the relay stalls the connection as soon as it is open.
  const std::string user = "sum" + std::to_string(kPlayer);
  const std::string& password = service.accounts.at(kPlayer - 1001).second;
  PutCore(core, "/arx-login/v1/login-platform-credentials",
          R"({"username":")" + user + R"(","password":")" + password + R"(","gasToken":null})");
  PutCore(core, "/arx-login/v1/session",
          R"({"state":"SUCCEEDED","accountId":)" + std::to_string(kPlayer) + R"(,"username":")" +
              user + R"(","isNewPlayer":false,"gasToken":null})");
  if (!relay->WaitFor([](const FaultRelay::Stats& s) { return s.accepted >= 1; }, 30s)) {
    std::fprintf(stderr, "await_cpu_bench: the plugin did not connect\n");
    return 1;
  }
  relay->Stall();
  std::this_thread::sleep_for(stall);
  relay->Resume();
  if (!WaitLoaded(*host, 60s)) {
    std::fprintf(stderr, "await_cpu_bench: the session did not load\n");
    return 1;
  }

  // A room of this run's own each round: the service creates it on the join.
  const std::string room_prefix = "await-" + std::to_string(::getpid()) + "-";
  for (int round = 0; round < rounds; ++round) {
    const std::string room = room_prefix + std::to_string(round);
    HttpAnswer join = Stalled(*relay, stall, [&] {
      return Call(*host, "POST", "/arx-chat/v1/conversations",
                  R"({"id":")" + room + R"(","type":"private","name":"Await","password":""})");
    });
    HttpAnswer leave = Stalled(
        *relay, stall, [&] { return Call(*host, "DELETE", "/arx-chat/v1/conversations/" + room); });
    if (join.status >= 300 || leave.status >= 300) {
      std::fprintf(stderr, "await_cpu_bench: join %d %s, leave %d %s\n", join.status,
                   join.body.c_str(), leave.status, leave.body.c_str());
      return 1;
    }
  }
  host->Shutdown();
  host->boundary().SetObserver(nullptr);

  double worst = 0;
  int long_waits = 0;
  for (const Wait& wait : timer.waits()) {
    const double ms = std::chrono::duration<double, std::milli>(wait.wall).count();
    std::printf("%-38s %8.1f ms  cpu %8.1f us  %7ld yields  share %.4f\n", wait.label.c_str(), ms,
                std::chrono::duration<double, std::micro>(wait.cpu).count(), wait.yields,
                wait.share());
    if (wait.wall < kLongWait) continue;
    ++long_waits;
    worst = std::max(worst, wait.share());
  }
  if (long_waits < 1 + 2 * rounds) {
    std::fprintf(stderr, "await_cpu_bench: %d waits of 100 ms or more, %d expected\n", long_waits,
                 1 + 2 * rounds);
    return 1;
  }
  std::printf("%d waits of 100 ms or more, the relay stalling %lld ms\n", long_waits,
              static_cast<long long>(stall.count()));
  std::printf("ratio await_cpu_share %.4f\n", worst);
  return 0;
}
