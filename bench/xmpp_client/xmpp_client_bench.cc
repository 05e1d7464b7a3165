// Logins and message delivery against the development chat service over real TLS. Starts the
// service when it is not running. libstrophe's login over the same connection is the
// reference; note that it authenticates with SCRAM-SHA-1 where ours uses PLAIN.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dev_service.h"
#include "message_counter.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

#ifdef ARX_WITH_STROPHE
#include <strophe.h>
#endif

namespace arx::xmpp::testing {
namespace {

// Passed to Iterations, so it fixes the number of logins for both clients rather than letting the
// library choose one to fill its time.
constexpr int kLogins = 50;
constexpr int kMessages = 10000;

const DevService& Service() {
  return DevService::Started(ARX_DEVSERVICE_DEFAULT_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the times by value, so sorting leaves the caller's vector in order. With an even count the
// upper of the two middle values is reported: of 50 times, index 25, the 26th smallest. An empty
// vector, left when the first login fails, adds no counters.
void ReportMedian(benchmark::State& state, std::vector<double> times_ms) {
  if (times_ms.empty()) return;
  std::sort(times_ms.begin(), times_ms.end());
  state.counters["median_ms"] = times_ms[times_ms.size() / 2];
  state.counters["min_ms"] = times_ms.front();
  state.counters["max_ms"] = times_ms.back();
}

// StartLogin to Open, one fresh thread, pump, client and socket per login.
void BM_LoginToOpen(benchmark::State& state) {
  // Fetched ahead of the loop, so that starting the service is not part of a login.
  const DevService& service = Service();
  std::vector<double> times;
  for (auto _ : state) {
    XmppConnection connection;
    connection.Start(XmppConnection::Settings(service, 0));
    if (!connection.WaitForState(EngineState::Open)) {
      state.SkipWithError("login did not open");
      // SkipWithError only marks the run; the loop has to be left explicitly.
      break;
    }
    double ms = Milliseconds(connection.LoginTime());
    times.push_back(ms);
    // The library expects seconds. As the time is set by hand, tearing down the connection at the
    // end of the iteration is not counted.
    state.SetIterationTime(ms / 1000.0);
  }
  ReportMedian(state, times);
}
BENCHMARK(BM_LoginToOpen)->Iterations(kLogins)->UseManualTime()->Unit(benchmark::kMillisecond);

// kMessages chat messages from one account until the last reaches the other's handler.
void BM_Messages(benchmark::State& state) {
  const DevService& service = Service();
  XmppConnection sender, receiver;
  int received = 0;
  // Hooked in before the receiver starts, so that its session cannot open ahead of the counter.
  CountMessagesOnOpen(&receiver, &received);
  receiver.Start(XmppConnection::Settings(service, 1));
  sender.Start(XmppConnection::Settings(service, 0));
  if (!receiver.WaitForState(EngineState::Open) || !sender.WaitForState(EngineState::Open)) {
    state.SkipWithError("logins did not open");
    return;
  }
  std::string to = receiver.BoundJid();
  int expected = 0;
  for (auto _ : state) {
    // The received count is not reset between iterations, so the target grows with it: 10,000
    // after the first, 20,000 after a second.
    expected += kMessages;
    auto start = std::chrono::steady_clock::now();
    // The whole batch is sent in one call on the sender's own thread. The clock is already
    // running, so building and parsing the 10,000 messages is part of the result.
    sender.RunOnThread([&] {
      XmppClient* client = sender.pump()->Client();
      for (int i = 0; i < kMessages; ++i) {
        std::unique_ptr<XmlElement> message = XmlElement::ParseElement(
            "<message xmlns='jabber:client' type='chat' to='" + to + "' id='b" + std::to_string(i) +
            "'><body>benchmark message " + std::to_string(i) + "</body></message>");
        client->SendStanza(*message);
      }
    });
    if (!receiver.WaitFor([&] { return received >= expected; }, 300)) {
      state.SkipWithError("messages did not all arrive");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // A rate counter is divided by the measured time: 10,000 messages in 2 seconds show as 5,000 a
  // second.
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Messages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef ARX_WITH_STROPHE
struct StropheLogin {
  bool done = false;
  bool connected = false;
};

// Called from within xmpp_run_once, on the thread that waits, so plain flags are enough. Any event
// sets done, and any event but a connect clears connected, so a failed login ends the wait as
// well.
void StropheConnected(xmpp_conn_t* conn, xmpp_conn_event_t event, int, xmpp_stream_error_t*,
                      void* userdata) {
  auto* login = static_cast<StropheLogin*>(userdata);
  login->done = true;
  login->connected = event == XMPP_CONN_CONNECT;
}

// The reference: libstrophe from connect to its connected event, TLS from the first byte.
void BM_StropheLoginToOpen(benchmark::State& state) {
  const DevService& service = Service();
  xmpp_initialize();
  xmpp_ctx_t* ctx = xmpp_ctx_new(nullptr, nullptr);
  std::vector<double> times;
  std::string jid = service.accounts[0].first + "@" + service.domain + "/QS";
  for (auto _ : state) {
    xmpp_conn_t* conn = xmpp_conn_new(ctx);
    // TLS starts with the connection instead of being negotiated in the stream, and stream
    // management is switched off.
    xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_LEGACY_SSL | XMPP_CONN_FLAG_DISABLE_SM);
    xmpp_conn_set_cafile(conn, service.ca_file.c_str());
    xmpp_conn_set_jid(conn, jid.c_str());
    xmpp_conn_set_pass(conn, service.LoginPassword(0).c_str());
    StropheLogin login;
    auto start = std::chrono::steady_clock::now();
    xmpp_connect_client(conn, service.host.c_str(), static_cast<unsigned short>(service.tls_port),
                        StropheConnected, &login);
    while (!login.done) xmpp_run_once(ctx, 10);
    // Read before the result is checked and before the disconnect, so that closing the session is
    // not measured.
    double ms = Milliseconds(std::chrono::steady_clock::now() - start);
    if (!login.connected) {
      state.SkipWithError("libstrophe login failed");
      xmpp_conn_release(conn);
      break;
    }
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    // The same flag now waits for the disconnect event. Left true, it would let the next loop end
    // at once, and the connection would be released before it had closed.
    login.done = false;
    xmpp_disconnect(conn);
    while (!login.done) xmpp_run_once(ctx, 10);
    xmpp_conn_release(conn);
  }
  ReportMedian(state, times);
  xmpp_ctx_free(ctx);
  xmpp_shutdown();
}
BENCHMARK(BM_StropheLoginToOpen)
    ->Iterations(kLogins)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace arx::xmpp::testing

BENCHMARK_MAIN();
