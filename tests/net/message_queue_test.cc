/*
 * Checks the order, timing and payload ownership of a message queue from a single thread. The
 * tests post immediate and delayed messages and pull them out by hand with Get or Peek, so
 * handlers serve as addresses to compare and nothing is dispatched to them. Payloads that count
 * themselves show when the queue, a cleared list or a destroyed handler deletes its data. Times
 * are in milliseconds, and long delays keep a message in the delayed part of the queue for the
 * length of a test.
 */
#include "net/message_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/message_handler.h"
#include "net/time.h"

namespace arx::net {
namespace {

// Counts how many payloads are alive, to see that discarded messages delete their data.
struct CountedData : MessageData {
  // The counter is a plain pointer, so it must still exist when the payload is deleted.
  explicit CountedData(int* live) : live(live) { ++*live; }
  ~CountedData() override { --*live; }
  int* live;
};

struct RecordingHandler : MessageHandler {
  void OnMessage(Message* message) override { ids.push_back(message->id); }
  std::vector<uint32_t> ids;
};

// Takes every message that is due now, without waiting.
std::vector<std::pair<MessageHandler*, uint32_t>> Drain(MessageQueue& queue) {
  std::vector<std::pair<MessageHandler*, uint32_t>> got;
  Message message;
  while (queue.Get(&message, 0)) got.emplace_back(message.handler, message.id);
  return got;
}

TEST(MessageQueueTest, DelayedMessagesRunInTriggerOrderTiesInPostingOrder) {
  MessageQueue queue;
  RecordingHandler h;
  const uint64_t at = Time();  // already due
  queue.PostAt(at, &h, 1);
  queue.PostAt(at - 5, &h, 2);
  queue.PostAt(at, &h, 3);
  queue.PostAt(at, &h, 4);
  queue.PostAt(at - 5, &h, 5);
  auto got = Drain(queue);
  std::vector<uint32_t> ids;
  for (auto& g : got) ids.push_back(g.second);
  // Ids 2 and 5 trigger 5 ms before the rest and so come first; within each trigger time the order
  // of posting decides.
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 5, 1, 3, 4}));
}

