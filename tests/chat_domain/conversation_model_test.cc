// The conversation and message model: message identity, unread counts, read state,
// notifications, muting and closing.
#include "chat/domain/conversation_model.h"

#include <string>
#include <vector>
#include "chat/domain/chat_timestamp.h"

#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using testing::Carbon;
using testing::ConversationsTest;
using ::testing::HasSubstr;
using testing::kOwn;
using testing::Parse;

using ModelTest = ConversationsTest;

TEST_F(ModelTest, SameSenderAndStampAreOneMessageOnlyWithMatchingStanzaIds) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "first", "a");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:01", "second", "b");
  // The first again (same stanza id): it replaces its copy and moves last.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "first", "a");
  EXPECT_EQ(MessageIds("2"), (std::vector<std::string>{"sum2@arx.test+2024-05-01T10:00:01Z",
                                                       "sum2@arx.test+2024-05-01T10:00:00Z"}));
  // A copy delivered again is not unread twice.
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 2u);
  // Another message within the same stamp is kept, under an id of its own.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "third", "c");
  std::vector<std::string> ids = MessageIds("2");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2], "sum2@arx.test+2024-05-01T10:00:00Z+c");
  // Without a stanza id a copy cannot be told apart from the stored one.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:01", "second");
  EXPECT_EQ(MessageIds("2").size(), 3u);
}

TEST_F(ModelTest, UnreadCountsAndNotificationsFollowTheMessages) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:01", "two");
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 2u);
  // A one-to-one conversation notifies once.
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(conversations_.notify_timestamp(), notified_[0]);
  // The player's own message (here from another client) reads everything.
  Deliver(Carbon(kOwn, "sent", "sum1@arx.test/phone", "sum2@arx.test"));
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 0u);
  EXPECT_EQ(Stored("2").last_read_timestamp, "2024-05-01T10:00:01Z");
  // Muted conversations never notify; the active one counts nothing.
  storage_->SetMuted("3", true);
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:02", "shh");
  EXPECT_EQ(notified_.size(), 1u);
  ASSERT_TRUE(conversations_.Activate({"3"}).ok());
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:03", "seen");
  EXPECT_EQ(Stored("3").resource.unreadMessageCount, 0u);
}

