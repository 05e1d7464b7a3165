/*
 * Pins the exact text of the event paths and of the percent encoding beneath them. Conversation
 * ids are encoded, so a slash in one does not add a path segment, while message ids and setting
 * keys go in as given. Numeric ids are written in unsigned decimal.
 */
#include "chat/core/event_uri.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace arx::chat::event_uri {
namespace {

TEST(PercentEncodeTest, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length keeps the zero byte, at which a plain literal would end. Encoding works on
  // bytes, so the two-byte é becomes two escapes, %C3%A9.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a@b", "a%40b"},
      {"a/b", "a%2Fb"},
      {"room name+1", "room%20name%2B1"},
      {"%", "%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

TEST(EventUriTest, ConversationPathsEncodeTheIdButNotTheMessageId) {
  EXPECT_EQ(Conversation("team@x/y"), "/arx-chat/v1/conversations/team%40x%2Fy");
  EXPECT_EQ(ConversationMessages("a b"), "/arx-chat/v1/conversations/a%20b/messages");
  // One path shows both treatments: r@d becomes r%40d, while the slash and the @ of the message id
  // stay raw.
  EXPECT_EQ(ConversationMessage("r@d", "m_0000a/b@c"),
            "/arx-chat/v1/conversations/r%40d/messages/m_0000a/b@c");
  EXPECT_EQ(ConversationParticipant("r/1", 42), "/arx-chat/v1/conversations/r%2F1/participants/42");
}

TEST(EventUriTest, NumericIdsAreDecimal) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(Friend(kMax), "/arx-chat/v1/friends/18446744073709551615");
  EXPECT_EQ(Friend(0), "/arx-chat/v1/friends/0");
  EXPECT_EQ(FriendGroup(std::numeric_limits<uint32_t>::max()),
            "/arx-chat/v1/friend-groups/4294967295");
  EXPECT_EQ(FriendRequest(7), "/arx-chat/v1/friend-requests/7");
  EXPECT_EQ(BlockedPlayer(kMax), "/arx-chat/v1/blocked-players/18446744073709551615");
  EXPECT_EQ(Error(3), "/arx-chat/v1/errors/3");
}

TEST(EventUriTest, SettingKeysStandAsTheyAre) {
  EXPECT_EQ(Setting("muted-conversations"), "/arx-chat/v1/settings/muted-conversations");
  EXPECT_EQ(Setting("a b/c"), "/arx-chat/v1/settings/a b/c");
}

}  // namespace
}  // namespace arx::chat::event_uri
