// The HTTP server's workers. Each connection keeps one worker for as long as it is open,
// and an event stream stays open for as long as its client listens: a fixed pool would be
// used up by listeners and leave requests waiting. Another worker is started whenever none
// is idle, up to a bound far above what a development console opens.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace arx::devhost {

class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(size_t max_workers);
  ~GrowingTaskQueue() override;

  void enqueue(std::function<void()> job) override;
  // Runs the jobs already queued, then stops and joins every worker.
  void shutdown() override;

  size_t workers() const;

 private:
  void Work();

  const size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace arx::devhost
