// A population of clients through a restart of the chat service, on a virtual clock:
//   reconnect_storm_peak_vs_mean  the most reconnection attempts in one second, over the mean
//                                 attempts a second of the recovery window (from the restart
//                                 until the last client is logged in again)
// Every client is the plugin's own connector (its state machine, back-off and the scheduling of
// its reconnection jobs, with the job scheduler's bookkeeping) on the core services of a
// virtual clock (tests/support/virtual_clock_services.h), over a simulated link to one simulated
// service (tests/support/simulated_link.h); nothing of the connector is modelled. The clients
// log in, stay connected for two minutes, then the service restarts: every link drops within
// the first 100 ms, the service takes STORM_BENCH_DOWN_SECONDS (default 5) to come back,
// refusing connections meanwhile, and then admits STORM_BENCH_LOGINS_PER_SECOND (default
// 2,000) logins a second; the others are throttled (the login rate limiter) and try again.
// STORM_BENCH_CLIENTS (default 100,000) clients, drawing from one generator seeded with
// STORM_BENCH_SEED (default 1).
//
// Three populations run in turn:
//   - the clients' links closed by the restart (a service without stream management): the lost
//     link's reconnects follow the back-off, the figure of the last line;
//   - the links kept for a resume (stream management): the first resume after a healthy link
//     goes at once, the later ones follow the back-off; reconnect_storm_peak_vs_mean_resumable;
//   - as the first, with the back-off's steps as fixed delays (each delay the top of its step),
//     as the reference: reconnect_storm_peak_vs_mean_fixed. A population that is not back
//     within the hour simulated (this one, with few logins a second) counts that hour as its
//     window.
// Each prints its attempts a second (the first 30 seconds one by one, then by ten seconds),
// the window, the attempts and the logins that had to be throttled.
//
// What limits reconnect_storm_peak_vs_mean (12.9 with the defaults): every link drops within
// 100 ms, and the back-off's first step, its minimum of 2 s, draws each client's first attempt
// 1 or 2 s after the drop, so those two seconds hold all 100,000 (50,027 in second 1) while the
// window's mean is 3,890 a second (443,405 attempts over 114 s). A peak of twice the mean would
// need the first attempts spread over some 13 s, a first step six times the minimum, and the
// back-off keeps its bounds. With the fixed steps the figure is 106.5, and the population takes
// 47 minutes and 2.65 million attempts to come back; with drawn delays, 113 s and 443,405. With
// links kept for a resume every client's first resume goes at once (a healthy link), so the
// first 100 ms hold all 100,000: 21.0.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat/core/auth_credentials.h"
#include "chat/core/chat_api_types.h"
#include "chat/core/connector.h"
#include "runtime/app_module.h"
#include "runtime/log_manager.h"
#include "simulated_link.h"
#include "virtual_clock.h"
#include "virtual_clock_services.h"

namespace {

using arx::chat::AuthCredentials;
using arx::chat::Connector;
using arx::chat::ReconnectBackoff;
using arx::chat::testing::SimulatedLink;
using arx::chat::testing::VirtualClock;
using arx::chat::testing::VirtualClockServices;
using Answer = SimulatedLink::Answer;
using namespace std::chrono_literals;

long EnvLong(const char* name, long fallback) {
  const char* text = std::getenv(name);
  long value = text ? std::atol(text) : 0;
  return value > 0 ? value : fallback;
}

struct Options {
  long clients = 100000;
  long logins_per_second = 2000;
  long down_seconds = 5;
  long seed = 1;
};

// The service: up, down, or back and admitting a fixed number of logins a second. It counts
// every attempt by the second since the restart.
class Service {
 public:
  Service(VirtualClock& clock, const Options& options) : clock_(clock), options_(options) {}

  void Restart() {
    restarted_ = clock_.now();
    back_ = restarted_ + std::chrono::seconds(options_.down_seconds);
    restarting_ = true;
  }

  Answer Attempt() {
    if (!restarting_) return Answer::kOpen;
    const long second = static_cast<long>(std::floor(Since()));
    ++attempts_[second];
    if (clock_.now() < back_) return Answer::kRefused;
    long& admitted = admitted_[second];
    if (admitted >= options_.logins_per_second) {
      ++throttled_;
      return Answer::kThrottled;
    }
    ++admitted;
    return Answer::kOpen;
  }

  double Since() const { return std::chrono::duration<double>(clock_.now() - restarted_).count(); }
  const std::map<long, long>& attempts() const { return attempts_; }
  long throttled() const { return throttled_; }

 private:
  VirtualClock& clock_;
  const Options& options_;
  bool restarting_ = false;
  VirtualClock::Clock::time_point restarted_{};
  VirtualClock::Clock::time_point back_{};
  std::map<long, long> attempts_;
  std::map<long, long> admitted_;
  long throttled_ = 0;
};

// One game client: the plugin's connector with what it is given.
struct Client {
  Client(VirtualClock& clock, Service& service, arx::runtime::AppModule& app,
         std::shared_ptr<Orvo::Client::Api::DebugResource> debug, ReconnectBackoff::Draw draw,
         std::function<void()> on_connected)
      : services(clock),
        link(
            std::make_shared<SimulatedLink>(clock, [&service](bool) { return service.Attempt(); })),
        credentials(std::make_shared<AuthCredentials>(app)) {
    Orvo::Client::Api::AuthResourcePlain plain{"sum1001", "secret", {}};
    credentials->SetPlain(plain);
    Connector::SessionHandlers handlers;
    handlers.connected = std::move(on_connected);
    connector = std::make_unique<Connector>(services, link, credentials, std::move(debug),
                                            std::move(handlers), std::move(draw));
  }

