// The millisecond clock of the message queues and tasks.
#pragma once

#include <cstdint>
#include <mutex>

namespace arx::net {

// Widens readings of a 32-bit millisecond timer to 64 bits. A wrap is recognised when a
// reading falls below the previous one from the top of the range to the bottom of it.
class WrappingClock {
 public:
  uint64_t Extend(uint32_t reading);

 private:
  std::mutex mutex_;
  uint32_t last_ = 0;
  uint64_t wraps_ = 0;
};

// Milliseconds from the process-wide 32-bit monotonic timer, widened across its wraps.
uint64_t Time();

// Signed distance from `earlier` to `later` in milliseconds.
inline int64_t TimeDiff(uint64_t later, uint64_t earlier) {
  return static_cast<int64_t>(later - earlier);
}

// `Time` plus a delay.
inline uint64_t TimeAfter(int64_t delay_ms) { return Time() + delay_ms; }

}  // namespace arx::net
