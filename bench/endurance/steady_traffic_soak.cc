// Steady traffic: players A and B, each through the plugin in a development host, exchange
// one-to-one messages, change their presence and write settings at a moderate rate for
// --minutes (default 30). Reported:
// - the slope of each plugin's live bytes (memory counters), sampled every --sample-every
//   seconds just after both players have cleared their conversation (the plugin keeps every
//   message of an open conversation, which is data, not a leak), and the raw slope beside it;
// - every message sent with a 200 answer published exactly once on the other side (Create
//   events of the catch-all "OnJsonApiEvent" stream), missing and repeated ones counted;
// - the p99 of an API call (GET /arx-chat/v1/friends/<id> on A) during the traffic, beside
//   its p99 while both are idle before and after the traffic in the same run;
// - threads and open descriptors of both hosts at the start and the end.
//
//   build/normal/bin/steady_traffic_soak [--minutes=30] [--rate=2]
//       [--presence-every=5] [--settings-every=10] [--sample-every=60] [--probe-rate=10]
//       [--idle-seconds=30]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "soak_support.h"

namespace {

using arx::soak::Clock;
using arx::soak::kPlayerA;
using arx::soak::kPlayerB;
using arx::testing::ChatHost;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `step(n)` every `period` seconds on a thread of its own until stopped.
class Ticker {
 public:
  // The first step runs at once with n = 0. Due times advance from the previous due time, not from
  // the end of the step, so a step that overruns its period is followed at once by the next until
  // the schedule is caught up. The step runs without the lock held, which lets Stop() set the flag
  // meanwhile.
  Ticker(double period, std::function<void(int)> step) : step_(std::move(step)) {
    thread_ = std::thread([this, period] {
      auto next = Clock::now();
      for (int n = 0; !stop_; ++n) {
        step_(n);
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping and after each wake-up, so a stop requested
        // during the step ends the wait immediately and a spurious wake-up does not start a step
        // early.
        wake_.wait_until(lock, next, [&] { return stop_.load(); });
      }
    });
  }
  ~Ticker() { Stop(); }
  void Stop() {
    {
      // Setting the flag under the mutex keeps it from falling between the waiter's check of stop_
      // and its sleep. Otherwise the notification could be missed and the join would last until
      // the next due time.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The joinable check lets the destructor call Stop() again after an explicit one. The join
    // waits for a step that is still running.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void(int)> step_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<httplib::Client> ClientOf(ChatHost& host) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", host.port());
  client->set_tcp_nodelay(true);
  client->set_read_timeout(30, 0);
  return client;
}

// One player's traffic: messages to the peer, presence changes and settings writes.
class Player {
 public:
  Player(ChatHost& host, int peer, std::string prefix) : host_(host), peer_(peer) {
    prefix_ = std::move(prefix);
    // Messages have a client apart from presence and settings, because the tickers call from
    // different threads and a message POST that is slow to be answered should not hold up the
    // other changes.
    messages_ = ClientOf(host);
    changes_ = ClientOf(host);
  }

  void SendMessage(int n) {
    std::string body = prefix_ + std::to_string(n);
    auto r = messages_->Post("/arx-chat/v1/conversations/" + std::to_string(peer_) + "/messages",
                             R"({"body":")" + body + R"("})", "application/json");
    // Taken only after the answer has come, so a slow request does not block the other threads
    // that record results or read them.
    std::lock_guard<std::mutex> lock(mutex_);
    if (r && r->status == 200) {
      sent_.insert(body);
    } else {
      // No 200 does not prove that the message was lost: it may have gone out before the answer
      // failed. Such bodies are kept apart so that CheckDelivery() can recognise them if they are
      // published.
      failed_.insert(body);
      Note("message", r ? std::to_string(r->status) + " " + r->body : "no answer");
    }
  }
  void ChangePresence(int n) {
    // Even n gives "chat" and odd n "away", and the number in the status message makes successive
    // updates differ even beyond the availability.
    std::string me = std::string(R"({"availability":")") + (n % 2 ? "away" : "chat") +
                     R"(","statusMessage":"steady )" + std::to_string(n) + R"("})";
    auto r = changes_->Put("/arx-chat/v1/me", me, "application/json");
    std::lock_guard<std::mutex> lock(mutex_);
    ++presences_;
    if (!r || r->status != 200)
      Note("presence", r ? std::to_string(r->status) + " " + r->body : "no answer");
  }
  void WriteSetting(int n) {
    auto r =
        changes_->Put("/arx-chat/v1/settings/soakCounter", std::to_string(n), "application/json");
    std::lock_guard<std::mutex> lock(mutex_);
    ++settings_;
    if (!r || r->status != 200)
      Note("setting", r ? std::to_string(r->status) + " " + r->body : "no answer");
  }
  // Clears the conversation's messages, so the lists do not grow over the run.
  bool ClearConversation() {
    // A separate mutex keeps clears one at a time without blocking the message and presence
    // records during the DELETE. Where both are needed, clear_mutex_ is taken before mutex_, and
    // that order must stay the same.
    std::lock_guard<std::mutex> lock(clear_mutex_);
    auto client = ClientOf(host_);
    auto r = client->Delete("/arx-chat/v1/conversations/" + std::to_string(peer_) + "/messages");
    if (!r || r->status != 200) {
      std::lock_guard<std::mutex> guard(mutex_);
      Note("clear", r ? std::to_string(r->status) + " " + r->body : "no answer");
      return false;
    }
    return true;
  }

