// What stream management costs a chat message: bytes on the wire and CPU of the clients, with
// it on against off, between two bare clients of ours through the same development chat
// service. Each client reaches the service through a relay of ours, which counts the bytes
// both ways (TLS records, without TCP/IP headers); the CPU is that of the two connection
// threads (TLS, parsing, the engine). Runs alternate off and on, each with fresh logins:
// ARX_BENCH_ROUNDS pairs (default 5) of ARX_BENCH_MESSAGES messages (default 2000) sent in
// bursts of ARX_BENCH_BURST (default 10), each burst waited for at the receiver.
//
// The service has a data folder of its own (build/<tree>/devservice-smbench, or
// ARX_DEVSERVICE_DIR) and is left running for the next run.
//
// Output: per run the bytes and microseconds of CPU a message, then the medians of the rounds'
// ratios of on to off, and last `ratio sm_cost_on_vs_off <v>`, the larger of the two (goal
// <= 1.05).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dev_service.h"
#include "fault_relay.h"
#include "message_counter.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace arx::xmpp::testing {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double ThreadCpuSeconds(XmppConnection& connection) {
  double seconds = 0;
  connection.RunOnThread([&] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  });
  return seconds;
}

struct Cost {
  double bytes = 0;
  double cpu_seconds = 0;
  int messages = 0;
};

uint64_t Bytes(arx::testing::FaultRelay& relay) {
  arx::testing::FaultRelay::Stats stats = relay.stats();
  return stats.bytes_to_service + stats.bytes_to_client;
}

// One run with stream management on or off; false when the service did not play along.
bool Run(const DevService& service, bool stream_management, int messages, int burst, Cost* cost) {
  std::string error;
  auto sender_relay = arx::testing::FaultRelay::Start(service.tls_port, &error);
  auto receiver_relay = arx::testing::FaultRelay::Start(service.tls_port, &error);
  if (sender_relay == nullptr || receiver_relay == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  int received = 0;
  XmppConnection sender, receiver;
  sender.record_traffic = receiver.record_traffic = false;
  CountMessagesOnOpen(&receiver, &received);
  auto settings = [&](size_t account, int port) {
    ConnectionSettings s = XmppConnection::Settings(service, account);
    s.serverAddress = net::SocketAddress(service.host, port);
    s.streamManagement.enable = stream_management;
    return s;
  };
  receiver.Start(settings(1, receiver_relay->port()));
  sender.Start(settings(0, sender_relay->port()));
  if (!receiver.WaitForState(EngineState::Open) || !sender.WaitForState(EngineState::Open)) {
    std::fprintf(stderr, "logins did not open\n");
    return false;
  }
  const std::string to = receiver.BoundJid();
  auto send = [&](int first, int count) {
    sender.RunOnThread([&] {
      XmppClient* client = sender.pump()->Client();
      for (int i = 0; i < count; ++i) {
        std::string id = "b" + std::to_string(first + i);
        std::unique_ptr<XmlElement> message = XmlElement::ParseElement(
            "<message xmlns='jabber:client' type='chat' to='" + to + "' id='" + id +
            "'><body>See you at the fountain after this match, bring the others " + id +
            "</body></message>");
        client->SendStanza(*message);
      }
    });
  };
  // Messages to and fro until the answers to the sessions' first requests are in, so that
  // they stay out of the count.
  int sent = 0;
  bool settled = false;
  while (!settled && sent < 20) {
    send(sent++, 1);
    if (!receiver.WaitFor([&] { return received >= sent; }, 60)) break;
    settled = true;
    for (XmppConnection* connection : {&sender, &receiver}) {
      connection->RunOnThread([&] {
        XmppClient* client = connection->pump()->Client();
        settled = settled && client->ServerFeaturesKnown() &&
                  client->Engine()->StreamManagementEnabled() == stream_management;
      });
    }
  }
  if (!settled) {
    std::fprintf(stderr, "sessions did not settle\n");
    return false;
  }
  uint64_t bytes_before = Bytes(*sender_relay) + Bytes(*receiver_relay);
  double cpu_before = ThreadCpuSeconds(sender) + ThreadCpuSeconds(receiver);
  for (const int end = sent + messages; sent < end;) {
    int count = std::min(burst, end - sent);
    send(sent, count);
    sent += count;
    if (!receiver.WaitFor([&] { return received >= sent; }, 60)) {
      std::fprintf(stderr, "messages did not all arrive\n");
      return false;
    }
  }
  cost->bytes += static_cast<double>(Bytes(*sender_relay) + Bytes(*receiver_relay) - bytes_before);
  cost->cpu_seconds += ThreadCpuSeconds(sender) + ThreadCpuSeconds(receiver) - cpu_before;
  cost->messages += messages;
  return true;
}

int Main() {
  const DevService& service =
      DevService::Started(ARX_SMBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  if (!service.stream_management) {
    std::fprintf(stderr, "the service in %s offers no stream management\n", service.dir.c_str());
    return 1;
  }
  const int rounds = EnvInt("ARX_BENCH_ROUNDS", 5);
  const int messages = EnvInt("ARX_BENCH_MESSAGES", 2000);
  const int burst = EnvInt("ARX_BENCH_BURST", 10);
  // The CPU of a shared machine wanders from run to run: each round pairs an off run with an
  // on run, and the figures are the medians of the rounds' ratios.
  std::vector<double> bytes_ratios, cpu_ratios;
  for (int round = 0; round < rounds; ++round) {
    Cost costs[2];
    for (bool stream_management : {false, true}) {
      Cost& run = costs[stream_management ? 1 : 0];
      if (!Run(service, stream_management, messages, burst, &run)) return 1;
      std::printf("round %d sm %-3s bytes/message %7.1f  cpu_us/message %6.2f\n", round,
                  stream_management ? "on" : "off", run.bytes / run.messages,
                  run.cpu_seconds * 1e6 / run.messages);
    }
    bytes_ratios.push_back(costs[1].bytes / costs[0].bytes);
    cpu_ratios.push_back(costs[1].cpu_seconds / costs[0].cpu_seconds);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  double bytes_ratio = median(bytes_ratios);
  double cpu_ratio = median(cpu_ratios);
  std::printf("ratio sm_bytes_on_vs_off %.3f\n", bytes_ratio);
  std::printf("ratio sm_cpu_on_vs_off %.3f\n", cpu_ratio);
  std::printf("ratio sm_cost_on_vs_off %.3f\n", std::max(bytes_ratio, cpu_ratio));
  return 0;
}

}  // namespace
}  // namespace arx::xmpp::testing

int main() { return arx::xmpp::testing::Main(); }
