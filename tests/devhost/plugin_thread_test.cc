// The plugin thread: one thread at a time runs plugin work, its own loop or a caller that
// found the plugin idle (TryRunHere), and nothing posted meanwhile is lost or run twice.
#include "devhost/plugin_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace arx::devhost {
namespace {

using std::chrono::seconds;

// Bounds waits for what must happen; a test that reaches one has failed.
constexpr auto kLimit = seconds(10);

TEST(PluginThreadTest, AnIdlePluginRunsTheCallOnTheCallersThread) {
  PluginThread thread;
  const std::thread::id caller = std::this_thread::get_id();
  // A plain variable is enough here because the task runs on this same thread, before TryRunHere
  // returns.
  std::thread::id ran_on;
  bool on_thread = false;
  PluginThread::Task task = [&] {
    ran_on = std::this_thread::get_id();
    // OnThread follows whoever holds the plugin, not one fixed thread: the same caller gets true
    // inside the task and false once TryRunHere has returned.
    on_thread = thread.OnThread();
  };
  ASSERT_TRUE(thread.TryRunHere(task));
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(on_thread);
  EXPECT_FALSE(thread.OnThread());
}

TEST(PluginThreadTest, ABusyPluginLeavesTheCallToTheLoop) {
  PluginThread thread;
  std::promise<void> started, release;
  // A shared_future can be copied into the lambda, while a plain future would make the lambda
  // move-only.
  std::shared_future<void> released = release.get_future().share();
  thread.Post([&started, released] {
    started.set_value();
    released.wait();
  });
  // Waits until the loop is inside the first task; without this, TryRunHere could still find the
  // plugin idle and run the call.
  ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
  bool ran = false;
  PluginThread::Task task = [&] { ran = true; };
  EXPECT_FALSE(thread.TryRunHere(task));
  EXPECT_FALSE(ran);
  std::promise<void> queued_done;
  // Queued while the loop is blocked, so its completion shows that the refused call did not stop
  // the loop from going on.
  thread.Post([&] { queued_done.set_value(); });
  release.set_value();
  ASSERT_EQ(queued_done.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST(PluginThreadTest, WorkThatFallsDueDuringACallRunsAfterIt) {
  PluginThread thread;
  std::promise<std::thread::id> posted, timer;
  std::atomic<bool> in_call{false};
  std::atomic<bool> overlapped{false};
  PluginThread::Task task = [&] {
    in_call = true;
    thread.Post([&] {
      overlapped = overlapped || in_call;
      posted.set_value(std::this_thread::get_id());
    });
    // Read before PostAfter, so the real due time can be slightly later; spinning 5 ms past it
    // covers that gap.
    auto due = PluginThread::Clock::now() + std::chrono::milliseconds(20);
    thread.PostAfter(0.02, [&] {
      overlapped = overlapped || in_call;
      timer.set_value(std::this_thread::get_id());
    });
    // The timer falls due while this call holds the plugin.
    while (PluginThread::Clock::now() < due + std::chrono::milliseconds(5)) {
    }
    // Cleared as the last step, so posted or timer work that starts during the call still sees
    // true and sets overlapped.
    in_call = false;
  };
  ASSERT_TRUE(thread.TryRunHere(task));
  std::future<std::thread::id> posted_ran = posted.get_future();
  std::future<std::thread::id> timer_ran = timer.get_future();
  ASSERT_EQ(posted_ran.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(timer_ran.wait_for(kLimit), std::future_status::ready);
  // The call never yields, so both pieces of work must be left to the loop's own thread.
  EXPECT_NE(posted_ran.get(), std::this_thread::get_id());
  EXPECT_NE(timer_ran.get(), std::this_thread::get_id());
  EXPECT_FALSE(overlapped);
}

TEST(PluginThreadTest, AYieldInACallRunsPendingWorkOnTheCallersThread) {
  PluginThread thread;
  std::thread::id ran_on;
  PluginThread::Task task = [&] {
    thread.Post([&] { ran_on = std::this_thread::get_id(); });
    // Runs the posted task inside the call, so ran_on is set by the time TryRunHere returns.
    thread.RunPending();
  };
  ASSERT_TRUE(thread.TryRunHere(task));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A plugin waits for a result of its own threads by yielding in a loop: a yield with nothing
// ready waits for work (or the bound) instead of returning at once, and a timer that is not
// yet due is not work.
TEST(PluginThreadTest, AYieldWithNothingReadyWaitsAndLeavesTimersThatAreNotDue) {
  PluginThread thread;
  bool ran = false;
  thread.PostAfter(3600, [&] { ran = true; });
  PluginThread::Clock::duration took{};
  PluginThread::Task task = [&] {
    const PluginThread::Clock::time_point start = PluginThread::Clock::now();
    thread.RunPending();
    took = PluginThread::Clock::now() - start;
  };
  ASSERT_TRUE(thread.TryRunHere(task));
  EXPECT_FALSE(ran);
  EXPECT_GE(took, PluginThread::kYieldWait);
}

TEST(PluginThreadTest, ATimerThatFallsDueWhileAYieldWaitsRunsInIt) {
  PluginThread thread;
  std::thread::id ran_on;
  PluginThread::Task task = [&] {
    // Due before the yield's bound: the yield waits for it rather than for the bound.
    thread.PostAfter(0.0002, [&] { ran_on = std::this_thread::get_id(); });
    thread.RunPending();
  };
  ASSERT_TRUE(thread.TryRunHere(task));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(PluginThreadTest, CallsFromManyThreadsNeverOverlap) {
  PluginThread thread;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto work = [&] {
    int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once most holds now or something larger.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    --inside;
    ++done;
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        PluginThread::Task task = work;
        // Each pass runs work once by one of the two routes, so 4 threads of 500 passes give 2000.
        if (!thread.TryRunHere(task)) thread.RunAndWait(work);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(done.load(), 2000);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace arx::devhost
