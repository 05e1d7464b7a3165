// The parts of the module and the log that other threads may use at the same
// time: scheduling one-shot callbacks, the host firing them, and writing log
// entries.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/app_module.h"
#include "runtime/log.h"
#include "runtime/log_manager.h"

namespace arx::runtime {
namespace {

// A host whose timers fire at once on the thread that sets them, and whose
// log may be called from any thread.
struct ThreadedHost {
  HostFunctions functions{};
  HostContext context{};
  std::mutex mutex;
  int log_lines = 0;

  static ThreadedHost& Of(HostFunctions* f) { return *reinterpret_cast<ThreadedHost*>(f); }

  ThreadedHost() {
    functions.setTimer = [](HostFunctions*, const char*, HostTimerCallback callback, void* user,
                            double, int32_t) -> int32_t {
      callback(user);
      return 1;
    };
    functions.subscribe = [](HostFunctions*, const char*, uintptr_t, HostEventCallback, void*,
                             int32_t) -> int32_t { return 1; };
    functions.unsubscribe = [](HostFunctions*, const char*, uintptr_t) -> int32_t { return 1; };
    functions.log = [](HostFunctions* f, int32_t, const char*) -> int32_t {
      std::lock_guard lock(Of(f).mutex);
      ++Of(f).log_lines;
      return 1;
    };
    context.functions = &functions;
    context.pluginHandle = 1;
  }
};

TEST(AppModuleThreadsTest, CallbacksAndLogFromManyThreads) {
  ThreadedHost host;
  AppModule module;
  ASSERT_TRUE(module.Initialize(&host.context));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        module.Schedule(
            "Event: x", [&] { runs.fetch_add(1); }, AppModule::Clock::now());
        Log(kLogOkay, kLogDbg, "entry %d", i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
  EXPECT_EQ(module.pending_callback_count(), 0u);
  EXPECT_EQ(host.log_lines, kThreads * kPerThread);
  module.Shutdown();
}

}  // namespace
}  // namespace arx::runtime
