// GET answers of the plugin through the development host, beside the same JSON served by the
// same host as a core resource (GET /core/...), in the same run:
//   get_friends_vs_core    GET /arx-chat/v1/friends with 500 friends
//   get_settings_vs_core   GET /arx-chat/v1/settings, a document of about 58 KB
// The player is logged in to a development chat service of the benchmark's own
// (build/<tree>/devservice-answerbench, or ARX_DEVSERVICE_DIR) whose roster store holds the
// friends; the settings come in the player preferences of the host's seed. Each answer is
// read once and put into the core under /core/bench/..., and the two must be the same bytes.
// Then ANSWER_BENCH_CLIENTS (default 4) keep-alive clients read each for ANSWER_BENCH_SECONDS
// (default 3), core and plugin in turn, ANSWER_BENCH_ROUNDS (default 3) times; the figure is
// the median of the rounds' ratios of answers a second (the machines are shared, and a
// neighbour's build slows one run and not the next). Beside it, the CPU per answer of the
// host process in each case and of the clients. The last lines are the ratio lines.
//
// ANSWER_BENCH_ONLY=<figure> measures that figure alone. The host runs as its own process
// (the arx-devhost program); `perf record -p` on the pid it prints shows where a case spends
// its time.
//
// What limits get_friends_vs_core (500 friends, 89 KB): the host spends 150-165 us of CPU on a
// core answer and 280-300 us on the plugin's. In the plugin case's profile the part both cases
// share, writing the JSON (RapidJSON's writer, 25% of the samples) and the HTTP request, is
// 57%, about what the core case spends; the rest is the plugin's answer in the interface form
// (17%), the host's walk of that form (18%) and the copy of the friends out of the store with
// their filtered statuses (7%). 0.8 leaves 40 us for all of that; the interface form alone
// costs some 50 us, so the ratio stays near 0.65-0.7 while answers cross the host boundary as
// values in that form.
#include <httplib.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "http_load.h"
#include "process_cpu.h"
#include "service_stores.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::ProcessCpuSeconds;
using arx::xmpp::testing::DevService;

constexpr int kPlayer = 1001;
constexpr int kFriends = 500;
constexpr size_t kSettingsBytes = 58 * 1024;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// A settings document of about kSettingsBytes: the usual keys and a long list kept by a
// feature of the client.
std::string SettingsDocument() {
  std::string muted = "[";
  for (int i = 0; i < 40; ++i) muted += (i ? ",\"" : "\"") + std::to_string(2000000 + i) + "\"";
  muted += "]";
  std::string recent = "[";
  for (int i = 0; recent.size() < kSettingsBytes - 400; ++i) {
    recent += std::string(i ? "," : "") + R"({"id":)" + std::to_string(2000000 + i) +
              R"(,"name":"Player )" + std::to_string(i) +
              R"(","lastGame":"2026-01-01T00:00:00.000Z","champion":"Ahri","won":)" +
              (i % 2 ? "true" : "false") + "}";
  }
  recent += "]";
  return R"({"chat-status-message":"up for a game","chatGroupMobile":true,)"
         R"("chatGroupOffline":true,"muted-conversations":)" +
         muted + R"(,"recent-players":)" + recent +
         R"(,"roster-group-collapsed":{"**Default":false,"Duo Partners":true}})";
}

