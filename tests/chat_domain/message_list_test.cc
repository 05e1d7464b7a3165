#include "chat/domain/message_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace arx::chat {
namespace {

// Differs from the helper's default sender 9, so an entry made without a sender counts as somebody
// else's message.
constexpr uint64_t kOwn = 7;

MessageEntry Entry(std::string key, std::string stanza_id, uint64_t from = 9, std::string id = "") {
  MessageEntry entry;
  // Copied rather than moved, because the next line may still need the key as the id.
  entry.message_key = key;
  entry.resource.id = id.empty() ? key : id;
  entry.resource.fromId = from;
  entry.stanza_id = std::move(stanza_id);
  entry.sender = "p" + std::to_string(from) + "@arx.test";
  return entry;
}

std::vector<std::string> Ids(const MessageList& list) {
  std::vector<std::string> ids;
  for (const MessageEntry& entry : list.Entries()) ids.push_back(entry.resource.id);
  return ids;
}

// The list keeps each message in a form of its own; what it gives back is what it was given,
// empty fields and an id that is not the key included.
TEST(MessageListTest, MessagesComeBackAsTheyWereFiled) {
  MessageEntry full = Entry("p9@arx.test+2026-01-01T00:00:01.000Z", "m_1", 9);
  full.resource.type = "groupchat";
  full.resource.body = "a body with \xc3\xa9 and \n in it";
  full.resource.timestamp = "2026-01-01T00:00:01.000Z";
  full.resource.isHistorical = true;
  MessageEntry renamed = Entry("p9@arx.test+2026-01-01T00:00:01.000Z", "m_2", 9,
                               "p9@arx.test+2026-01-01T00:00:01.000Z+m_2");
  MessageEntry bare;  // every text empty
  MessageList list;
  list.Assign({full, renamed}, kOwn);
  EXPECT_EQ(list.Add(bare, kOwn), MessageList::Added::kNew);
  const std::vector<MessageEntry> given = {full, renamed, bare};
  std::vector<MessageEntry> back = list.Entries();
  ASSERT_EQ(back.size(), given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    SCOPED_TRACE(i);
    const MessageEntry& a = given[i];
    const MessageEntry& b = back[i];
    EXPECT_EQ(std::tie(a.resource.id, a.resource.type, a.resource.fromId, a.resource.body,
                       a.resource.timestamp, a.resource.isHistorical, a.stanza_id, a.message_key,
                       a.sender),
              std::tie(b.resource.id, b.resource.type, b.resource.fromId, b.resource.body,
                       b.resource.timestamp, b.resource.isHistorical, b.stanza_id, b.message_key,
                       b.sender));
    EXPECT_EQ(list.Resource(i).body, a.resource.body);
  }
  ASSERT_TRUE(list.LastTraffic());
  EXPECT_EQ(list.LastTraffic()->id, full.resource.id);
}

// Each case files `before` with Assign, then adds `added`: whether it is filed, which records
// stay, in which order, and under which ids.
TEST(MessageListTest, AddReplacesEarlierRecordsSkipsCopiesAndKeepsIdsUnique) {
  struct Case {
    const char* what;
    std::vector<MessageEntry> before;
    MessageEntry added;
    MessageList::Added filed;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"a new message goes to the end",
       {Entry("a+1", "s1"), Entry("a+2", "s2")},
       Entry("a+3", "s3"),
       MessageList::Added::kNew,
       {"a+1", "a+2", "a+3"}},
      {"the same stanza again replaces the first record, wherever it is",
       {Entry("a+1", "s1"), Entry("a+2", "s2"), Entry("a+3", "s3")},
       Entry("a+1", "s1"),
       MessageList::Added::kReplaced,
       {"a+2", "a+3", "a+1"}},
      {"a record without a stanza id is the same message as one with",
       {Entry("a+1", ""), Entry("a+2", "s2")},
       Entry("a+1", "s1"),
       MessageList::Added::kReplaced,
       {"a+2", "a+1"}},
      {"two stanzas in one stamp are two messages; the second id carries its stanza id",
       {Entry("a+1", "s1")},
       Entry("a+1", "s2"),
       MessageList::Added::kNew,
       {"a+1", "a+1+s2"}},
      {"an id taken twice gets a number",
       {Entry("a+1", "s1"), Entry("b+1", "s9", 9, "a+1+s2")},
       Entry("a+1", "s2"),
       MessageList::Added::kNew,
       {"a+1", "a+1+s2", "a+1+s2+2"}},
      {"the player's own local copy gives way to the service's copy",
       {Entry("me+1", "m_1", kOwn), Entry("a+2", "s2")},
       Entry("me+5", "m_1", kOwn),
       MessageList::Added::kReplaced,
       {"a+2", "me+5"}},
      {"another sender's stanza id is no local copy",
       {Entry("a+1", "m_1", 9), Entry("a+2", "s2")},
       Entry("me+5", "m_1", kOwn),
       MessageList::Added::kNew,
       {"a+1", "a+2", "me+5"}},
      {"records without stanza ids are not copies of each other",
       {Entry("me+1", "", kOwn)},
       Entry("me+2", "", kOwn),
       MessageList::Added::kNew,
       {"me+1", "me+2"}},
      {"the same sender's stanza id under a new stamp is a copy, not filed again",
       {Entry("a+1", "s1"), Entry("a+2", "s2")},
       Entry("a+7", "s1"),
       MessageList::Added::kCopy,
       {"a+1", "a+2"}},
      {"another sender's message under the same stanza id is filed",
       {Entry("a+1", "s1")},
       Entry("b+7", "s1", 8),
       MessageList::Added::kNew,
       {"a+1", "b+7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageList list;
    list.Assign(c.before, kOwn);
    EXPECT_EQ(list.Add(c.added, kOwn), c.filed);
    EXPECT_EQ(Ids(list), c.ids);
  }
}

// The digests follow the records through every change: after removals and reassignment, a
// later message still finds what it duplicates.
TEST(MessageListTest, LaterMessagesFindRecordsAfterRemovalsAndReassignment) {
  MessageList list;
  for (int i = 0; i < 50; ++i)
    list.Add(Entry("a+" + std::to_string(i), "s" + std::to_string(i)), kOwn);
  EXPECT_EQ(list.Add(Entry("a+10", "s10"), kOwn), MessageList::Added::kReplaced);
  EXPECT_EQ(list.Add(Entry("a+49", "s49"), kOwn), MessageList::Added::kReplaced);
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list.Add(Entry("a+0", "s0"), kOwn), MessageList::Added::kReplaced);
  EXPECT_EQ(list.Entries().back().resource.id, "a+0");
  EXPECT_EQ(list.size(), 50u);

  std::vector<MessageEntry> all = list.Entries();
  std::vector<MessageEntry> kept(all.begin(), all.begin() + 5);
  list.Assign(kept, kOwn);
  EXPECT_EQ(list.Add(kept[3], kOwn), MessageList::Added::kReplaced);
  EXPECT_EQ(list.Add(Entry("a+10", "s10"), kOwn), MessageList::Added::kNew);
  EXPECT_EQ(list.size(), 6u);
}

// The newest traffic stamp follows additions, ignores what is no traffic, and goes back when
// the newest record gives way to one stamped earlier.
TEST(MessageListTest, NewestTrafficTimestampFollowsTheList) {
  auto stamped = [](std::string key, std::string stanza_id, std::string type, std::string stamp,
                    uint64_t from = 9) {
    MessageEntry entry = Entry(std::move(key), std::move(stanza_id), from);
    entry.resource.type = std::move(type);
    entry.resource.timestamp = std::move(stamp);
    return entry;
  };
  MessageList list;
  list.Assign({stamped("a", "s1", "chat", "2026-01-01T00:00:02.000Z"),
               stamped("b", "s2", "system", "2026-01-01T00:00:09.000Z")},
              kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:02.000Z");
  list.Add(stamped("me1", "m_1", "chat", "2026-01-01T00:00:05.000Z", kOwn), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:05.000Z");
  list.Add(stamped("c", "s3", "groupchat", ""), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:05.000Z");
  // The service's copy of the player's message, stamped before the local clock's.
  list.Add(stamped("me2", "m_1", "chat", "2026-01-01T00:00:03.000Z", kOwn), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:03.000Z");
  EXPECT_EQ(list.newest_traffic_timestamp(), NewestTrafficTimestamp(list.Entries()));
}

MessageEntry Traffic(std::string key, std::string stanza_id, std::string stamp, uint64_t from = 9) {
  MessageEntry entry = Entry(std::move(key), std::move(stanza_id), from);
  entry.resource.type = "chat";
  entry.resource.timestamp = std::move(stamp);
  return entry;
}

// A bounded list keeps its newest messages; what falls out is counted, and the others' traffic
// that fell out since the player's own last message is what may still be unread.
TEST(MessageListTest, BoundedListKeepsTheNewestAndCountsWhatFellOut) {
  MessageList list(3);
  list.Add(Traffic("a+1", "s1", "2026-01-01T00:00:01.000Z"), kOwn);
  list.Add(Traffic("a+2", "s2", "2026-01-01T00:00:02.000Z"), kOwn);
  list.Add(Traffic("a+3", "s3", "2026-01-01T00:00:03.000Z"), kOwn);
  list.Add(Traffic("me+4", "m_4", "2026-01-01T00:00:04.000Z", kOwn), kOwn);
  list.Add(Traffic("a+5", "s5", "2026-01-01T00:00:05.000Z"), kOwn);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a+3", "me+4", "a+5"}));
  EXPECT_EQ(list.dropped(), 2u);
  EXPECT_EQ(list.dropped_traffic().count, 2u);
  EXPECT_EQ(list.dropped_traffic().newest, "2026-01-01T00:00:02.000Z");
  EXPECT_FALSE(list.HoldsId("a+1"));
  EXPECT_TRUE(list.HoldsId("a+3"));

  // Past the player's own message nothing before it counts as unread.
  list.Add(Traffic("a+6", "s6", "2026-01-01T00:00:06.000Z"), kOwn);
  list.Add(Traffic("a+7", "s7", "2026-01-01T00:00:07.000Z"), kOwn);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a+5", "a+6", "a+7"}));
  EXPECT_EQ(list.dropped(), 4u);
  EXPECT_EQ(list.dropped_traffic().count, 0u);

  // A message that fell out comes back as a new one; one held is replaced in its place.
  EXPECT_EQ(list.Add(Traffic("a+1", "s1", "2026-01-01T00:00:01.000Z"), kOwn),
            MessageList::Added::kNew);
  EXPECT_EQ(list.Add(Traffic("a+7", "s7", "2026-01-01T00:00:07.000Z"), kOwn),
            MessageList::Added::kReplaced);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a+6", "a+1", "a+7"}));

  // A smaller bound lets the oldest go at once; Assign keeps the newest and counts on.
  list.set_capacity(1, kOwn);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a+7"}));
  list.Assign({Traffic("b+1", "t1", "2026-01-02T00:00:01.000Z"),
               Traffic("b+2", "t2", "2026-01-02T00:00:02.000Z")},
              kOwn);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"b+2"}));
  EXPECT_EQ(list.dropped(), 8u);
  list.Clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.dropped(), 0u);
  EXPECT_EQ(list.dropped_traffic().count, 0u);
}

// A budget of text bytes bounds a list of large messages however few they are; the newest
// message stays even when it alone is over the budget.
TEST(MessageListTest, ByteBudgetLetsTheOldestLargeMessagesFallOut) {
  MessageList list(100, 1000);
  auto large = [](int n, size_t body) {
    MessageEntry entry = Traffic("a+" + std::to_string(n), "s" + std::to_string(n), "2026");
    entry.resource.body.assign(body, 'x');
    return entry;
  };
  for (int n = 0; n < 10; ++n) list.Add(large(n, 300), kOwn);
  EXPECT_LE(list.text_bytes(), 1000u);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.dropped(), 7u);
  // A replaced record gives its bytes back.
  list.Add(large(9, 300), kOwn);
  EXPECT_EQ(list.size(), 3u);
  size_t sum = 0;
  for (const MessageEntry& e : list.Entries())
    sum += e.resource.body.size() + e.resource.type.size() + e.resource.timestamp.size() +
           e.stanza_id.size() + e.message_key.size() + e.sender.size();
  EXPECT_EQ(list.text_bytes(), sum);
  list.Add(large(10, 5000), kOwn);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.Entries().back().resource.id, "a+10");
}

