#include <gtest/gtest.h>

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

}  // namespace
}  // namespace arx::chat