std::string JsonStringOf(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Load {
  double per_second = 0;
  uint64_t failures = 0;
  double host_cpu_us = 0;     // the host process's CPU per answer
  double clients_cpu_us = 0;  // this process's, the clients'
};

// `clients` keep-alive clients GET `target` for `seconds`; every answer must have status 200
// and `expected`'s size.
Load Measure(pid_t host, int port, const std::string& target, size_t expected, int clients,
             double seconds) {
  const double host_before = ProcessCpuSeconds(host);
  const double clients_before = ProcessCpuSeconds(getpid());
  arx::bench::HttpLoadOptions options;
  options.port = port;
  options.target = target;
  options.clients = clients;
  options.seconds = seconds;
  options.accept = [expected](const httplib::Result& r) {
    return r->status == 200 && r->body.size() == expected;
  };
  arx::bench::HttpLoad http = arx::bench::RunHttpLoad(options);
  Load load;
  load.per_second = http.per_second();
  load.failures = http.failures;
  if (http.answers > 0) {
    load.host_cpu_us = (ProcessCpuSeconds(host) - host_before) * 1e6 / http.answers;
    load.clients_cpu_us = (ProcessCpuSeconds(getpid()) - clients_before) * 1e6 / http.answers;
  }
  return load;
}

struct Figure {
  const char* name;
  const char* plugin_path;
  const char* core_path;
  std::string body;
  std::vector<double> ratios;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
  const DevService& service =
      DevService::Started(ARX_ANSWERBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  const int clients = EnvInt("ANSWER_BENCH_CLIENTS", 4);
  const double seconds = EnvInt("ANSWER_BENCH_SECONDS", 3);
  const int rounds = EnvInt("ANSWER_BENCH_ROUNDS", 3);

  std::string error;
  std::vector<long> friend_ids;
  for (int i = 0; i < kFriends; ++i) friend_ids.push_back(2000000 + i);
  if (!arx::testing::WriteRosterStore(service, kPlayer, friend_ids, &error)) {
    std::fprintf(stderr, "rest_answer_bench: %s\n", error.c_str());
    return 1;
  }
  const std::string preferences =
      R"("/arx-player-preferences/v1/preference/VeySocialPreferences": {"type": )"
      R"("VeySocialPreferences", "hash": "", "modified": 0, "data": )" +
      JsonStringOf(SettingsDocument()) + "},";
  ChatHost host(service, kPlayer, preferences);
  if (!host.Start(&error)) {
    std::fprintf(stderr, "rest_answer_bench: the host did not start: %s\n", error.c_str());
    return 1;
  }
  host.LogIn();
  if (!host.WaitLoaded(std::chrono::seconds(120))) {
    std::fprintf(stderr, "rest_answer_bench: the session did not load: %s\n", host.log().c_str());
    return 1;
  }
  std::printf("host pid %d, port %d, %d clients, %.0f s a run, %d rounds\n", host.pid(),
              host.port(), clients, seconds, rounds);
  std::fflush(stdout);

  std::vector<Figure> figures = {
      {"get_friends_vs_core", "/arx-chat/v1/friends", "/core/bench/friends", {}, {}},
      {"get_settings_vs_core", "/arx-chat/v1/settings", "/core/bench/settings", {}, {}},
  };
  for (Figure& figure : figures) {
    if (host.Status(figure.plugin_path, &figure.body) != 200) {
      std::fprintf(stderr, "rest_answer_bench: no answer from %s\n", figure.plugin_path);
      return 1;
    }
    // The same JSON as a core resource; the core must serve it back byte for byte.
    host.Put(figure.core_path, figure.body);
    std::string core_body;
    if (host.Status(figure.core_path, &core_body) != 200 || core_body != figure.body) {
      std::fprintf(stderr, "rest_answer_bench: %s does not serve %s's answer as it is\n",
                   figure.core_path, figure.plugin_path);
      return 1;
    }
  }
  rapidjson::Document friends;
  friends.Parse(figures[0].body.c_str());
  if (!friends.IsArray() || friends.Size() != kFriends) {
    std::fprintf(stderr, "rest_answer_bench: the plugin lists %u friends, not %d\n",
                 friends.IsArray() ? friends.Size() : 0, kFriends);
    return 1;
  }

  std::printf("%-22s %6s %10s %10s %8s %10s %10s %10s\n", "figure", "round", "core/s", "plugin/s",
              "ratio", "core us", "plugin us", "client us");
  uint64_t failures = 0;
  const char* only = std::getenv("ANSWER_BENCH_ONLY");
  std::erase_if(figures,
                [&](const Figure& f) { return only && *only && f.name != std::string(only); });
  for (int round = 1; round <= rounds; ++round) {
    for (Figure& figure : figures) {
      Load core =
          Measure(host.pid(), host.port(), figure.core_path, figure.body.size(), clients, seconds);
      Load plugin = Measure(host.pid(), host.port(), figure.plugin_path, figure.body.size(),
                            clients, seconds);
      failures += core.failures + plugin.failures;
      double ratio = core.per_second > 0 ? plugin.per_second / core.per_second : 0;
      figure.ratios.push_back(ratio);
      std::printf("%-22s %6d %10.0f %10.0f %8.2f %10.0f %10.0f %10.0f\n", figure.name, round,
                  core.per_second, plugin.per_second, ratio, core.host_cpu_us, plugin.host_cpu_us,
                  (core.clients_cpu_us + plugin.clients_cpu_us) / 2);
      std::fflush(stdout);
    }
  }
  for (const Figure& figure : figures) {
    std::printf("%s: %zu bytes\n", figure.plugin_path, figure.body.size());
  }
  if (failures != 0) {
    std::printf("failed answers: %llu\n", static_cast<unsigned long long>(failures));
    return 1;
  }
  for (const Figure& figure : figures) {
    std::printf("ratio %s %.2f\n", figure.name, Median(figure.ratios));
  }
  return 0;
}
