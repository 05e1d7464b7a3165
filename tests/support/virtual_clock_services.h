// The core services of one client on a virtual clock: jobs (with the job scheduler's own
// bookkeeping and log lines) and named repeating timers wait on the clock, which many clients
// may share; Now() is the clock's. An awaited result that is not already there times out at
// once, as in NullPluginServices.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "chat/core/job.h"
#include "null_plugin_services.h"
#include "virtual_clock.h"

namespace arx::chat::testing {

class VirtualClockServices : public NullPluginServices {
 public:
  static constexpr uint64_t kGraceSeconds = 5;

  explicit VirtualClockServices(VirtualClock& clock) : clock_(clock) {}

  void QueueJob(const std::string& name, uint64_t delay_seconds,
                std::function<void()> body) override {
    LogJobQueued(name, delay_seconds);
    Job job;
    job.queuedAt = WallSeconds();
    job.name = name;
    job.delaySeconds = delay_seconds;
    job.body = std::move(body);
    clock_.After(std::chrono::seconds(delay_seconds), [this, job = std::move(job)]() mutable {
      RunJob(job, kGraceSeconds, [this] { return WallSeconds(); });
    });
  }
  void StartTimer(const std::string& name, double period_seconds,
                  std::function<void()> callback) override {
    Timer& timer = timers_[name];
    timer.period = std::chrono::duration_cast<VirtualClock::Clock::duration>(
        std::chrono::duration<double>(period_seconds));
    timer.callback = std::move(callback);
    // A generation of the services, not of the entry: a timer cancelled and started again
    // must not take up the ticks of its earlier self.
    timer.generation = ++generations_;
    ScheduleTick(name, timer.generation);
  }
  void CancelTimer(const std::string& name) override { timers_.erase(name); }
  std::chrono::steady_clock::time_point Now() const override { return clock_.now(); }

  bool HasTimer(const std::string& name) const { return timers_.count(name) != 0; }

 private:
  struct Timer {
    VirtualClock::Clock::duration period{};
    uint64_t generation = 0;
    std::function<void()> callback;
  };

  int64_t WallSeconds() const { return static_cast<int64_t>(std::floor(clock_.seconds())); }

  void ScheduleTick(const std::string& name, uint64_t generation) {
    clock_.After(timers_[name].period, [this, name, generation] {
      auto it = timers_.find(name);
      if (it == timers_.end() || it->second.generation != generation) return;
      std::function<void()> callback = it->second.callback;
      callback();
      it = timers_.find(name);
      if (it != timers_.end() && it->second.generation == generation)
        ScheduleTick(name, generation);
    });
  }

  VirtualClock& clock_;
  std::map<std::string, Timer> timers_;
  uint64_t generations_ = 0;
};

}  // namespace arx::chat::testing