// A conversation keeps its newest messages; unread counts and the last message stay what they
// would be with every message kept.
TEST_F(ModelTest, BoundedConversationsKeepUnreadCountsAndTheLastMessage) {
  storage_->SetMessagesPerConversation(3);
  auto read_mark = [](const std::string& read) {
    return "<iq xmlns='jabber:client' type='set' id='r1' from='sum1@arx.test'><query "
           "xmlns='jabber:iq:orvolabs:archive:read' type='chat'><item with='sum2@arx.test'><reader "
           "jid='sum1@arx.test' read='" +
           read + "'/></item></query></iq>";
  };
  for (int second = 0; second < 5; ++second) {
    DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:0" + std::to_string(second),
                "m" + std::to_string(second), "s" + std::to_string(second));
  }
  EXPECT_EQ(MessageIds("2"), (std::vector<std::string>{"sum2@arx.test+2024-05-01T10:00:02Z",
                                                       "sum2@arx.test+2024-05-01T10:00:03Z",
                                                       "sum2@arx.test+2024-05-01T10:00:04Z"}));
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 5u);
  // A copy of a stored message again: the count stays, it does not fall to what is stored.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:04", "m4", "s4");
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 5u);
  // Read up to a stored message: what is stored after it counts.
  conversations_.HandleRoomStanza(*Parse(read_mark("2024-05-01 10:00:02")));
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 2u);

  // Read up to before what fell out (another client): everything after it is unread again.
  for (int second = 0; second < 5; ++second) {
    DeliverChat("sum3@arx.test/QS", "2024-05-01 11:00:0" + std::to_string(second), "x");
  }
  conversations_.HandleRoomStanza(*Parse(
      "<iq xmlns='jabber:client' type='set' id='r2' from='sum1@arx.test'><query "
      "xmlns='jabber:iq:orvolabs:archive:read' type='chat'><item with='sum3@arx.test'><reader "
      "jid='sum1@arx.test' read='2024-05-01 09:00:00'/></item></query></iq>"));
  EXPECT_EQ(Stored("3").resource.unreadMessageCount, 5u);

  // Room notices push the last traffic out of a room's list: it stays the last message.
  StoreGroup("raid", "private");
  ASSERT_TRUE(
      Room("<message xmlns='jabber:client' type='groupchat' from='raid@group.arx.test/p2' "
           "id='g1' stamp='2024-05-01 12:00:00'><body>ready?</body></message>"));
  ASSERT_TRUE(Stored("raid").resource.lastMessage.has_value());
  for (uint64_t occupant = 20; occupant < 24; ++occupant) {
    Room("<presence xmlns='jabber:client' from='raid@group.arx.test/o" + std::to_string(occupant) +
         "'><x xmlns='http://jabber.org/protocol/muc#user'><item jid='sum" +
         std::to_string(occupant) + "@arx.test/QS'/></x></presence>");
  }
  EXPECT_EQ(storage_->Messages("raid").size(), 3u);
  EXPECT_EQ(storage_->Messages("raid").back().body, "joined_room");
  std::optional<MessageResource> last = Stored("raid").resource.lastMessage;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "ready?");

  // A room message of type "normal" is no traffic; one that takes the place of its stored copy
  // leaves the last message that fell out before it as it was.
  auto normal = [&](const std::string& stamp, const std::string& id) {
    return Room(
        "<message xmlns='jabber:client' type='normal' from='raid@group.arx.test/p3' "
        "stamp='" +
        stamp + "' id='" + id + "'><body>note</body></message>");
  };
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(normal("2024-05-01 13:00:0" + std::to_string(n), "z" + std::to_string(n)));
  ASSERT_TRUE(normal("2024-05-01 13:00:03", "z3"));
  EXPECT_EQ(storage_->Messages("raid").back().body, "note");
  last = Stored("raid").resource.lastMessage;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "ready?");
}

TEST_F(ModelTest, ActivatingMarksReadAndWaitsForHistoryUnlessSilenced) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  changed_.clear();
  services_.silence_senders = true;
  ASSERT_TRUE(conversations_.Activate({"2"}).ok());
  EXPECT_EQ(active_, std::vector<std::string>{"2"});
  ASSERT_EQ(changed_.size(), 1u);
  EXPECT_EQ(changed_[0].unreadMessageCount, 0u);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(conversations_.Active().value().id, "2");
  ASSERT_TRUE(conversations_.Deactivate().ok());
  EXPECT_EQ(active_, (std::vector<std::string>{"2", "-"}));
}

TEST_F(ModelTest, SavedMutedAndClosedConversationsApplyOnLoad) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:00", "one");
  changed_.clear();
  conversations_.model().ApplyMutedConversations({"2", "5"});
  EXPECT_TRUE(Stored("2").resource.isMuted);
  EXPECT_FALSE(Stored("3").resource.isMuted);
  ASSERT_EQ(changed_.size(), 1u);
  ASSERT_EQ(friends_changed_.size(), 1u);
  EXPECT_EQ(friends_changed_[0].id, 2u);
  // A conversation muted before keeps its flag when the set leaves it out.
  conversations_.model().ApplyMutedConversations({});
  EXPECT_TRUE(Stored("2").resource.isMuted);

  ASSERT_TRUE(conversations_.Activate({"3"}).ok());
  uint64_t after = static_cast<uint64_t>(*TimestampMillis("2024-05-01 11:00:00"));
  conversations_.model().ApplyClosedConversations({{"2", after}, {"3", after}});
  EXPECT_FALSE(storage_->FindConversation("2"));
  EXPECT_TRUE(storage_->FindConversation("3"));  // active
  EXPECT_EQ(storage_->ClosedConversations().at("2"), after);
}

}  // namespace
}  // namespace arx::chat
