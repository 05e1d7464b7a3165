#include "net/time.h"

#include <time.h>

namespace arx::net {

uint64_t WrappingClock::Extend(uint32_t reading) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reading < last_ && last_ > 0xF0000000u && reading < 0x0FFFFFFFu) ++wraps_;
  last_ = reading;
  return (wraps_ << 32) | reading;
}

uint64_t Time() {
  // A static object, not a leaked one: a plugin's host may unload the library long before the
  // process ends. Its destruction frees nothing a late caller could trip on.
  static WrappingClock clock;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return clock.Extend(static_cast<uint32_t>(ms));
}

}  // namespace arx::net
