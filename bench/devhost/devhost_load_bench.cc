// Load on the development host: 4 concurrent keep-alive clients call a cheap endpoint of
// the test plugin for 10 seconds (DEVHOST_BENCH_SECONDS to change). The reference is a
// bare cpp-httplib server answering the same text from its handler, measured in the same
// run, so the figure shows what routing through the host and the plugin thread costs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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
constexpr char kTarget[] = "/test/v1/echo?text=bench";
constexpr char kAnswer[] = R"({"text":"bench"})";

double g_reference_rps = 0;

double Seconds() {
  const char* text = std::getenv("DEVHOST_BENCH_SECONDS");
  double seconds = text == nullptr ? 10.0 : std::atof(text);
  return seconds > 0 ? seconds : 10.0;
}

struct Load {
  uint64_t requests = 0;
  uint64_t failures = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Load RunClients(int port, double seconds) {
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<uint64_t> failures(kClients, 0);
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_url_encode(false);
      while (Clock::now() < end) {
        auto start = Clock::now();
        auto r = client.Get(kTarget);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!r || r->status != 200 || r->body != kAnswer) {
          ++failures[i];
        } else {
          latencies[i].push_back(took);
        }
      }
    });
  }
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
    load.p50_us = all[all.size() / 2];
    load.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return load;
}

void Report(benchmark::State& state, const Load& load, double seconds) {
  state.counters["requests_per_s"] = static_cast<double>(load.requests) / seconds;
  state.counters["p50_us"] = load.p50_us;
  state.counters["p99_us"] = load.p99_us;
  state.counters["failures"] = static_cast<double>(load.failures);
  state.SetItemsProcessed(static_cast<int64_t>(load.requests));
}

void BM_BareHttplibReference(benchmark::State& state) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get("/test/v1/echo", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kAnswer, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  double seconds = Seconds();
  Load load;
  for (auto _ : state) load = RunClients(port, seconds);
  server.stop();
  serving.join();
  g_reference_rps = static_cast<double>(load.requests) / seconds;
  Report(state, load, seconds);
}

void BM_DevhostEchoEndpoint(benchmark::State& state) {
  using namespace arx::devhost;
  HostLog log;
  log.SetQuiet(true);
  CoreStore store;
  CoreService core(store);
  EventStream events;
  PluginHost host(log, core, events);
  std::string error;
  if (!host.Load(DEVHOST_TEST_PLUGIN, &error) || !host.Initialize(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  HttpFront front(log, host, core, events);
  HttpOptions options;
  options.port = 0;
  if (!front.Start(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double seconds = Seconds();
  Load load;
  for (auto _ : state) load = RunClients(front.port(), seconds);
  Report(state, load, seconds);
  if (g_reference_rps > 0) {
    state.counters["vs_reference"] = static_cast<double>(load.requests) / seconds / g_reference_rps;
  }
}

BENCHMARK(BM_BareHttplibReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DevhostEchoEndpoint)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
