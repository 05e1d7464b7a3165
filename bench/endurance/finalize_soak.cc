// Finalize under load: player A's development host is stopped with SIGTERM (the host then
// runs the plugin's shutdown, and so Finalize) while messages flow both ways between A and
// B, --tries times (default 20). Every stop must end the process within the plugin's
// 15-second bound, with a clean exit, a completed finalize in the log and no process of its
// own left behind. Stops of an idle A (--idle-tries, default 5, spread among the others) are
// the reference. --rate sets the messages a second in each direction (default 50).
//
//   build/normal/bin/finalize_soak [--tries=20] [--idle-tries=5] [--rate=50]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "soak_support.h"

namespace {

using arx::soak::Clock;
using arx::soak::kPlayerA;
using arx::soak::kPlayerB;
using arx::soak::MessagePump;
using arx::testing::ChatHost;
using arx::testing::Eventually;

constexpr double kFinalizeBound = 15.0;
constexpr auto kExitLimit = std::chrono::seconds(40);

std::string OpenConversation(ChatHost& host, int peer) {
  std::string opened = host.Post("/arx-chat/v1/conversations",
                                 R"({"id":")" + std::to_string(peer) + R"(","type":"chat"})");
  if (opened.rfind("200", 0) == 0 || opened.find("already exists") != std::string::npos) return "";
  return "the conversation with " + std::to_string(peer) + " did not open: " + opened;
}

struct Outcome {
  bool loaded = false;
  double seconds = 0;
  bool exited = false;        // within kExitLimit
  bool clean_exit = false;    // status 0
  bool finalized = false;     // the plugin logged the end of its finalize
  bool timed_out = false;     // Finalize gave up waiting on promised results
  int leftover_children = 0;  // processes of the host still there after its exit
  int threads_before = 0;
  int sent_by_a = 0;
  std::string error;
};

Outcome StopOnce(const arx::xmpp::testing::DevService& service, bool loaded, int attempt,
                 double rate) {
  Outcome outcome;
  outcome.loaded = loaded;
  std::string error;
  std::unique_ptr<ChatHost> a = arx::testing::OnlineChatHost(service, kPlayerA, &error);
  if (!a) {
    outcome.error = error;
    return outcome;
  }
  if (std::string opened = OpenConversation(*a, kPlayerB); !opened.empty()) {
    outcome.error = opened;
    return outcome;
  }
  int numbers = 0;  // outlives the pump that counts with it
  std::unique_ptr<MessagePump> pump;
  if (loaded) {
    a->Mark();
    pump = std::make_unique<MessagePump>(
        a->port(), kPlayerB, "fin a2b " + std::to_string(attempt) + " ", 1.0 / rate, 5, &numbers);
    // Flowing both ways: A has sent some and published some of B's.
    bool flowing =
        Eventually([&] { return pump->sent() >= 20; }) &&
        a->WaitForEvent("/arx-chat/v1/conversations/" + std::to_string(kPlayerB) + "/messages/");
    if (!flowing) {
      outcome.error = "messages did not flow";
      return outcome;
    }
  }
  const pid_t pid = a->pid();
  arx::soak::ProcessFigures before = arx::soak::ReadProcess(pid);
  outcome.threads_before = before.threads;
  auto start = Clock::now();
  kill(pid, SIGTERM);
  siginfo_t info{};
  // WNOWAIT leaves the zombie for the host's own stop to collect.
  while (Clock::now() - start < kExitLimit) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      outcome.exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (pump) {
    outcome.sent_by_a = pump->sent();
    pump.reset();
  }
  outcome.clean_exit = outcome.exited && info.si_code == CLD_EXITED && info.si_status == 0;
  for (pid_t child : before.children) {
    if (arx::soak::ProcessExists(child)) ++outcome.leftover_children;
  }
  a->Stop();
  std::string log = a->log();
  outcome.finalized = log.find("chat plugin finalize complete.") != std::string::npos;
  outcome.timed_out = log.find("promised XMPP results are still outstanding") != std::string::npos;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  arx::soak::Flags flags(argc, argv);
  const int tries = static_cast<int>(flags.Number("tries", 20));
  const int idle_tries = static_cast<int>(flags.Number("idle-tries", 5));
  const double rate = flags.Number("rate", 50);
  const auto& service = arx::soak::Service("finalize");

  std::string error;
  std::unique_ptr<ChatHost> b = arx::testing::OnlineChatHost(service, kPlayerB, &error);
  std::unique_ptr<ChatHost> a =
      b ? arx::testing::OnlineChatHost(service, kPlayerA, &error) : nullptr;
  if (!a || !arx::testing::Befriend(*a, *b, &error)) {
    std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
    return 1;
  }
  a->Stop();
  a.reset();
  if (std::string opened = OpenConversation(*b, kPlayerA); !opened.empty()) {
    std::fprintf(stderr, "set-up failed: %s\n", opened.c_str());
    return 1;
  }
  // B talks to A for the whole run, A to B during its loaded stops.
  int b_numbers = 0;
  MessagePump b_to_a(b->port(), kPlayerA, "fin b2a ", 1.0 / rate, 5, &b_numbers);

  std::vector<double> loaded_times, idle_times;
  int failures = 0;
  const int rounds = tries + idle_tries;
  int loaded_done = 0, idle_done = 0;
  for (int round = 0; round < rounds; ++round) {
    // Idle stops spread evenly among the loaded ones.
    bool idle = idle_done < idle_tries &&
                (loaded_done >= tries || idle_done * rounds <= round * idle_tries);
    Outcome o = StopOnce(service, !idle, round, rate);
    (idle ? idle_done : loaded_done)++;
    bool ok = o.error.empty() && o.exited && o.clean_exit && o.finalized && !o.timed_out &&
              o.leftover_children == 0 && o.seconds < kFinalizeBound;
    if (!ok) ++failures;
    std::printf(
        "%2d %-6s %7.3f s  exit %s  finalized %s  finalize timeout %s  leftover %d  "
        "threads %d  sent by A %d%s%s\n",
        round, idle ? "idle" : "loaded", o.seconds,
        o.clean_exit ? "clean" : (o.exited ? "unclean" : "none"), o.finalized ? "yes" : "no",
        o.timed_out ? "yes" : "no", o.leftover_children, o.threads_before, o.sent_by_a,
        o.error.empty() ? "" : "  error: ", o.error.c_str());
    std::fflush(stdout);
    if (o.error.empty() && o.exited) (idle ? idle_times : loaded_times).push_back(o.seconds);
  }

  double idle_p50 = arx::soak::Percentile(idle_times, 0.5);
  double loaded_p50 = arx::soak::Percentile(loaded_times, 0.5);
  double loaded_max = arx::soak::Percentile(loaded_times, 1.0);
  std::printf("\nloaded stops: %zu, max %.3f s, p50 %.3f s\n", loaded_times.size(), loaded_max,
              loaded_p50);
  std::printf("idle stops:   %zu, p50 %.3f s, max %.3f s\n", idle_times.size(), idle_p50,
              arx::soak::Percentile(idle_times, 1.0));
  std::printf("max / 15 s bound  %.4f   p50 / 15 s bound  %.4f\n", loaded_max / kFinalizeBound,
              loaded_p50 / kFinalizeBound);
  if (idle_p50 > 0)
    std::printf("max / idle p50    %.2f   p50 / idle p50    %.2f\n", loaded_max / idle_p50,
                loaded_p50 / idle_p50);
  std::printf("B sent %d messages to A; failures: %d\n", b_to_a.sent(), failures);
  return failures == 0 ? 0 : 1;
}
