#include "chat/core/shutdown_wait.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace arx::chat {
namespace {

using Clock = std::chrono::steady_clock;

// A clock that moves only when the host is yielded to.
struct SteppedClock {
  Clock::time_point time{};
  size_t outstanding = 0;
  size_t yields = 0;
  size_t settle_after = SIZE_MAX;  // yields after which everything has arrived

  ShutdownWait Wait() {
    ShutdownWait wait;
    wait.outstanding = [this] { return outstanding; };
    wait.yield = [this] {
      ++yields;
      time += std::chrono::milliseconds(100);
      if (yields >= settle_after) outstanding = 0;
    };
    wait.now = [this] { return time; };
    return wait;
  }
};

TEST(ShutdownWaitTest, NothingOutstandingDoesNotYield) {
  SteppedClock host;
  testing::LogCapture log;
  EXPECT_EQ(host.Wait().Run(), 0u);
  EXPECT_EQ(host.yields, 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ShutdownWaitTest, YieldsUntilTheResultsArrive) {
  SteppedClock host;
  host.outstanding = 3;
  host.settle_after = 4;
  testing::LogCapture log;
  EXPECT_EQ(host.Wait().Run(), 0u);
  EXPECT_EQ(host.yields, 4u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ShutdownWaitTest, GivesUpAfterFifteenSecondsAndLogsTheCount) {
  SteppedClock host;
  host.outstanding = 2;
  testing::LogCapture log;
  EXPECT_EQ(host.Wait().Run(), 2u);
  // 100 ms per yield: the deadline passes after 150 steps, not before.
  EXPECT_EQ(host.yields, 151u);
  EXPECT_TRUE(
      log.Contains(1, "2 promised XMPP results are still outstanding after finalization timeout"));
}

}  // namespace
}  // namespace arx::chat
