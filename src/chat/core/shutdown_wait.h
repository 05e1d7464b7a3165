// The bounded wait of shutdown: promised chat service results that are still
// outstanding get a last chance to arrive while the host keeps running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace arx::chat {

inline constexpr std::chrono::seconds kShutdownResultTimeout{15};

struct ShutdownWait {
  // Reads how many results are outstanding; takes its own lock each time.
  std::function<size_t()> outstanding;
  // One wait step of the host; never called while nothing is outstanding.
  std::function<void()> yield;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::duration timeout = kShutdownResultTimeout;

  // Yields until nothing is outstanding or the deadline has passed; past the
  // deadline it logs how many results were given up. Returns that number.
  size_t Run() const;
};

}  // namespace arx::chat