TEST(MessageQueueTest, DelayedMessageWaitsForItsTime) {
  MessageQueue queue;
  RecordingHandler h;
  // An hour ahead: no stall of the machine makes it due during the test.
  queue.PostDelayed(3'600'000, &h, 8);
  EXPECT_TRUE(Drain(queue).empty());
  int delay = queue.GetDelay();
  // The delay counts down from 3,600,000 ms, so this bound leaves a slow machine 100 seconds
  // between the post and the check.
  EXPECT_GT(delay, 3'500'000);
  EXPECT_LE(delay, 3'600'000);
  // A near one is handed out by a wait once due, and not before.
  const uint64_t posted = Time();
  // The clock was read before this post, so the trigger time cannot lie before posted + 30.
  queue.PostDelayed(30, &h, 9);
  Message message;
  ASSERT_TRUE(queue.Get(&message, 60'000));
  EXPECT_EQ(message.id, 9u);
  EXPECT_GE(Time(), posted + 30);
  // With the near message gone, the queue's delay is again that of the one an hour ahead.
  EXPECT_GT(queue.GetDelay(), 3'500'000);
}

TEST(MessageQueueTest, ReadyMessagesComeFirstInPostingOrder) {
  MessageQueue queue;
  RecordingHandler h;
  // Posted first and due at once, yet expected last: messages from Post go ahead of a delayed one
  // that has just come due.
  queue.PostDelayed(0, &h, 3);
  queue.Post(&h, 1);
  // The last argument marks the message as time-sensitive, which gives it a nonzero time stamp; id
  // 1 goes without and keeps 0.
  queue.Post(&h, 2, nullptr, true);
  EXPECT_EQ(queue.GetDelay(), 0);
  Message message;
  ASSERT_TRUE(queue.Get(&message, 0));
  EXPECT_EQ(message.id, 1u);
  EXPECT_EQ(message.time_stamp, 0u);
  ASSERT_TRUE(queue.Get(&message, 0));
  EXPECT_EQ(message.id, 2u);
  EXPECT_GT(message.time_stamp, 0u);  // time-sensitive
  ASSERT_TRUE(queue.Get(&message, 0));
  EXPECT_EQ(message.id, 3u);
}

TEST(MessageQueueTest, ClearRemovesOnlyMatchingMessagesEverywhere) {
  struct Case {
    const char* name;
    bool by_handler;
    uint32_t id;
    size_t removed;  // of the six messages of handler a
  };
  // Handler a has ids 1 to 3 both ready and delayed, six messages. Id 1 matches two of them, and
  // without a handler also the ready and the delayed one of b, which makes four.
  const Case cases[] = {
      {"handler, any id", true, kMessageIdAny, 6},
      {"handler and id", true, 1, 2},
      {"any handler, id", false, 1, 2 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageQueue queue;
    RecordingHandler a, b;
    int live = 0;
    for (uint32_t id : {1u, 2u, 3u}) {
      queue.Post(&a, id, std::make_unique<CountedData>(&live));
      // Only messages to a carry payloads, so `live` says nothing about those to b.
      queue.PostDelayed(60000, &a, id, std::make_unique<CountedData>(&live));
      queue.Post(&b, id);
    }
    queue.PostDelayed(60000, &b, 1);
    ASSERT_NE(queue.Peek(0), nullptr);  // a's first message sits in the peek slot
    MessageList removed;
    queue.Clear(c.by_handler ? &a : nullptr, c.id, &removed);
    EXPECT_EQ(removed.size(), c.removed);
    for (const Message& m : removed) {
      if (c.by_handler) {
        EXPECT_EQ(m.handler, &a);
      }
      if (c.id != kMessageIdAny) {
        EXPECT_EQ(m.id, c.id);
      }
    }
    EXPECT_EQ(live, 6);  // the removed messages still own their data
    removed.clear();
    // In the last case four messages were removed but the two of b had no payload, so 6 - 2 = 4
    // stay alive; the first case gives 6 - 6 = 0.
    EXPECT_EQ(live, 6 - static_cast<int>(c.by_handler ? c.removed : 2));
    queue.Clear(&a);  // without a list: the data is deleted
    EXPECT_EQ(live, 0);
    // Only b's ready messages are left to drain: ids 1, 2 and 3, or 2 and 3 once id 1 was cleared
    // for any handler. Its delayed one is not due for a minute.
    for (auto& [handler, id] : Drain(queue)) {
      EXPECT_EQ(handler, &b);
      if (!c.by_handler) {
        EXPECT_NE(id, 1u);
      }
    }
  }
}

TEST(MessageQueueTest, DestroyedHandlerNeverGetsItsMessagesAndTheirDataIsDeleted) {
  MessageQueue queue;
  RecordingHandler keep;
  int live = 0;
  {
    RecordingHandler gone;
    queue.Post(&gone, 1, std::make_unique<CountedData>(&live));
    queue.PostDelayed(0, &gone, 2, std::make_unique<CountedData>(&live));
    queue.Post(&keep, 3);
    EXPECT_EQ(live, 2);
  }
  // Checked before Drain, so it is the end of the handler that deleted both payloads, the ready
  // and the delayed one, and not a later Get.
  EXPECT_EQ(live, 0);
  auto got = Drain(queue);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, &keep);
}

TEST(MessageQueueTest, PeekKeepsTheMessageForTheNextGet) {
  MessageQueue queue;
  RecordingHandler h;
  EXPECT_EQ(queue.Peek(0), nullptr);
  queue.Post(&h, 5);
  queue.Post(&h, 6);
  const Message* peeked = queue.Peek(0);
  ASSERT_NE(peeked, nullptr);
  EXPECT_EQ(peeked->id, 5u);
  // A second Peek returns the same message and does not move on to id 6.
  EXPECT_EQ(queue.Peek(0)->id, 5u);
  Message message;
  ASSERT_TRUE(queue.Get(&message, 0));
  EXPECT_EQ(message.id, 5u);
  ASSERT_TRUE(queue.Get(&message, 0));
  EXPECT_EQ(message.id, 6u);
}

TEST(MessageQueueTest, DisposalMessagesDeleteTheirDataAndAreNotReturned) {
  MessageQueue queue;
  int live = 0;
  queue.Post(nullptr, kMessageIdDispose, std::make_unique<CountedData>(&live));
  EXPECT_EQ(live, 1);
  Message message;
  EXPECT_FALSE(queue.Get(&message, 0));
  // The payload outlives the post and goes when Get reaches the message; with nothing else queued,
  // Get then returns false.
  EXPECT_EQ(live, 0);
}

TEST(MessageQueueTest, QuittingQueueDropsPostsAndStopsWaiting) {
  MessageQueue queue;
  RecordingHandler h;
  int live = 0;
  queue.Quit();
  EXPECT_TRUE(queue.IsQuitting());
  queue.Post(&h, 1, std::make_unique<CountedData>(&live));
  queue.PostDelayed(0, &h, 2);
  EXPECT_EQ(live, 0);
  Message message;
  EXPECT_FALSE(queue.Get(&message, kForever));  // returns at once instead of blocking
  queue.Restart();
  queue.Post(&h, 3);
  ASSERT_TRUE(queue.Get(&message, 0));
  // Getting id 3 first shows that ids 1 and 2 were dropped for good and not kept for the restart.
  EXPECT_EQ(message.id, 3u);
}

TEST(MessageQueueTest, DestructionRaisesQueueDestroyedAndDeletesData) {
  int live = 0;
  bool destroyed = false;
  // The receiver, the flag and the counter are declared outside the block because they are used
  // while the queue is being destroyed.
  SignalReceiver receiver;
  {
    MessageQueue queue;
    // Locals are destroyed in reverse order, so the handler goes while its two messages are still
    // queued, and the queue follows and raises QueueDestroyed.
    RecordingHandler h;
    queue.QueueDestroyed.Connect(&receiver, [&] { destroyed = true; });
    queue.Post(&h, 1, std::make_unique<CountedData>(&live));
    queue.PostDelayed(60000, &h, 2, std::make_unique<CountedData>(&live));
    EXPECT_EQ(live, 2);
    // The handler outlives the queue's lists only briefly; either order must be clean.
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace arx::net
