// A clock that moves only when its work runs, for tests and simulations of the plugin's timing:
// jobs and timers of any number of clients wait on it and run in the order they fall due (ties
// in the order they were queued), each moving the clock to its own time. One thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace arx::chat::testing {

class VirtualClock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point now() const { return now_; }
  // Seconds since the clock's start, the clock's own calendar.
  double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }
  Clock::time_point start() const { return start_; }

  // Runs `work` at `due`, or as the next work due when that has passed; never inside this call.
  void At(Clock::time_point due, std::function<void()> work) {
    if (due < now_) due = now_;
    queue_.push(Item{due, next_++, std::move(work)});
  }
  void After(Clock::duration delay, std::function<void()> work) {
    At(now_ + delay, std::move(work));
  }

  // Runs the earliest work, moving the clock to its time; false when there is none.
  bool RunNext() {
    if (queue_.empty()) return false;
    Item item = std::move(const_cast<Item&>(queue_.top()));
    queue_.pop();
    now_ = item.due;
    item.work();
    return true;
  }
  // Runs the work due up to `until` (work it queues included), then the clock reads `until`.
  size_t RunUntil(Clock::time_point until) {
    size_t ran = 0;
    while (!queue_.empty() && queue_.top().due <= until && RunNext()) ++ran;
    if (now_ < until) now_ = until;
    return ran;
  }
  size_t RunFor(Clock::duration span) { return RunUntil(now_ + span); }
  size_t pending() const { return queue_.size(); }

 private:
  struct Item {
    Clock::time_point due;
    uint64_t sequence;
    std::function<void()> work;
    // The earliest first, ties in the order queued.
    bool operator<(const Item& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  // Not the steady clock's zero: a time from it minus a long span stays valid.
  Clock::time_point start_ = Clock::time_point() + std::chrono::hours(24 * 365);
  Clock::time_point now_ = start_;
  uint64_t next_ = 0;
  std::priority_queue<Item> queue_;
};

}  // namespace arx::chat::testing