  VirtualClockServices services;
  std::shared_ptr<SimulatedLink> link;
  std::shared_ptr<AuthCredentials> credentials;
  std::unique_ptr<Connector> connector;
};

struct Outcome {
  double peak_vs_mean = 0;
  bool recovered = false;
};

Outcome Run(const char* name, const Options& options, bool kept_for_resume, bool fixed) {
  VirtualClock clock;
  Service service(clock, options);
  arx::runtime::AppModule app;
  auto debug = std::make_shared<Orvo::Client::Api::DebugResource>();
  std::mt19937_64 generator(static_cast<uint64_t>(options.seed));
  ReconnectBackoff::Draw draw = [&generator, fixed](uint32_t low, uint32_t high) {
    return fixed ? high : std::uniform_int_distribution<uint32_t>(low, high)(generator);
  };

  long connected = 0;
  double last_connected = 0;
  bool restarted = false;
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(static_cast<size_t>(options.clients));
  for (long i = 0; i < options.clients; ++i) {
    clients.push_back(std::make_unique<Client>(clock, service, app, debug, draw, [&] {
      ++connected;
      if (restarted) last_connected = service.Since();
    }));
    clients.back()->connector->OnCredentialsReceived();
  }
  clock.RunFor(120s);
  if (connected != options.clients) {
    std::fprintf(stderr, "%s: %ld of %ld clients logged in before the restart\n", name, connected,
                 options.clients);
    return {};
  }

  // The restart: every link drops within 100 ms.
  connected = 0;
  restarted = true;
  service.Restart();
  std::uniform_int_distribution<int> drop_us(0, 99999);
  for (const std::unique_ptr<Client>& client : clients) {
    SimulatedLink* link = client->link.get();
    clock.After(std::chrono::microseconds(drop_us(generator)),
                [link, kept_for_resume] { link->Drop(kept_for_resume); });
  }
  // Until every client is back, or an hour has passed: then the window is that hour.
  for (int minute = 0; minute < 60 && connected < options.clients; ++minute) clock.RunFor(60s);
  const bool recovered = connected == options.clients;
  if (!recovered) last_connected = service.Since();

  const std::map<long, long>& attempts = service.attempts();
  long total = 0;
  long peak = 0;
  long peak_second = 0;
  for (const auto& [second, count] : attempts) {
    if (second > last_connected) break;
    total += count;
    if (count > peak) {
      peak = count;
      peak_second = second;
    }
  }
  const double window = std::max(1.0, std::ceil(last_connected));
  const double mean = total / window;
  std::printf("%s: %ld of %ld clients back %s %.1f s\n", name, connected, options.clients,
              recovered ? "after" : "(not all) within", last_connected);
  std::printf("  attempts a second from the restart:");
  for (long second = 0; second < 30; ++second) {
    auto it = attempts.find(second);
    std::printf("%s%ld", second % 10 == 0 ? "\n   " : " ", it == attempts.end() ? 0 : it->second);
  }
  std::printf("\n  attempts a second, ten seconds at a time, from 30 s:");
  for (long from = 30; from < window; from += 10) {
    long sum = 0;
    for (auto it = attempts.lower_bound(from); it != attempts.end() && it->first < from + 10; ++it)
      sum += it->second;
    std::printf("%s%ld", (from - 30) % 100 == 0 ? "\n   " : " ", sum / 10);
  }
  std::printf(
      "\n  %ld attempts (%.2f a client), %ld throttled; peak %ld in second %ld, mean %.0f "
      "over %.0f s: peak/mean %.2f\n",
      total, static_cast<double>(total) / options.clients, service.throttled(), peak, peak_second,
      mean, window, peak / mean);
  std::fflush(stdout);

  for (const std::unique_ptr<Client>& client : clients)
    client->connector->ProcessEvent(Connector::kShutdown);
  return {peak / mean, recovered};
}

}  // namespace

int main() {
  Options options;
  options.clients = EnvLong("STORM_BENCH_CLIENTS", options.clients);
  options.logins_per_second = EnvLong("STORM_BENCH_LOGINS_PER_SECOND", options.logins_per_second);
  options.down_seconds = EnvLong("STORM_BENCH_DOWN_SECONDS", options.down_seconds);
  options.seed = EnvLong("STORM_BENCH_SEED", options.seed);
  // A few million log lines; none of them is read.
  arx::runtime::LogManager::Instance().DisableOutput();
  std::printf("%ld clients, the service down %ld s, then admitting %ld logins a second\n",
              options.clients, options.down_seconds, options.logins_per_second);

  const Outcome fixed = Run("fixed delays (the steps)", options, false, true);
  const Outcome resumable = Run("links kept for a resume", options, true, false);
  const Outcome closed = Run("links closed", options, false, false);
  if (!resumable.recovered || !closed.recovered) {
    std::fprintf(stderr, "reconnect_storm_bench: a population did not come back within an hour\n");
    return 1;
  }
  std::printf("ratio reconnect_storm_peak_vs_mean_fixed %.2f\n", fixed.peak_vs_mean);
  std::printf("ratio reconnect_storm_peak_vs_mean_resumable %.2f\n", resumable.peak_vs_mean);
  std::printf("ratio reconnect_storm_peak_vs_mean %.2f\n", closed.peak_vs_mean);
  return 0;
}
