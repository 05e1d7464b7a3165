/*
 * Checks that PendingRequests matches answers to waiting futures by key, that a key is settled
 * once only, and that no waiter is left hanging when its key is registered again.
 */
#include "chat/domain/pending_requests.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

using Orvo::Client::XmppResult;

TEST(PendingRequests, AnswerFromTheSessionThreadReachesTheWaiterOnce) {
  PendingRequests table;
  std::future<XmppResult> answer = table.Register("rst_1");
  EXPECT_EQ(table.size(), 1u);
  std::thread session([&] {
    // The first answer removes the entry, so the second finds nothing and returns false; the
    // waiter keeps the 403 of NotConnected.
    EXPECT_TRUE(table.Settle("rst_1", XmppResult::NotConnected()));
    EXPECT_FALSE(table.Settle("rst_1", XmppResult::Success()));
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  session.join();
  XmppResult result = answer.get();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.code, 403u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingRequests, ReRegisteringAKeyReleasesTheEarlierWaiter) {
  PendingRequests table;
  std::future<XmppResult> first = table.Register("room@arx.test");
  std::future<XmppResult> second = table.Register("room@arx.test");
  EXPECT_EQ(table.size(), 1u);
  // A wait of zero seconds shows that the second Register itself released the first waiter, with
  // code 409, before any answer came.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The earlier waiter is told it was replaced, rather than handed a broken promise.
  XmppResult replaced = first.get();
  EXPECT_FALSE(replaced.success);
  EXPECT_EQ(replaced.code, 409u);
  EXPECT_FALSE(table.Settle("other", XmppResult::Success()));
  EXPECT_TRUE(table.Settle("room@arx.test", XmppResult::Success()));
  EXPECT_TRUE(second.get().success);
}

}  // namespace
}  // namespace arx::chat
