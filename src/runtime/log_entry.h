// One log entry as the manager hands it to its targets.
#pragma once

#include <cstdint>
#include <string>

namespace arx::runtime {

struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

struct LogEntry {
  LocalTime time;
  int level = 0;
  uint64_t categories = 0;
  std::string message;  // already formatted, at most kLogBufferSize - 1 bytes
};

// Messages and formatted lines are cut to this many bytes (terminating zero included).
inline constexpr size_t kLogBufferSize = 4096;

}  // namespace arx::runtime
