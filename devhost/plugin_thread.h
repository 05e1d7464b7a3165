// The plugin thread: whatever runs a call into the plugin (endpoint calls, event and timer
// callbacks, initialize and shutdown), one call at a time. A loop of its own runs the work
// other threads hand it; a caller that finds the plugin idle with nothing waiting runs its
// call itself instead (TryRunHere), sparing the two thread switches of a hand-over, and is
// the plugin thread until the call returns. The plugin's yield runs pending work on whichever
// thread that is, re-entrantly. Every member may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace arx::devhost {

class PluginThread {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  PluginThread();
  ~PluginThread();  // stops and joins; pending work is dropped
  PluginThread(const PluginThread&) = delete;
  PluginThread& operator=(const PluginThread&) = delete;

  void Post(Task task);
  void PostAfter(double seconds, Task task);
  // Runs task on the plugin thread and waits for it (runs it at once when already there).
  void RunAndWait(Task task);
  // When nothing runs in the plugin and no work waits, runs `task` at once on the calling
  // thread, which is the plugin thread until it returns (yields included); false, and the
  // task untouched, otherwise.
  bool TryRunHere(Task& task);
  bool OnThread() const;

  // The plugin's yield: runs the work that is ready now (posted work and due timers), on the
  // plugin thread; when nothing is ready, waits for the next item, or a timer falling due, for
  // at most kYieldWait, and runs what came. So a plugin that polls a future by yielding in a
  // loop wakes once a bound instead of spinning. Re-entrant up to a bounded depth; beyond it,
  // and off the plugin thread, it only pauses for the bound.
  void RunPending();
  // The longest a yield waits for work: the delay with which a plugin notices a result that
  // another thread fulfilled (the host cannot see it), against one wake-up per bound.
  static constexpr std::chrono::milliseconds kYieldWait{1};

  // Stops the loop; later posts are dropped.
  void Stop();

  size_t pending() const;

 private:
  static constexpr int kMaxDepth = 32;

  void Loop();
  // Takes one ready task (timers first when due); false when none is ready.
  bool TakeReady(std::unique_lock<std::mutex>& lock, Task* task);
  // Posted tasks and timers due by `now`; under mutex_.
  size_t ReadyCount(Clock::time_point now) const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, Task> timers_;
  bool stopping_ = false;
  // Whether a thread runs plugin work, and which: the loop's own or a caller's (TryRunHere).
  bool busy_ = false;
  std::thread::id owner_;
  int depth_ = 0;  // the owner only
  std::thread thread_;
};

}  // namespace arx::devhost
