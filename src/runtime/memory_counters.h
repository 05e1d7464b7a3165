// The library's memory counters, updated by its allocator from any thread.
#pragma once

#include <cstddef>

#include "plx/host_interface.h"

namespace arx::runtime {

class MemoryCounters {
 public:
  // A block of usable size `bytes` was handed out (0 for a failed allocation).
  static void RecordAllocation(size_t bytes);
  // A non-null block of usable size `bytes` was given back.
  static void RecordFree(size_t bytes);
  // Copies the six counters and zeroes the rest of the record.
  static void Fill(MemoryStats* out);
};

}  // namespace arx::runtime
