// Adding a message to one conversation's message list, with 1,000 and with 30,000 messages
// held. Each list holds its number of messages and no more, as a bounded conversation does in
// steady traffic: every add files a new message at the end (checked against what is held for
// copies, earlier records and a taken id) and lets the oldest fall out. The messages are built
// before they are timed; only the list's own work counts.
//
// Each size runs several rounds, interleaved, and the fastest round of each stands for it (the
// machines are shared). The last line is
// "ratio message_add_growth_30k_vs_1k <cost of an add at 30,000 / at 1,000>".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "chat/domain/message_entry.h"
#include "chat/domain/message_list.h"
#include "xmpp/xml/jid.h"

namespace arx::chat {
namespace {

constexpr uint64_t kOwn = 1;
constexpr size_t kBatch = 1000;

// A friend's message as the intake builds it: key and id from the sender and the service's
// stamp, a stanza id, a short body. `n` makes each one a message of its own.
MessageEntry Message(uint64_t n) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-01-%02u %02u:%02u:%02u.%03u",
                static_cast<unsigned>(1 + n / 86400000 % 28),
                static_cast<unsigned>(n / 3600000 % 24), static_cast<unsigned>(n / 60000 % 60),
                static_cast<unsigned>(n / 1000 % 60), static_cast<unsigned>(n % 1000));
  char stanza_id[32];
  std::snprintf(stanza_id, sizeof stanza_id, "m_%08x%08x", static_cast<unsigned>(n * 2654435761u),
                static_cast<unsigned>(n));
  return BuildMessage(xmpp::Jid(n % 3 == 0 ? "sum1@arx.test" : "sum1002@arx.test"), stanza_id,
                      stamp, "message number " + std::to_string(n) + ", of an ordinary length",
                      "chat", false);
}

void BM_AddAtHeld(benchmark::State& state) {
  const size_t held = static_cast<size_t>(state.range(0));
  MessageList list(held);
  uint64_t next = 0;
  for (; next < held; ++next) list.Add(Message(next), kOwn);
  std::vector<MessageEntry> batch;
  batch.reserve(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(Message(next++));
    state.ResumeTiming();
    for (MessageEntry& message : batch) {
      if (list.Add(std::move(message), kOwn) != MessageList::Added::kNew) {
        state.SkipWithError("a new message was not filed as new");
        return;
      }
    }
  }
  if (list.size() != held) state.SkipWithError("the list does not hold its number");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_AddAtHeld)
    ->Arg(1000)
    ->Arg(30000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->MinTime(0.2);

}  // namespace
}  // namespace arx::chat

int main(int argc, char** argv) {
  // The rounds of the two sizes take turns unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // The fastest round of each size, in nanoseconds an add.
  struct Ratio : benchmark::ConsoleReporter {
    // Without colours: the ratio line stands alone.
    Ratio() : ConsoleReporter(OO_Tabular) {}
    std::map<long, double> best;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) {
        if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
        double ns = run.real_accumulated_time * 1e9 / (run.iterations * arx::chat::kBatch);
        long held = std::stol(run.benchmark_name().substr(run.benchmark_name().find('/') + 1));
        auto [it, added] = best.emplace(held, ns);
        if (!added) it->second = std::min(it->second, ns);
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.best.count(1000) && reporter.best.count(30000)) {
    double small = reporter.best[1000], large = reporter.best[30000];
    std::printf("ns an add: %.0f at 1,000 held, %.0f at 30,000 held\n", small, large);
    std::printf("ratio message_add_growth_30k_vs_1k %.2f\n", large / small);
  }
  benchmark::Shutdown();
  return 0;
}
