#include "devhost/plugin_thread.h"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <memory>

namespace arx::devhost {

PluginThread::PluginThread() {
  thread_ = std::thread([this] {
    // Named, so that tools (and the benchmarks that count a thread's wake-ups) find it.
    pthread_setname_np(pthread_self(), "devhost-plugin");
    Loop();
  });
}

PluginThread::~PluginThread() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void PluginThread::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void PluginThread::PostAfter(double seconds, Task task) {
  if (!(seconds > 0)) seconds = 0;  // NaN and negatives run at once
  seconds = std::min(seconds, 365.0 * 24 * 3600);
  auto due = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timers_.emplace(due, std::move(task));
  }
  wake_.notify_all();
}

void PluginThread::RunAndWait(Task task) {
  if (OnThread()) {
    task();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back([task = std::move(task), done] {
      task();
      done->set_value();
    });
  }
  wake_.notify_all();
  finished.wait();
}

bool PluginThread::OnThread() const {
  std::lock_guard lock(mutex_);
  return busy_ && owner_ == std::this_thread::get_id();
}

bool PluginThread::TryRunHere(Task& task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || busy_ || !tasks_.empty() ||
        (!timers_.empty() && timers_.begin()->first <= Clock::now())) {
      return false;
    }
    busy_ = true;
    owner_ = std::this_thread::get_id();
  }
  task();
  bool waiting;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    owner_ = std::thread::id();
    waiting = !tasks_.empty() || (!timers_.empty() && timers_.begin()->first <= Clock::now());
  }
  // Work posted meanwhile is the loop's; otherwise the loop sleeps on (waking it for nothing
  // costs two context switches a call).
  if (waiting) wake_.notify_all();
  return true;
}

size_t PluginThread::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size() + timers_.size();
}

bool PluginThread::TakeReady(std::unique_lock<std::mutex>& lock, Task* task) {
  if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
    *task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    return true;
  }
  if (!tasks_.empty()) {
    *task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
  }
  return false;
}

size_t PluginThread::ReadyCount(Clock::time_point now) const {
  size_t ready = tasks_.size();
  for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) ++ready;
  return ready;
}

void PluginThread::RunPending() {
  if (!OnThread() || depth_ >= kMaxDepth) {
    std::this_thread::sleep_for(kYieldWait);
    return;
  }
  ++depth_;
  std::unique_lock lock(mutex_);
  // Only the work ready now: a task that posts more work cannot keep this call going. Timers
  // not yet due are not ready: counting them made every yield return at once.
  size_t budget = ReadyCount(Clock::now());
  if (budget == 0) {
    Clock::time_point until = Clock::now() + kYieldWait;
    if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
    // Stopping ends no wait early: nothing more will run, and a plugin that waits on would
    // spin on its yields.
    wake_.wait_until(lock, until, [&] {
      return !tasks_.empty() || (!timers_.empty() && timers_.begin()->first <= Clock::now());
    });
    budget = ReadyCount(Clock::now());
  }
  Task task;
  while (budget-- > 0 && !stopping_ && TakeReady(lock, &task)) {
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --depth_;
}

void PluginThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void PluginThread::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Task task;
    if (!busy_ && TakeReady(lock, &task)) {
      busy_ = true;
      owner_ = std::this_thread::get_id();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      busy_ = false;
      owner_ = std::thread::id();
      continue;
    }
    // While a caller runs plugin work, a timer that is due waits for the caller, who wakes
    // this loop when it is done.
    if (timers_.empty() || (busy_ && timers_.begin()->first <= Clock::now())) {
      wake_.wait(lock);
    } else {
      // A copy: a caller may run and erase that timer while this thread waits.
      const Clock::time_point due = timers_.begin()->first;
      wake_.wait_until(lock, due);
    }
  }
  // Dropped work may hold promises; destroy it outside the lock.
  std::deque<Task> tasks = std::move(tasks_);
  std::multimap<Clock::time_point, Task> timers = std::move(timers_);
  lock.unlock();
}

}  // namespace arx::devhost
