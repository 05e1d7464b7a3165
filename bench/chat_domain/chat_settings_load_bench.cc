// Load on the chat settings through the development host: 4 keep-alive clients
// read the chat plugin's settings document and one setting the size of a
// 200-friend list, for a few seconds each (CHAT_BENCH_SECONDS, default 5). The
// reference is the same JSON value served as a core resource by the same
// server in the same run, so the ratio shows what the plugin's path adds.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/http_front.h"
#include "devhost/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 4;

// Text that std::atof can't read gives 0, so "abc", "0" and "-3" all fall back to 5 seconds, while
// "0.5" is taken as it is.
double Seconds() {
  const char* text = std::getenv("CHAT_BENCH_SECONDS");
  double seconds = text == nullptr ? 5.0 : std::atof(text);
  return seconds > 0 ? seconds : 5.0;
}

// A friend as the friends list serves it, with a status message and game data.
std::string FriendJson(int i) {
  // With 200 friends the ids run from 100000 to 100199, always six digits, so the entries all have
  // the same length.
  std::string id = std::to_string(100000 + i);
  return R"({"arx":{"gameStatus":"outOfGame","level":"30","profileIcon":"7"},)"
         R"("availability":"chat","displayGroupId":0,"groupId":0,"icon":7,"id":)" +
         id +
         R"(,"isP2PConversationMuted":false,"lastSeenOnlineTimestamp":"2026-01-01T00:00:00.000Z",)"
         R"("name":"Player )" +
         id + R"(","note":"","statusMessage":"up for a game")" + "}";
}

std::string FriendsJson() {
  std::string list = "[";
  // The comma goes in front of an entry and is left out for the first, so the array has no
  // trailing comma.
  for (int i = 0; i < 200; ++i) list += (i ? "," : "") + FriendJson(i);
  return list + "]";
}

// A settings document as the client keeps it.
std::string SettingsJson() {
  std::string muted = "[";
  for (int i = 0; i < 20; ++i) muted += (i ? ",\"" : "\"") + std::to_string(100000 + i) + "\"";
  muted += "]";
  return R"({"chat-status-message":"up for a game","chatGroupMobile":true,)"
         R"("chatGroupOffline":true,"muted-conversations":)" +
         muted + R"(,"roster-group-collapsed":{"**Default":false,"Friends":true}})";
}

// The settings document: the usual keys and one that holds a friends list.
std::string Document() {
  // The settings object is merged by text: substr(1) drops its opening brace, and its keys carry
  // on the object opened with "bench-friends". This needs SettingsJson() to begin with the brace
  // and to hold at least one key.
  std::string settings = SettingsJson();
  return R"({"bench-friends":)" + FriendsJson() + "," + settings.substr(1);
}

// Makes JSON text fit inside a JSON string, so {"a":1} becomes {\"a\":1}. Only quotes and
// backslashes are escaped, which is enough while the documents built here hold no control
// characters such as line breaks.
std::string Escaped(const std::string& json) {
  std::string out;
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Load {
  // Counts only the answers that passed the check; the others are in failures and have no latency.
  uint64_t requests = 0;
  uint64_t failures = 0;
  double p99_us = 0;
};

// Runs kClients threads against one target until a common deadline, then merges their results.
// Each thread writes only to its own slot of latencies and failures, and both vectors have their
// full size before the first thread starts, so no lock is needed.
Load RunClients(int port, const std::string& target, size_t expected_size, double seconds) {
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<uint64_t> failures(kClients, 0);
  // The cast is needed because a duration in fractional seconds does not convert implicitly to the
  // clock's whole ticks.
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // the rest can be captured by reference because the threads are joined before this function
    // returns.
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      // The deadline is checked only between requests, so a request begun just before it still
      // finishes and counts.
      while (Clock::now() < end) {
        auto start = Clock::now();
        auto r = client.Get(target);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The result must be tested first, since without a response there is no status or body to
        // read.
        if (!r || r->status != 200 || r->body.size() != expected_size) {
          ++failures[i];
        } else {
          latencies[i].push_back(took);
        }
      }
    });
  }
  // The per-thread vectors may be read only after all the threads have ended.
  for (auto& c : clients) c.join();
  std::vector<double> all;
  Load load;
  for (int i = 0; i < kClients; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    load.failures += failures[i];
  }
  load.requests = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // With 250 latencies the index is 250 * 99 / 100 = 247 in whole numbers; the vector must be
    // sorted and not empty here.
    load.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return load;
}

