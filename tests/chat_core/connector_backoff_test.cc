#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "chat/core/connector.h"

namespace arx::chat {
namespace {

using Range = std::pair<uint32_t, uint32_t>;

// Random sources for the back-off: the top or the bottom of each step's range.
uint32_t Top(uint32_t, uint32_t high) { return high; }
uint32_t Bottom(uint32_t low, uint32_t) { return low; }

ReconnectBackoff With(ReconnectBackoff backoff, ReconnectBackoff::Draw draw) {
  backoff.draw = std::move(draw);
  return backoff;
}

std::vector<uint32_t> Delays(ReconnectBackoff backoff, int count) {
  std::vector<uint32_t> delays;
  for (int i = 0; i < count; ++i) delays.push_back(backoff.Next());
  return delays;
}

// The ranges the back-off asks its random source for, one per delay.
std::vector<Range> Ranges(ReconnectBackoff backoff, int count) {
  std::vector<Range> ranges;
  backoff.draw = [&](uint32_t low, uint32_t high) {
    ranges.emplace_back(low, high);
    return low;
  };
  for (int i = 0; i < count; ++i) backoff.Next();
  return ranges;
}

// The steps: with the top of each range the delays are the steps themselves.
TEST(ReconnectBackoffTest, StepsGrowFromTheMinimumToTheMaximumAndStay) {
  EXPECT_EQ(Delays(With({2, 2, 60}, Top), 8), (std::vector<uint32_t>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(Delays(With({1, 1, 60}, Top), 8), (std::vector<uint32_t>{1, 3, 6, 12, 24, 48, 60, 60}));
  EXPECT_EQ(Delays(With({5, 5, 5}, Top), 3), (std::vector<uint32_t>{5, 5, 5}));
  EXPECT_EQ(Delays(With({2, 2, 3}, Top), 4), (std::vector<uint32_t>{2, 3, 3, 3}));
}

// Each delay is drawn from the upper half of its step, never below a second, so that clients
// that lost their links together spread their attempts over half of each step.
TEST(ReconnectBackoffTest, EachDelayIsDrawnWithinTheUpperHalfOfItsStep) {
  EXPECT_EQ(Ranges({2, 2, 60}, 7),
            (std::vector<Range>{{1, 2}, {2, 4}, {4, 8}, {8, 16}, {16, 32}, {30, 60}, {30, 60}}));
  EXPECT_EQ(Ranges({1, 1, 60}, 7),
            (std::vector<Range>{{1, 1}, {2, 3}, {3, 6}, {6, 12}, {12, 24}, {24, 48}, {30, 60}}));
  EXPECT_EQ(Delays(With({2, 2, 60}, Bottom), 7), (std::vector<uint32_t>{1, 2, 4, 8, 16, 30, 30}));
}

// Whatever the random source answers, the delay stays within its step.
TEST(ReconnectBackoffTest, ADrawOutsideTheRangeIsHeldToIt) {
  EXPECT_EQ(Delays(With({2, 2, 60}, [](uint32_t, uint32_t) { return 0u; }), 3),
            (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(Delays(With({2, 2, 60}, [](uint32_t, uint32_t) { return 1000u; }), 3),
            (std::vector<uint32_t>{2, 4, 8}));
}

// Two clients never draw the same sequence: a source seeded alike in every process would put
// a population back in step.
TEST(ReconnectBackoffTest, TheSystemSourcesOfTwoClientsDrawApart) {
  ReconnectBackoff::Draw first = ReconnectBackoff::SystemDraw();
  ReconnectBackoff::Draw second = ReconnectBackoff::SystemDraw();
  std::vector<uint32_t> a, b;
  for (int i = 0; i < 32; ++i) {
    a.push_back(first(1, 1000));
    b.push_back(second(1, 1000));
    EXPECT_GE(a.back(), 1u);
    EXPECT_LE(a.back(), 1000u);
  }
  EXPECT_NE(a, b);
}

// The first resume after a link dropped goes at once only when that keeps attempts the minimum
// apart and nothing has failed since the last success; either way the delays that follow are
// the back-off's own.
TEST(ReconnectBackoffTest, FirstResumeAfterALostLinkGoesAtOnceOnlyAfterAHealthyLink) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    ReconnectBackoff backoff;
    std::chrono::steady_clock::duration since_last_attempt;
    uint32_t first;
    std::vector<uint32_t> then;
  };
  const Case cases[] = {
      {"a link up for longer than the minimum", {2, 2, 60}, seconds(30), 0, {2, 4, 8}},
      {"exactly the minimum", {2, 2, 60}, seconds(2), 0, {2, 4, 8}},
      {"a link that dropped right after its attempt", {2, 2, 60}, milliseconds(1999), 2, {4, 8}},
      {"failures since the last success", {2, 8, 60}, seconds(300), 8, {16, 32}},
      {"a minimum of one second", {1, 1, 60}, seconds(1), 0, {1, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectBackoff backoff = With(c.backoff, Top);
    EXPECT_EQ(backoff.AfterLostLink(c.since_last_attempt), c.first);
    EXPECT_EQ(Delays(backoff, static_cast<int>(c.then.size())), c.then);
  }
}

}  // namespace
}  // namespace arx::chat
