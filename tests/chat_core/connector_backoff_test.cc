#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "chat/core/connector.h"

namespace arx::chat {
namespace {

std::vector<uint32_t> Delays(ReconnectBackoff backoff, int count) {
  std::vector<uint32_t> delays;
  for (int i = 0; i < count; ++i) delays.push_back(backoff.Next());
  return delays;
}

TEST(ReconnectBackoffTest, GrowsFromTheMinimumToTheMaximumAndStays) {
  EXPECT_EQ(Delays({2, 2, 60}, 8), (std::vector<uint32_t>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(Delays({1, 1, 60}, 8), (std::vector<uint32_t>{1, 3, 6, 12, 24, 48, 60, 60}));
  EXPECT_EQ(Delays({5, 5, 5}, 3), (std::vector<uint32_t>{5, 5, 5}));
  EXPECT_EQ(Delays({2, 2, 3}, 4), (std::vector<uint32_t>{2, 3, 3, 3}));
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
    ReconnectBackoff backoff = c.backoff;
    EXPECT_EQ(backoff.AfterLostLink(c.since_last_attempt), c.first);
    EXPECT_EQ(Delays(backoff, static_cast<int>(c.then.size())), c.then);
  }
}

}  // namespace
}  // namespace arx::chat