// When the newest stamp falls out with the oldest message, the newest of what stays takes over.
TEST(MessageListTest, NewestTrafficTimestampGoesBackWhenTheNewestFallsOut) {
  MessageList list(2);
  list.Add(Traffic("a+9", "s9", "2026-01-01T00:00:09.000Z"), kOwn);
  list.Add(Traffic("a+8", "s8", "2026-01-01T00:00:08.000Z"), kOwn);
  list.Add(Traffic("b+8", "t8", "2026-01-01T00:00:08.000Z"), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:08.000Z");
  list.Add(Traffic("a+7", "s7", "2026-01-01T00:00:07.000Z"), kOwn);
  // One message of the 8th second is still held.
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:08.000Z");
  list.Add(Traffic("a+6", "s6", "2026-01-01T00:00:06.000Z"), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:07.000Z");
  EXPECT_EQ(list.newest_traffic_timestamp(), NewestTrafficTimestamp(list.Entries()));
}

// The list against a plain one that compares every message with every other, on random traffic
// with few keys, stanza ids and senders (so that copies, replacements and taken ids are common)
// and a bound: both file the same messages under the same ids in the same order.
TEST(MessageListTest, IndexedListFilesAsAPlainScanDoes) {
  struct Plain {
    size_t capacity;
    std::vector<MessageEntry> list;
    MessageList::Added Add(MessageEntry message) {
      const MessageKeys keys = KeysOf(message);
      auto replaces = [&](const MessageEntry& stored) {
        return SameMessage(KeysOf(stored), keys) || IsLocalCopyOf(KeysOf(stored), keys, kOwn);
      };
      for (const MessageEntry& stored : list) {
        if (IsCopyOf(KeysOf(stored), keys) && !replaces(stored)) return MessageList::Added::kCopy;
      }
      size_t before = list.size();
      list.erase(std::remove_if(list.begin(), list.end(), replaces), list.end());
      bool replaced = list.size() != before;
      MakeIdUnique(message, list);
      list.push_back(std::move(message));
      if (list.size() > capacity) list.erase(list.begin());
      return replaced ? MessageList::Added::kReplaced : MessageList::Added::kNew;
    }
  };
  std::mt19937 random(35);
  for (size_t capacity : {1u, 7u, 40u}) {
    SCOPED_TRACE(capacity);
    MessageList list(capacity);
    Plain plain{capacity, {}};
    for (int n = 0; n < 4000; ++n) {
      uint64_t from = random() % 3 == 0 ? kOwn : 9 + random() % 2;
      std::string stamp = std::to_string(random() % 60);
      std::string stanza_id = random() % 5 == 0 ? "" : "s" + std::to_string(random() % 50);
      MessageEntry message = Traffic(std::to_string(from) + "+" + stamp, stanza_id, stamp, from);
      message.sender = std::to_string(from);
      if (random() % 7 == 0) message.resource.id = "m" + std::to_string(random() % 20);
      ASSERT_EQ(list.Add(message, kOwn), plain.Add(message)) << n;
      ASSERT_EQ(list.size(), plain.list.size()) << n;
      for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list.Entry(i).resource.id, plain.list[i].resource.id) << n;
        ASSERT_TRUE(list.HoldsId(plain.list[i].resource.id));
      }
    }
  }
}

}  // namespace
}  // namespace arx::chat
