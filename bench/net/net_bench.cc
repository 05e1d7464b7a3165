// Message passing and signals against the plainest standard-library equivalents, measured in
// the same run: a mutex-guarded deque with a condition variable, and a vector of
// std::function callbacks.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/message_handler.h"
#include "net/signal.h"
#include "net/thread.h"

namespace arx::net {
namespace {

// Both queue benchmarks post this many messages per timed iteration and multiply by it in
// SetItemsProcessed, so their rates are per message and stay comparable.
constexpr int kBatch = 1000;

struct Counter : MessageHandler {
  void OnMessage(Message*) override { ++count; }
  int count = 0;
};

// Post and dispatch on one thread.
void BM_MessageQueuePostGet(benchmark::State& state) {
  // Never started: the benchmark thread itself drains the queue, so no thread switch is timed.
  Thread queue;
  Counter counter;
  Message message;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Post(&counter, 1);
    while (queue.Get(&message, 0)) queue.Dispatch(&message);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MessageQueuePostGet);

void BM_ReferenceDequePostGet(benchmark::State& state) {
  std::mutex mutex;
  std::deque<std::pair<Counter*, uint32_t>> queue;
  Counter counter;
  for (auto _ : state) {
    // The whole batch is queued before any is taken, as in the benchmark above, so the deque grows
    // to 1000 entries and is empty again when the iteration ends.
    for (int i = 0; i < kBatch; ++i) {
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(&counter, 1);
    }
    while (true) {
      std::pair<Counter*, uint32_t> item;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves the outer loop; the guard's destructor releases the mutex on the way out.
        if (queue.empty()) break;
        item = queue.front();
        queue.pop_front();
      }
      // Runs after the inner scope has released the mutex, so the handler's work is not done under
      // the lock.
      ++item.first->count;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReferenceDequePostGet);

// A synchronous round trip to another thread.
void BM_ThreadSend(benchmark::State& state) {
  Thread target;
  target.Start();
  Counter counter;
  for (auto _ : state) target.Send(&counter, 1);
  target.Stop();
  state.SetItemsProcessed(state.iterations());
}
// The calling thread waits while the other one works, so its CPU time alone would understate the
// round trip.
BENCHMARK(BM_ThreadSend)->UseRealTime();

void BM_ReferenceCondvarRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex. Each round trip takes requested/done from 0/0 to 1/0 to 1/1, so done trails
  // by at most one.
  int requested = 0, done = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      // The predicate reads the counters, so a notification sent before this wait begins is not
      // lost.
      cv.wait(lock, [&] { return stop || requested > done; });
      if (stop) return;
      ++done;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    ++requested;
    cv.notify_all();
    cv.wait(lock, [&] { return done == requested; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that the worker cannot check the predicate, miss the change and then
    // sleep through the notification, which would leave join() blocked.
    stop = true;
  }
  cv.notify_all();
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceCondvarRoundTrip)->UseRealTime();

struct Receiver : SignalReceiver {
  void On(int v) { sum += v; }
  long sum = 0;
};

template <typename Policy>
void BM_SignalRaise(benchmark::State& state) {
  Signal1<int, Policy> signal;
  // Sized once and never resized, so the addresses given to Connect stay valid.
  std::vector<Receiver> receivers(8);
  for (Receiver& r : receivers) signal.Connect(&r, &Receiver::On);
  for (auto _ : state) signal(1);
  // One raise counts as eight items, one per receiver.
  state.SetItemsProcessed(state.iterations() * receivers.size());
}
BENCHMARK(BM_SignalRaise<SingleThreaded>);
BENCHMARK(BM_SignalRaise<LocalMultiThreaded>);

void BM_ReferenceFunctionVector(benchmark::State& state) {
  std::vector<Receiver> receivers(8);
  std::vector<std::function<void(int)>> callbacks;
  for (Receiver& r : receivers) callbacks.push_back([&r](int v) { r.On(v); });
  for (auto _ : state) {
    for (auto& f : callbacks) f(1);
  }
  state.SetItemsProcessed(state.iterations() * receivers.size());
}
BENCHMARK(BM_ReferenceFunctionVector);

}  // namespace
}  // namespace arx::net

BENCHMARK_MAIN();
