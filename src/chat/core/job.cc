/*
 * Keeps the log trail of delayed jobs and runs their bodies, reading the clock once to judge a
 * late start and again around the body to time it.
 */
#include "chat/core/job.h"

#include <ctime>

#include "runtime/log.h"

namespace arx::chat {

using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogGen;
using runtime::kLogOkay;

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

void LogJobQueued(const std::string& name, uint64_t delay_seconds) {
  runtime::Log(kLogOkay, kLogGen, "queueing job '%s' with %llu delay", name.c_str(),
               static_cast<unsigned long long>(delay_seconds));
}

void RunJob(Job& job, uint64_t grace_seconds, const std::function<int64_t()>& wall_clock) {
  double elapsed = static_cast<double>(wall_clock() - job.queuedAt);
  runtime::Log(kLogAlways, kLogDbg,
               "beginning job '%s' with expected delay of seconds %llu after %f seconds",
               job.name.c_str(), static_cast<unsigned long long>(job.delaySeconds), elapsed);
  uint64_t limit = job.delaySeconds + grace_seconds;
  // With a delay of 10 and a grace of 5 the limit is 15: a start after 15 seconds passes, one
  // after 16 is reported. A clock set back makes elapsed negative, which does not count as late.
  if (elapsed > static_cast<double>(limit)) {
    runtime::Log(kLogError, kLogDbg, "job '%s' began more than %llu seconds later than expected!",
                 job.name.c_str(), static_cast<unsigned long long>(grace_seconds));
  }
  int64_t started = wall_clock();
  // Calling an empty std::function would throw, so a job without a body is only logged.
  if (job.body) job.body();
  runtime::Log(kLogOkay, kLogGen, "job '%s' complete after %f seconds of run time",
               job.name.c_str(), static_cast<double>(wall_clock() - started));
}

}  // namespace arx::chat
