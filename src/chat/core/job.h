// One piece of delayed work of the plugin, and the bookkeeping around running
// it: when it was queued, how late it started, how long it ran.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace arx::chat {

struct Job {
  int64_t queuedAt = 0;  // whole seconds of the calendar clock
  std::string name;
  uint64_t delaySeconds = 0;
  std::function<void()> body;
};

// Seconds since the Unix epoch, in whole seconds.
int64_t WallClockSeconds();

// Logs that `name` is queued with `delay_seconds`.
void LogJobQueued(const std::string& name, uint64_t delay_seconds);

// Runs the job's body with its log lines; a start later than the delay plus
// `grace_seconds` is reported and the job runs all the same.
void RunJob(Job& job, uint64_t grace_seconds,
            const std::function<int64_t()>& wall_clock = WallClockSeconds);

}  // namespace arx::chat
