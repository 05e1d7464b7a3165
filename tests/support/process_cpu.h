// What benchmarks measure of the processes they drive: the CPU each has spent.
#pragma once

#include <sys/types.h>

namespace arx::testing {

// CPU seconds (user and system, of every thread, ended ones included) of a process so far; 0
// when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

}  // namespace arx::testing
