// Credentials in, session connected: the login as the player sees it, through the development
// host, the plugin's credentials holder, connector and session, against the development chat
// service. The bare client's login on the same service in the same run is the reference.
// Starts the service when it is not running.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dev_service.h"
#include "devhost_event_reader.h"
#include "devhost_process.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::DevhostEventReader;
using arx::testing::DevhostProcess;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;

// Iterations of both benchmarks, and so the number of times behind each median when no login
// fails.
constexpr int kLogins = 20;

const DevService& Service() {
  return DevService::Started(ARX_DEVSERVICE_DEFAULT_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy of the times. With 20 times the median is index 10, the upper of the two
// middle values. Without any time it returns 0 and sets no counters, which the caller's ratio
// relies on.
double ReportMedian(benchmark::State& state, std::vector<double> times_ms) {
  if (times_ms.empty()) return 0;
  std::sort(times_ms.begin(), times_ms.end());
  double median = times_ms[times_ms.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["min_ms"] = times_ms.front();
  state.counters["max_ms"] = times_ms.back();
  return median;
}

// Handed from the bare login to the plugin login, which must run after it; 0 means there is no
// reference.
double bare_median_ms = 0;

void BM_BareClientLogin(benchmark::State& state) {
  const DevService& service = Service();
  std::vector<double> times;
  for (auto _ : state) {
    XmppConnection connection;
    connection.Start(XmppConnection::Settings(service, 0));
    if (!connection.WaitForState(arx::xmpp::EngineState::Open)) {
      // The loop ends at the first failed login, and the times gathered before it still go to
      // ReportMedian.
      state.SkipWithError("login did not open");
      break;
    }
    double ms = Milliseconds(connection.LoginTime());
    times.push_back(ms);
    // The library expects manual times in seconds, so 25 ms goes in as 0.025.
    state.SetIterationTime(ms / 1000.0);
  }
  bare_median_ms = ReportMedian(state, times);
}
// Registered before the plugin login so that bare_median_ms is set by the time that one reads it.
BENCHMARK(BM_BareClientLogin)->Iterations(kLogins)->UseManualTime()->Unit(benchmark::kMillisecond);

// One fresh host per login, started outside the timing; the time runs from the login session's
// PUT to the connected session event.
void BM_PluginLogin(benchmark::State& state) {
  const DevService& service = Service();
  // The seed points the plugin at the development service through the region data: region DEV
  // selects the entry with the local host and the service's TLS port.
  std::string seed = R"({"resources": {
    "/data-store/v1/install-settings/globals": {"region": "DEV"},
    "/data-store/v1/system-settings/region_data": {"DEV": {"servers": {"chat": {
        "chat_host": "127.0.0.1", "chat_port": )" +
                     std::to_string(service.tls_port) + R"(}}}}}})";
  std::string credentials = R"({"username":")" + service.accounts.at(0).first +
                            R"(","password":")" + service.accounts.at(0).second +
                            R"(","gasToken":null})";
  // The PUT of this document starts the timed part, so the string is built once, before the loop.
  const std::string session = R"({"state":"SUCCEEDED","accountId":1001,"isNewPlayer":false})";
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    DevhostProcess host(ARX_DEVHOST_PROGRAM, ARX_PLUGIN_PATH, seed, "");
    int port = host.WaitForPort();
    if (port <= 0) {
      state.SkipWithError("the development host did not start");
      break;
    }
    httplib::Client client("127.0.0.1", port);
    // Created before the session PUT, because the event it is to wait for follows from that PUT.
    DevhostEventReader events(port);
    // The credentials are put in place first, outside the measured time, so that they are there
    // when the session reports success.
    client.Put("/core/arx-login/v1/login-platform-credentials", credentials, "application/json");
    state.ResumeTiming();
    // This clock, and not the library's timer, gives the reported figure, because the benchmark is
    // registered with manual time.
    auto started = std::chrono::steady_clock::now();
    client.Put("/core/arx-login/v1/session", session, "application/json");
    bool connected = events.WaitFor(
        [](const std::string& text) {
          // The match is on the raw event text, so it depends on the JSON being written without
          // spaces around the colon.
          return text.find(R"("sessionState":"connected")") != std::string::npos;
        },
        std::chrono::seconds(20));
    double ms = Milliseconds(std::chrono::steady_clock::now() - started);
    // A wait that ran into the 20-second limit is not recorded, so it can't distort the median.
    if (!connected) {
      state.SkipWithError("the session did not connect");
      break;
    }
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  double median = ReportMedian(state, times);
  // Left out when the bare login gave no median, which also avoids a division by zero. Medians of
  // 60 ms and 20 ms give 3.
  if (bare_median_ms > 0) state.counters["ratio_to_bare_login"] = median / bare_median_ms;
}
BENCHMARK(BM_PluginLogin)->Iterations(kLogins)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
