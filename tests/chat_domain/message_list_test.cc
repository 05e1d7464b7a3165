/*
 * Exercises a message list that files chat messages without duplicates, keeps their order and
 * tracks the newest traffic stamp. Records are built by a small helper, loaded in bulk with Assign
 * or one at a time with Add, and read back through Entries. Add's result says whether a message
 * was new, took the place of an earlier record or was dropped as a copy. That decision rests on
 * the message key, the stanza id, the sender and the player's own id, which is passed to each Add.
 */
#include "chat/domain/message_list.h"

#include <gtest/gtest.h>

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
  // Shares its key with the first entry but has another stanza id and a longer id, so the list has
  // to hold the id apart from the key.
  MessageEntry renamed = Entry("p9@arx.test+2026-01-01T00:00:01.000Z", "m_2", 9,
                               "p9@arx.test+2026-01-01T00:00:01.000Z+m_2");
  MessageEntry bare;  // every text empty
  MessageList list;
  list.Assign({full, renamed});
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
  // Only the first entry has a type and a timestamp, so the two filed after it must not count as
  // the last traffic.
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
    // Compared in list order, so a replaced record must also have moved to the end.
    std::vector<std::string> ids;
  };
  // Equal keys mean the same message unless both stanza ids are present and differ. Equal stanza
  // ids under different keys count only for the same sender: the player's own earlier record is
  // replaced, while another player's message is dropped as a copy. For unique ids, "a+1" is tried
  // first, then "a+1+s2", then "a+1+s2+2".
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
    list.Assign(c.before);
    EXPECT_EQ(list.Add(c.added, kOwn), c.filed);
    EXPECT_EQ(Ids(list), c.ids);
  }
}

// The digests follow the records through every change: after removals and reassignment, a
// later message still finds what it duplicates.
TEST(MessageListTest, LaterMessagesFindRecordsAfterRemovalsAndReassignment) {
  MessageList list;
  // Files a+0 to a+49 with stanza ids s0 to s49, all from sender 9, so the re-added messages below
  // match by key and stanza id.
  for (int i = 0; i < 50; ++i)
    list.Add(Entry("a+" + std::to_string(i), "s" + std::to_string(i)), kOwn);
  EXPECT_EQ(list.Add(Entry("a+10", "s10"), kOwn), MessageList::Added::kReplaced);
  // The previous replacement took a+10 out of the middle, so a+49 now sits one place earlier than
  // where it was filed. A lookup that relied on old positions would miss it.
  EXPECT_EQ(list.Add(Entry("a+49", "s49"), kOwn), MessageList::Added::kReplaced);
  EXPECT_EQ(list.size(), 50u);
  // Removing the very first record shifts all the others. The order is now a+1 to a+9, a+11 to
  // a+48, then a+10, a+49, a+0.
  EXPECT_EQ(list.Add(Entry("a+0", "s0"), kOwn), MessageList::Added::kReplaced);
  EXPECT_EQ(list.Entries().back().resource.id, "a+0");
  EXPECT_EQ(list.size(), 50u);

  std::vector<MessageEntry> all = list.Entries();
  // Holds a+1 to a+5, since a+0 has moved to the end; kept[3] is therefore a+4.
  std::vector<MessageEntry> kept(all.begin(), all.begin() + 5);
  list.Assign(kept);
  EXPECT_EQ(list.Add(kept[3], kOwn), MessageList::Added::kReplaced);
  // Was in the list before Assign but is not among the five kept, so nothing of the old contents
  // may still match it. Five records plus this one make six.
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
  // The system message is stamped seven seconds later, yet the chat message's stamp is expected,
  // because system messages are not traffic.
  list.Assign({stamped("a", "s1", "chat", "2026-01-01T00:00:02.000Z"),
               stamped("b", "s2", "system", "2026-01-01T00:00:09.000Z")});
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:02.000Z");
  list.Add(stamped("me1", "m_1", "chat", "2026-01-01T00:00:05.000Z", kOwn), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:05.000Z");
  // Traffic without a stamp must leave the newest stamp at :05 instead of clearing it.
  list.Add(stamped("c", "s3", "groupchat", ""), kOwn);
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:05.000Z");
  // The service's copy of the player's message, stamped before the local clock's.
  list.Add(stamped("me2", "m_1", "chat", "2026-01-01T00:00:03.000Z", kOwn), kOwn);
  // The :05 record is gone, so the maximum has to be found again among what remains: :02 and :03
  // count, the system message's :09 does not.
  EXPECT_EQ(list.newest_traffic_timestamp(), "2026-01-01T00:00:03.000Z");
  // The list's own value must agree with one computed afresh from its entries.
  EXPECT_EQ(list.newest_traffic_timestamp(), NewestTrafficTimestamp(list.Entries()));
}

}  // namespace
}  // namespace arx::chat
