/*
 * Loads a local HTTP server from several threads and sums up the answers. Each thread keeps its
 * own client and its own slots for latencies and failures, so they share no counters while
 * running. After the join the slots are merged and the latencies sorted, which the percentile
 * lookup relies on.
 */
#include "http_load.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace arx::bench {

double HttpLoad::Percentile(double share) const {
  if (latencies_us.empty()) return 0;
  // With 200 latencies a share of 0.5 gives index 100; a share of 1 gives 200, which is cut to
  // 199, the slowest answer.
  size_t at = static_cast<size_t>(static_cast<double>(latencies_us.size()) * share);
  return latencies_us[std::min(latencies_us.size() - 1, at)];
}

HttpLoad RunHttpLoad(const HttpLoadOptions& options) {
  using Clock = std::chrono::steady_clock;
  // Zero or negative counts still run one client.
  const int clients = std::max(1, options.clients);
  std::vector<std::vector<double>> latencies(clients);
  std::vector<uint64_t> failures(clients, 0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", options.port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      client.set_url_encode(options.url_encode);
      while (Clock::now() < end) {
        auto sent = Clock::now();
        auto r = client.Get(options.target);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
        // The check is called only with a response in hand, and an empty check accepts any
        // response.
        if (r && (!options.accept || options.accept(r))) {
          latencies[i].push_back(took);
        } else {
          ++failures[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  HttpLoad load;
  // Measured after the join, so it includes requests that ran past the deadline.
  load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < clients; ++i) {
    load.latencies_us.insert(load.latencies_us.end(), latencies[i].begin(), latencies[i].end());
    load.failures += failures[i];
  }
  load.answers = load.latencies_us.size();
  std::sort(load.latencies_us.begin(), load.latencies_us.end());
  return load;
}

}  // namespace arx::bench
