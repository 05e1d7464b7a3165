// The one thread that runs every call into the plugin: endpoint calls, event and timer
// callbacks, initialize and shutdown. Other threads hand it work; the plugin's yield runs
// pending work on it re-entrantly.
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
  bool OnThread() const;

  // Runs the work that is ready now, on the plugin thread; when nothing is ready, waits a
  // little for new work so that a plugin polling a future does not spin. Re-entrant up to
  // a bounded depth; beyond it, and off the plugin thread, it only pauses.
  void RunPending();

  // Stops the loop; later posts are dropped.
  void Stop();

  size_t pending() const;

 private:
  static constexpr int kMaxDepth = 32;

  void Loop();
  // Takes one ready task (timers first when due); false when none is ready.
  bool TakeReady(std::unique_lock<std::mutex>& lock, Task* task);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, Task> timers_;
  bool stopping_ = false;
  int depth_ = 0;  // plugin thread only
  std::thread thread_;
};

}  // namespace arx::devhost