  std::set<std::string> sent() {
    // Returns a copy made under the lock, so the caller can walk the set without holding up or
    // racing the traffic.
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::set<std::string> failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  const std::string& prefix() const { return prefix_; }
  void Report(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("%s: %zu messages sent (%zu failed), %d presence changes, %d settings writes\n",
                name, sent_.size(), failed_.size(), presences_, settings_);
    for (const auto& [what, count] : problem_counts_)
      std::printf("  %s failures: %d (first: %s)\n", what.c_str(), count,
                  first_problem_[what].c_str());
  }

 private:
  // Call with mutex_ held, since both maps are shared between the ticker threads. Only the first
  // answer of a kind is kept, cut to 200 characters, while later ones just raise the count.
  void Note(const std::string& what, const std::string& answer) {
    if (problem_counts_[what]++ == 0) first_problem_[what] = answer.substr(0, 200);
  }

  ChatHost& host_;
  int peer_;
  std::string prefix_;
  std::unique_ptr<httplib::Client> messages_;
  std::unique_ptr<httplib::Client> changes_;
  std::mutex clear_mutex_;
  std::mutex mutex_;
  std::set<std::string> sent_;
  std::set<std::string> failed_;
  int presences_ = 0;
  int settings_ = 0;
  std::map<std::string, int> problem_counts_;
  std::map<std::string, std::string> first_problem_;
};

// Times GET /arx-chat/v1/friends/<peer> at a steady rate.
std::vector<double> Probe(ChatHost& host, int peer, double rate, double seconds,
                          const std::atomic<bool>* stop) {
  auto client = ClientOf(host);
  const std::string path = "/arx-chat/v1/friends/" + std::to_string(peer);
  std::vector<double> times;
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = Clock::now();
  // With a null stop the probe runs for the whole time. Otherwise the flag is seen between calls,
  // so a call in progress is finished first.
  while (Clock::now() < end && !(stop && *stop)) {
    auto start = Clock::now();
    auto r = client->Get(path);
    double ms = Seconds(Clock::now() - start) * 1000;
    // Only calls answered 200 are timed. Failures and timeouts are absent from the percentiles and
    // show only as a lower call count.
    if (r && r->status == 200) times.push_back(ms);
    // The schedule is fixed: at a rate of 10 calls are due 100 ms apart, and after a call of 250
    // ms the overdue ones follow without a pause.
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
    std::this_thread::sleep_until(next);
  }
  return times;
}

// One reading of both hosts' live bytes, with the minutes since the traffic started as the x value
// for Slope().
struct Sample {
  double minute;
  int64_t live_a, live_b;
};

void PrintProbe(const char* label, const std::vector<double>& times) {
  std::printf("%s: %zu calls, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", label, times.size(),
              arx::soak::Percentile(times, 0.5), arx::soak::Percentile(times, 0.99),
              arx::soak::Percentile(times, 1.0));
}

// Waits until the receiver has published every body in `sent`; the counts by body.
std::map<std::string, int> AwaitPublished(ChatHost& receiver, const std::set<std::string>& sent,
                                          const std::string& prefix) {
  std::map<std::string, int> published;
  auto end = Clock::now() + std::chrono::seconds(90);
  do {
    // Events() is parsed afresh in each round and the result replaces the old counts, so an event
    // seen in two rounds is not counted twice.
    published = arx::soak::PublishedMessageBodies(receiver.Events(), prefix);
    size_t in = 0;
    // count() on a map is 0 or 1, so a body published twice cannot make up for one that is
    // missing.
    for (const std::string& body : sent) in += published.count(body);
    if (in == sent.size()) break;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  } while (Clock::now() < end);
  // After 90 seconds the incomplete counts are returned as they are, and the caller reports the
  // gaps as missing.
  return published;
}

// Prints what was lost and repeated; the number of faults.
int CheckDelivery(const char* label, Player& sender, ChatHost& receiver) {
  // Call once the sender's tickers have stopped, since the sets are copied here and a message sent
  // later would look as if it had never been sent.
  std::set<std::string> sent = sender.sent(), failed = sender.failed();
  std::map<std::string, int> published = AwaitPublished(receiver, sent, sender.prefix());
  int missing = 0, repeated = 0, unasked = 0, failed_but_published = 0;
  for (const std::string& body : sent) {
    auto it = published.find(body);
    if (it == published.end()) {
      // Prints at most five examples but goes on counting.
      if (missing++ < 5) std::printf("  missing: %s\n", body.c_str());
    } else if (it->second > 1) {
      if (repeated++ < 5) std::printf("  published %d times: %s\n", it->second, body.c_str());
    }
  }
  for (const auto& [body, count] : published) {
    if (sent.count(body)) continue;
    if (failed.count(body)) {
      ++failed_but_published;
    } else {
      ++unasked;
    }
  }
  std::printf(
      "%s: %zu sent, %zu published, missing %d, published more than once %d, published "
      "though never sent %d, published though the POST failed %d\n",
      label, sent.size(), published.size(), missing, repeated, unasked, failed_but_published);
  // With 1, 2 and 3 sent, and 1 published twice, 3 once and 9 once, there is one missing, one
  // repeated and one never sent: 3 faults. A body counts once however often it is repeated. Those
  // published after a failed POST are printed but left out, as a POST without a 200 may still have
  // been carried out.
  return missing + repeated + unasked;
}

}  // namespace

int main(int argc, char** argv) {
  arx::soak::Flags flags(argc, argv);
  const double minutes = flags.Number("minutes", 30);
  // This and probe-rate are divided into 1 to get a period, so both must be above 0.
  const double rate = flags.Number("rate", 2);
  const double presence_every = flags.Number("presence-every", 5);
  const double settings_every = flags.Number("settings-every", 10);
  const double sample_every = flags.Number("sample-every", 60);
  const double probe_rate = flags.Number("probe-rate", 10);
  const double idle_seconds = flags.Number("idle-seconds", 30);
  const auto& service = arx::soak::Service("steady");

  std::string error;
  std::unique_ptr<ChatHost> a = arx::testing::OnlineChatHost(service, kPlayerA, &error);
  // B is started only if A came up, so error still holds A's failure, and testing b alone below
  // covers both hosts.
  std::unique_ptr<ChatHost> b =
      a ? arx::testing::OnlineChatHost(service, kPlayerB, &error) : nullptr;
  if (!b || !arx::testing::Befriend(*a, *b, &error)) {
    std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
    return 1;
  }
  // Both sides open the conversation, each naming the other player. One that already exists serves
  // as well as a new one, so that answer is accepted too.
  for (auto [host, peer] : {std::pair{a.get(), kPlayerB}, std::pair{b.get(), kPlayerA}}) {
    std::string opened = host->Post("/arx-chat/v1/conversations",
                                    R"({"id":")" + std::to_string(peer) + R"(","type":"chat"})");
    if (opened.rfind("200", 0) != 0 && opened.find("already exists") == std::string::npos) {
      std::fprintf(stderr, "set-up failed: the conversation did not open: %s\n", opened.c_str());
      return 1;
    }
  }
  // The prefixes must differ, because delivery in each direction is checked by picking out bodies
  // by prefix.
  Player player_a(*a, kPlayerB, "steady a2b ");
  Player player_b(*b, kPlayerA, "steady b2a ");
  // Cleared before the first readings, so that messages left in the conversation do not count
  // towards the starting live bytes.
  player_a.ClearConversation();
  player_b.ClearConversation();

  arx::soak::MemoryFigures memory_a0, memory_b0;
  arx::soak::ReadMemory(*a, &memory_a0);
  arx::soak::ReadMemory(*b, &memory_b0);
  arx::soak::ProcessFigures process_a0 = arx::soak::ReadProcess(a->pid());
  arx::soak::ProcessFigures process_b0 = arx::soak::ReadProcess(b->pid());
  std::vector<double> idle_before = Probe(*a, kPlayerB, probe_rate, idle_seconds, nullptr);

  std::printf(
      "traffic for %.1f minutes: %.1f messages a second each way, presence every %.0f s, "
      "settings every %.0f s\n",
      minutes, rate, presence_every, settings_every);
  std::fflush(stdout);
  const auto start = Clock::now();
  std::atomic<bool> stop_probe{false};
  std::vector<double> busy;
  // stop_probe is what normally ends this probe, and the time given is only an upper bound an hour
  // past the planned traffic: 5400 s for 30 minutes. The thread writes busy, which must not be
  // read before the join.
  std::thread prober(
      [&] { busy = Probe(*a, kPlayerB, probe_rate, minutes * 60 + 3600, &stop_probe); });
  std::vector<Sample> troughs, raw;
  {
    // The tickers live in this block so that leaving it stops and joins them, after which no
    // further message is sent. A rate of 2 gives a period of 0.5 s.
    Ticker a_messages(1 / rate, [&](int n) { player_a.SendMessage(n); });
    Ticker b_messages(1 / rate, [&](int n) { player_b.SendMessage(n); });
    Ticker a_presence(presence_every, [&](int n) { player_a.ChangePresence(n); });
    // The n + 1 sets B opposite to A: at the same step one is "chat" and the other "away".
    Ticker b_presence(presence_every, [&](int n) { player_b.ChangePresence(n + 1); });
    Ticker a_settings(settings_every, [&](int n) { player_a.WriteSetting(n); });
    Ticker b_settings(settings_every, [&](int n) { player_b.WriteSetting(n); });
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(minutes * 60));
    auto next = start;
    while (Clock::now() < end) {
      next +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sample_every));
      // Capping at end gives a last sample when the traffic time runs out: 2.5 minutes sampled
      // every 60 s gives samples at about 1, 2 and 2.5 minutes.
      std::this_thread::sleep_until(std::min(next, end));
      double minute = Seconds(Clock::now() - start) / 60;
      arx::soak::MemoryFigures ma, mb;
      arx::soak::ReadMemory(*a, &ma);
      arx::soak::ReadMemory(*b, &mb);
      raw.push_back({minute, ma.live_bytes(), mb.live_bytes()});
      bool cleared = player_a.ClearConversation() && player_b.ClearConversation();
      arx::soak::ReadMemory(*a, &ma);
      arx::soak::ReadMemory(*b, &mb);
      // If a clear failed, the reading would still contain messages and would bend the trough
      // slope, so it is dropped. The raw sample taken before the clears stays.
      if (cleared) troughs.push_back({minute, ma.live_bytes(), mb.live_bytes()});
      arx::soak::ProcessFigures pa = arx::soak::ReadProcess(a->pid());
      arx::soak::ProcessFigures pb = arx::soak::ReadProcess(b->pid());
      std::printf(
          "%6.2f min  live A %lld (%lld before clear)  B %lld (%lld)  threads %d/%d  "
          "fds %d/%d\n",
          minute, static_cast<long long>(ma.live_bytes()),
          static_cast<long long>(raw.back().live_a), static_cast<long long>(mb.live_bytes()),
          static_cast<long long>(raw.back().live_b), pa.threads, pb.threads, pa.fds, pb.fds);
      std::fflush(stdout);
    }
  }
  // The tickers are already joined here, so the busy figures cover the whole traffic. Joining the
  // prober also makes busy readable from this thread.
  stop_probe = true;
  prober.join();
  const double traffic_minutes = Seconds(Clock::now() - start) / 60;

  std::printf("\n");
  // Waiting for delivery here lets late events arrive before the second idle probe begins.
  int faults = CheckDelivery("A to B", player_a, *b) + CheckDelivery("B to A", player_b, *a);
  std::vector<double> idle_after = Probe(*a, kPlayerB, probe_rate, idle_seconds, nullptr);

  std::printf("\nafter %.1f minutes of traffic\n", traffic_minutes);
  player_a.Report("A");
  player_b.Report("B");
  PrintProbe("API call, idle before", idle_before);
  PrintProbe("API call, during traffic", busy);
  PrintProbe("API call, idle after", idle_after);
  double idle_p99 = arx::soak::Percentile(idle_before, 0.99);
  // Percentile() gives 0 when no idle call was answered, and the ratio is then left out.
  if (idle_p99 > 0)
    std::printf("p99 during traffic / idle p99 before: %.2f\n",
                arx::soak::Percentile(busy, 0.99) / idle_p99);

  auto slopes = [](const std::vector<Sample>& samples, bool of_a) {
    std::vector<double> x, y;
    for (const Sample& s : samples) {
      x.push_back(s.minute);
      y.push_back(static_cast<double>(of_a ? s.live_a : s.live_b));
    }
    // x is in minutes, so the slope is in bytes per minute. Fewer than two samples give 0, which
    // then means "not measured" rather than "flat".
    return arx::soak::Slope(x, y);
  };
  for (bool of_a : {true, false}) {
    const arx::soak::MemoryFigures& m0 = of_a ? memory_a0 : memory_b0;
    double trough = slopes(troughs, of_a), all = slopes(raw, of_a);
    // The percentage relates an hour's growth to this starting value: 100 bytes/min on 6,000,000
    // bytes is 100 * 60 / 6,000,000 * 100 = 0.1% per hour. If the first reading failed the base is
    // 0 and the percentage is printed as 0.
    double base = static_cast<double>(m0.live_bytes());
    std::printf(
        "%s live bytes after login %lld; slope after clears %.0f bytes/min (%.4f%% of it per "
        "hour over %zu samples); raw slope %.0f bytes/min\n",
        of_a ? "A" : "B", static_cast<long long>(m0.live_bytes()), trough,
        base > 0 ? trough * 60 / base * 100 : 0, troughs.size(), all);
  }
  arx::soak::ProcessFigures pa = arx::soak::ReadProcess(a->pid());
  arx::soak::ProcessFigures pb = arx::soak::ReadProcess(b->pid());
  std::printf("threads A %d -> %d, B %d -> %d; fds A %d -> %d, B %d -> %d\n", process_a0.threads,
              pa.threads, process_b0.threads, pb.threads, process_a0.fds, pa.fds, process_b0.fds,
              pb.fds);
  std::printf("threads of A at the start: %s\n", arx::soak::ThreadNames(process_a0).c_str());
  std::printf("threads of A at the end:   %s\n", arx::soak::ThreadNames(pa).c_str());
  std::printf("delivery faults: %d\n", faults);
  // Only delivery decides the exit status. Memory slopes, latencies, threads and descriptors are
  // printed for the reader to judge and do not fail the run.
  return faults == 0 ? 0 : 1;
}
