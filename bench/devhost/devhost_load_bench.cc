// Load on the development host: 4 concurrent keep-alive clients call a cheap endpoint of
// the test plugin for 10 seconds (DEVHOST_BENCH_SECONDS to change). The reference is a
// bare cpp-httplib server answering the same text from its handler, measured in the same
// run, so the figure shows what routing through the host and the plugin thread costs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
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
#include "http_load.h"

namespace {

constexpr int kClients = 4;
constexpr char kTarget[] = "/test/v1/echo?text=bench";
// Compared byte for byte with each answer, so it must change together with the text in kTarget.
constexpr char kAnswer[] = R"({"text":"bench"})";

// Set by the bare server's run and read by the host's run; it stays 0 when the reference has not
// run.
double g_reference_rps = 0;

// Unreadable, zero or negative values fall back to 10 seconds, since std::atof gives 0 for text
// that is not a number.
double Seconds() {
  const char* text = std::getenv("DEVHOST_BENCH_SECONDS");
  double seconds = text == nullptr ? 10.0 : std::atof(text);
  return seconds > 0 ? seconds : 10.0;
}

arx::bench::HttpLoad RunClients(int port, double seconds) {
  arx::bench::HttpLoadOptions options;
  options.port = port;
  options.target = kTarget;
  options.clients = kClients;
  options.seconds = seconds;
  options.url_encode = false;
  // The result can be read without a test for null because RunHttpLoad calls this check only when
  // a response came.
  options.accept = [](const httplib::Result& r) { return r->status == 200 && r->body == kAnswer; };
  return arx::bench::RunHttpLoad(options);
}

// The rate is taken over the requested seconds, not the elapsed time in load.seconds, and the
// vs_reference ratio uses the same divisor on both sides.
void Report(benchmark::State& state, const arx::bench::HttpLoad& load, double seconds) {
  state.counters["requests_per_s"] = static_cast<double>(load.answers) / seconds;
  state.counters["p50_us"] = load.Percentile(0.5);
  state.counters["p99_us"] = load.Percentile(0.99);
  state.counters["failures"] = static_cast<double>(load.failures);
  state.SetItemsProcessed(static_cast<int64_t>(load.answers));
}

void BM_BareHttplibReference(benchmark::State& state) {
  httplib::Server server;
  // The clients turn off Nagle's algorithm too; small answers then go out without waiting to be
  // combined.
  server.set_tcp_nodelay(true);
  server.Get("/test/v1/echo", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kAnswer, "application/json");
  });
  // The port is bound before the serving thread starts, so its number is known here without
  // waiting for that thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  double seconds = Seconds();
  arx::bench::HttpLoad load;
  for (auto _ : state) load = RunClients(port, seconds);
  // Stopping the server makes listen_after_bind return; without it the join would never end.
  server.stop();
  serving.join();
  g_reference_rps = static_cast<double>(load.answers) / seconds;
  Report(state, load, seconds);
}

// Builds the host from its parts in the order they depend on each other. As locals they are
// destroyed in reverse, so the front goes before the host, core and events it was given.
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
  // Port 0 takes any free port, which front.port() then reports to the clients.
  options.port = 0;
  if (!front.Start(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double seconds = Seconds();
  arx::bench::HttpLoad load;
  for (auto _ : state) load = RunClients(front.port(), seconds);
  Report(state, load, seconds);
  // The ratio is left out when there is no reference rate; 30000 answers a second against 40000
  // gives 0.75.
  if (g_reference_rps > 0) {
    state.counters["vs_reference"] = static_cast<double>(load.answers) / seconds / g_reference_rps;
  }
}

// The reference is registered first because the second benchmark divides by its rate. Each runs
// one iteration, as RunClients already lasts for the whole measuring time.
BENCHMARK(BM_BareHttplibReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DevhostEchoEndpoint)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
