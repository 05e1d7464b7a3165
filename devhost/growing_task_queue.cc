/*
 * Runs jobs in order of arrival on threads started only when needed, up to a limit. Shutdown
 * refuses new jobs, lets the workers finish those queued and joins them.
 */
#include "devhost/growing_task_queue.h"

#include <utility>

namespace arx::devhost {

GrowingTaskQueue::GrowingTaskQueue(size_t max_workers) : max_workers_(max_workers) {}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A woken worker counts as idle until it takes its job, so idle_ is compared with the queue's
  // length: one idle worker and two queued jobs start another thread.
  if (idle_ < jobs_.size() && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { Work(); });
  }
  wake_.notify_one();
}

void GrowingTaskQueue::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining happens outside the lock, which the workers need to finish; a second shutdown finds
    // no threads left.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

size_t GrowingTaskQueue::workers() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void GrowingTaskQueue::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace arx::devhost