// One development host with the chat plugin, its settings loaded from a
// record that holds the settings document and the friends-sized setting.
class ChatHost {
 public:
  // Sets up in the order the parts need: the seed goes into the store, then the plugin is loaded
  // and initialized, then the HTTP front opens. A failure at any step leaves front_ null and
  // returns early, which is how ok() reports it.
  ChatHost() {
    log_.SetQuiet(true);
    std::string document = Document();
    // The same document goes in twice: escaped, as the string in the preference's "data", and
    // unescaped, as the JSON value of /bench/settings that the reference benchmark reads.
    std::string seed = R"({"resources": {
      "/data-store/v1/install-settings/globals": {"region": "DEV"},
      "/data-store/v1/system-settings/region_data": {"DEV": {"servers": {"chat":
          {"chat_host": "127.0.0.1", "chat_port": 5223}}}},
      "/arx-player-preferences/v1/player-preferences-ready": true,
      "/arx-player-preferences/v1/preference/VeySocialPreferences":
          {"type": "VeySocialPreferences", "hash": "", "modified": 0, "data": ")" +
                       Escaped(document) + R"("},
      "/bench/settings": )" +
                       document + R"(, "/bench/friends": )" + FriendsJson() + "}}";
    if (!store_.LoadSeed(seed, &error_)) return;
    if (!host_.Load(ARX_PLUGIN_PATH, &error_) || !host_.Initialize(&error_)) return;
    front_ = std::make_unique<arx::devhost::HttpFront>(log_, host_, core_, events_);
    arx::devhost::HttpOptions options;
    // Port 0 asks for any free port; port() gives the one in use.
    options.port = 0;
    // A front that did not start is dropped so that ok() turns false.
    if (!front_->Start(options, &error_)) front_.reset();
  }
  // The front stops first, so that requests have ended before the host they are routed to shuts
  // down. It is null when the set-up failed.
  ~ChatHost() {
    if (front_) front_->Stop();
    host_.Shutdown();
  }
  bool ok() const { return front_ != nullptr; }
  const std::string& error() const { return error_; }
  // Call this only when ok() is true, since front_ is null otherwise.
  int port() const { return front_->port(); }

 private:
  // The order of these members matters: core_ is built from store_, and host_ from log_, core_ and
  // events_. Destruction runs the other way, so front_ goes before the objects it was given.
  arx::devhost::HostLog log_;
  arx::devhost::CoreStore store_;
  arx::devhost::CoreService core_{store_};
  arx::devhost::EventStream events_;
  arx::devhost::PluginHost host_{log_, core_, events_};
  std::unique_ptr<arx::devhost::HttpFront> front_;
  std::string error_;
};

// The host is built at the first call and shared by the benchmarks, so a reference and its
// counterpart run against the same server. A failed set-up is kept too, and each benchmark that
// asks is then skipped with the same error.
ChatHost& Host() {
  static ChatHost host;
  return host;
}

// Requests a second of the reference runs, keyed by the name a reference shares with its
// counterpart.
std::map<std::string, double> g_reference_rps;

// Measures one target and either stores its rate under the reference name or reports its ratio to
// the rate stored there. The reference therefore has to run first.
void Measure(benchmark::State& state, const std::string& target, const std::string& reference,
             bool is_reference) {
  ChatHost& host = Host();
  if (!host.ok()) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  // Both answers must have the same size for the comparison to hold.
  httplib::Client probe("127.0.0.1", host.port());
  // This untimed read shows that the target answers, and its body size becomes the size that
  // RunClients demands of the answers under load.
  auto body = probe.Get(target);
  if (!body || body->status != 200) {
    state.SkipWithError(("no answer from " + target).c_str());
    return;
  }
  double seconds = Seconds();
  Load load;
  // Only the last iteration's load is kept, which fits the single iteration the benchmarks are
  // registered with.
  for (auto _ : state) load = RunClients(host.port(), target, body->body.size(), seconds);
  double rps = static_cast<double>(load.requests) / seconds;
  state.counters["requests_per_s"] = rps;
  state.counters["p99_us"] = load.p99_us;
  state.counters["failures"] = static_cast<double>(load.failures);
  state.counters["bytes"] = static_cast<double>(body->body.size());
  if (is_reference) {
    g_reference_rps[reference] = rps;
  } else if (g_reference_rps[reference] > 0) {
    state.counters["vs_static"] = rps / g_reference_rps[reference];
  }
}

void BM_StaticSettingsSizedAnswer(benchmark::State& state) {
  Measure(state, "/core/bench/settings", "settings", true);
}
void BM_GetChatSettings(benchmark::State& state) {
  Measure(state, "/arx-chat/v1/settings", "settings", false);
}
void BM_StaticFriendsSizedAnswer(benchmark::State& state) {
  Measure(state, "/core/bench/friends", "friends", true);
}
void BM_GetFriendsSizedSetting(benchmark::State& state) {
  Measure(state, "/arx-chat/v1/settings/bench-friends", "friends", false);
}

// Benchmarks run in the order of registration by default, so each reference stands before its
// counterpart. One iteration is enough because RunClients fills the whole measuring time itself,
// and real time is used because the work is done on other threads.
BENCHMARK(BM_StaticSettingsSizedAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GetChatSettings)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StaticFriendsSizedAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GetFriendsSizedSetting)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
