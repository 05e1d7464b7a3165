/*
 * Checks that 32-bit timer readings are extended to a 64-bit time that does not run backwards, and
 * that differences between times are signed.
 */
#include "net/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace arx::net {
namespace {

TEST(WrappingClockTest, ExtendsReadingsAcrossWraps) {
  struct Step {
    uint32_t reading;
    uint64_t expected;
  };
  const Step steps[] = {
      {0x00000010u, 0x00000010u},  {0xF0000010u, 0xF0000010u},
      {0xFFFFFFF0u, 0xFFFFFFF0u},  {0x00000005u, 0x100000005u},  // the timer wrapped
      {0x00000100u, 0x100000100u}, {0xF8000000u, 0x1F8000000u},
      {0x0FFFFFF0u, 0x20FFFFFF0u},  // wrapped again, just inside the window
  };
  WrappingClock clock;
  uint64_t previous = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reading);
    uint64_t now = clock.Extend(s.reading);
    EXPECT_EQ(now, s.expected);
    EXPECT_GE(now, previous);
    previous = now;
  }
}

// A smaller reading counts as a wrap only if it falls from near the top of the 32-bit range to
// near the bottom. Each pair gets a fresh clock, so no earlier wrap can colour the result.
TEST(WrappingClockTest, StepBackOutsideTheWrapWindowIsNoWrap) {
  const uint32_t pairs[][2] = {
      {0x80000000u, 0x7FFFFFFFu},  // previous reading not near the top
      {0xFFFFFFF0u, 0x10000000u},  // new reading not near the bottom
  };
  for (const auto& p : pairs) {
    WrappingClock clock;
    clock.Extend(p[0]);
    EXPECT_EQ(clock.Extend(p[1]), p[1]);
  }
}

TEST(TimeTest, NeverGoesBackAndDiffsAreSigned) {
  uint64_t a = Time();
  uint64_t b = Time();
  EXPECT_GE(b, a);
  EXPECT_EQ(TimeDiff(a, a + 5), -5);
  // The subtraction crosses the 32-bit boundary: 0x100000002 - 0xFFFFFFFE = 4.
  EXPECT_EQ(TimeDiff(0x100000002ull, 0xFFFFFFFEull), 4);
}

}  // namespace
}  // namespace arx::net
