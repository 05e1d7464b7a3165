// What benchmarks measure of the processes they drive: the CPU each has spent, and how often
// each of its threads was woken.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace arx::testing {

// CPU seconds (user and system, of every thread, ended ones included) of a process so far; 0
// when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

struct ThreadSwitches {
  std::string name;
  long switches = 0;
};

// Voluntary and involuntary context switches of each thread of `pid` so far, by thread id: a
// thread that sleeps and is woken switches once for each wake-up.
std::map<long, ThreadSwitches> ThreadSwitchCounts(pid_t pid);

// The development host's plugin thread and the threads the plugin starts.
bool IsPluginThread(const std::string& name);

}  // namespace arx::testing
