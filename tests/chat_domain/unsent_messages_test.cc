// Messages across a lost session: a copy the service relays again under a new stamp is filed
// once, and what the last session may not have delivered goes again under its id or is
// reported in the errors table.
#include "chat/domain/unsent_messages.h"

#include <string>
#include <vector>

#include "conversations_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "xmpp/engine/stream_management.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ErrorResource;
using testing::ConversationsTest;
using ::testing::HasSubstr;
using testing::kOwn;
using testing::Parse;
using testing::RoomPresence;

using UnsentMessagesTest = ConversationsTest;

// The part before the @ is also the id under which storage keeps the room's messages, so "raid" in
// the tests below must change together with this address.
constexpr char kRoom[] = "raid@group.arx.test";

// The arguments are pasted into the XML unescaped, so they must hold no quotes or markup. The
// stamp is a plain attribute of the message, which lets a test change it while the id stays the
// same.
std::string Chat(const std::string& from, const std::string& id, const std::string& stamp,
                 const std::string& body) {
  return "<message xmlns='jabber:client' type='chat' from='" + from + "' id='" + id + "' stamp='" +
         stamp + "'><body>" + body + "</body></message>";
}

// All occupants share the room's address and differ only in the nick after the slash, so the nick
// is all this stanza itself says about the sender.
std::string RoomMessage(const std::string& nick, const std::string& id, const std::string& stamp,
                        const std::string& body) {
  return "<message xmlns='jabber:client' type='groupchat' from='" + std::string(kRoom) + "/" +
         nick + "' id='" + id + "' stamp='" + stamp + "'><body>" + body + "</body></message>";
}

// The id and stamp sit on the inner, forwarded message and the outer one has neither, so a copy
// can be recognised only by looking inside the wrapper. The inner sender is sum2, which files the
// message under conversation 2.
std::string CarbonOf(const std::string& id, const std::string& stamp) {
  return "<message xmlns='jabber:client' type='chat' from='" + std::string(kOwn) + "' to='" + kOwn +
         "/QS'><received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
         "<message xmlns='urn:xmpp:forward:0' type='chat' id='" +
         id + "' stamp='" + stamp +
         "' from='sum2@arx.test/QS' to='sum1@arx.test/phone'><body>copy</body></message>"
         "</forwarded></received></message>";
}

// Two deliveries into one conversation, and how many messages that conversation then holds.
TEST_F(UnsentMessagesTest, ACopyUnderANewStampIsFiledOnceFromTheSameSenderOnly) {
  ASSERT_TRUE(CreateRoom("raid", "private", RoomPresence(kRoom, "me", 1)).ok());
  // Bee's presence ties the nick to account 2. Ghost and Shade get no presence, which is what
  // makes them occupants known only by nick in the cases below.
  Room(RoomPresence(kRoom, "Bee", 2));
  // The expected count is a sum over conversations 2, 3 and raid: one id from two friends gives 1
  // + 1 = 2. Ids m1 and m2 under one stamp also give 2, so an equal stamp alone must not make a
  // message a copy.
  struct Case {
    const char* name;
    std::string first, second;
    bool room;
    size_t stored;
  } cases[] = {
      {"a friend's message sent again",
       Chat("sum2@arx.test/QS", "m1", "2024-05-01 10:00:00.000", "hi"),
       Chat("sum2@arx.test/QS", "m1", "2024-05-01 10:00:07.000", "hi"), false, 1},
      {"the same id from another friend",
       Chat("sum2@arx.test/QS", "m1", "2024-05-01 10:00:00.000", "hi"),
       Chat("sum3@arx.test/QS", "m1", "2024-05-01 10:00:07.000", "hi"), false, 2},
      {"the same stamp under another id",
       Chat("sum2@arx.test/QS", "m1", "2024-05-01 10:00:00.000", "hi"),
       Chat("sum2@arx.test/QS", "m2", "2024-05-01 10:00:00.000", "hi"), false, 2},
      {"a carbon relayed again", CarbonOf("c1", "2024-05-01 10:00:00.000"),
       CarbonOf("c1", "2024-05-01 10:00:09.000"), false, 1},
      {"an occupant known by real address, again",
       RoomMessage("Bee", "r1", "2024-05-01 10:00:00.000", "yo"),
       RoomMessage("Bee", "r1", "2024-05-01 10:00:05.000", "yo"), true, 1},
      {"occupants known only by nick, the same id",
       RoomMessage("Ghost", "r1", "2024-05-01 10:00:00.000", "yo"),
       RoomMessage("Shade", "r1", "2024-05-01 10:00:05.000", "yo"), true, 2},
      {"an occupant known only by nick, again",
       RoomMessage("Ghost", "r1", "2024-05-01 10:00:00.000", "yo"),
       RoomMessage("Ghost", "r1", "2024-05-01 10:00:05.000", "yo"), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids m1 and r1, so a message left over from an earlier case would make
    // the next case's first delivery look like a copy.
    for (const std::string& id : {"2", "3"}) storage_->RemoveConversation(id);
    // The room is emptied rather than removed, because the later room cases still need it joined
    // and Bee's presence known.
    storage_->StoreMessagesQuietly("raid", {});
    messages_added_.clear();
    if (c.room) {
      Room(c.first);
      Room(c.second);
    } else {
      Deliver(c.first);
      Deliver(c.second);
    }
    size_t stored = 0;
    for (const std::string& id : {"2", "3", "raid"}) {
      // The comparison adds 0 or 1, leaving system entries out of the count; only what the two
      // deliveries filed matters here.
      for (const auto& m : storage_->Messages(id)) stored += m.type != "system";
    }
    EXPECT_EQ(stored, c.stored);
    // A copy filed once is announced once.
    size_t announced = 0;
    for (const auto& [id, m] : messages_added_) announced += m.type != "system";
    EXPECT_EQ(announced, c.stored);
  }
}

// Of the eight stanzas handed in, four go out again, two become error rows, and the presence and
// the roster query are dropped without a trace.
TEST_F(UnsentMessagesTest, ResendGoesUnderTheOriginalIdOrReportsTheConversationAndTheId) {
  ASSERT_TRUE(Create(2).ok());
  // The two groups differ only in the last argument: with 2 the room's message is sent again, with
  // 0 it is reported instead, although the conversation is still stored.
  StoreGroup("joined", "private", 2);
  StoreGroup("kicked", "private", 0);
  auto message = [](const std::string& to, const std::string& id, const char* type) {
    return Parse("<message xmlns='jabber:client' to='" + to + "' id='" + id + "' type='" + type +
                 "'><body>b</body></message>");
  };
  UnsentMessages::Stanzas stanzas;
  stanzas.push_back(message("sum2@arx.test", "m_a", "chat"));
  stanzas.push_back(message("sum3@arx.test", "m_b", "chat"));  // no conversation any more
  stanzas.push_back(message("joined@group.arx.test", "m_c", "groupchat"));
  stanzas.push_back(message("kicked@group.arx.test", "m_d", "groupchat"));
  stanzas.push_back(Parse("<presence xmlns='jabber:client'><show>away</show></presence>"));
  // An answer owed, as the engine prints it (a copied attribute in the stream's prefix), a
  // change asked for, and a query the fresh session asks anew.
  stanzas.push_back(arx::xmpp::ParsePrintedStanza(
      "<iq type=\"error\" to=\"sum9@arx.test/x\" id=\"q1\" stream:p=\"1\"><error code=\"501\" "
      "type=\"cancel\"><feature-not-implemented "
      "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"));
  stanzas.push_back(Parse("<iq xmlns='jabber:client' type='set' id='block_1'/>"));
  stanzas.push_back(Parse("<iq xmlns='jabber:client' type='get' id='roster_1'/>"));
  // Setting up the conversation may have sent stanzas of its own; clearing them lets the indexes
  // below count from the first one resent.
  sender_.sent.clear();

  // The result counts only what was sent again, not the two messages reported as errors. The list
  // is moved in, so it must not be used after this call.
  EXPECT_EQ(conversations_.unsent().Resend(std::move(stanzas)), 4u);
  // An assertion that ends the test, since the lines below index into the list. They also pin the
  // order: what is sent keeps the order in which it was handed in.
  ASSERT_EQ(sender_.sent.size(), 4u);
  EXPECT_THAT(sender_.sent[0], HasSubstr("id=\"m_a\""));
  EXPECT_THAT(sender_.sent[1], HasSubstr("id=\"m_c\""));
  EXPECT_THAT(sender_.sent[2], HasSubstr("id=\"q1\""));
  // Matched from the colon on, so the check holds whatever prefix the attribute is printed with,
  // as long as it still has one.
  EXPECT_THAT(sender_.sent[2], HasSubstr(":p=\"1\""));
  EXPECT_THAT(sender_.sent[3], HasSubstr("id=\"block_1\""));
  std::vector<ErrorResource> errors = storage_->Errors();
  ASSERT_EQ(errors.size(), 2u);
  // With no conversation left to name, the row carries the bare address the message was meant for;
  // the id of the message goes in the text field.
  EXPECT_EQ(errors[0].from, "sum3@arx.test");
  EXPECT_EQ(errors[0].text, "m_b");
  EXPECT_EQ(errors[0].message, UnsentMessages::kConversationGone);
  // The kicked room still has a stored conversation, so its row names the conversation id and not
  // the room's address.
  EXPECT_EQ(errors[1].from, "kicked");
  EXPECT_EQ(errors[1].text, "m_d");
}

TEST_F(UnsentMessagesTest, ReportNamesEveryMessageAndNothingElse) {
  ASSERT_TRUE(Create(2).ok());
  UnsentMessages::Stanzas stanzas;
  stanzas.push_back(
      Parse("<message xmlns='jabber:client' to='sum2@arx.test' id='m_x' type='chat'><body>b</body>"
            "</message>"));
  stanzas.push_back(Parse("<iq xmlns='jabber:client' type='get' id='7'/>"));
  sender_.sent.clear();
  // Only the message counts towards the result; the query adds neither to it nor to the errors
  // table.
  EXPECT_EQ(conversations_.unsent().Report(stanzas), 1u);
  EXPECT_TRUE(sender_.sent.empty());
  std::vector<ErrorResource> errors = storage_->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].from, "2");
  EXPECT_EQ(errors[0].text, "m_x");
  EXPECT_EQ(errors[0].message, UnsentMessages::kNotSent);
}

// Refuse takes one stanza and a reason, and its result tells whether the stanza was a message and
// so was reported.
TEST_F(UnsentMessagesTest, RefusedMessagesAreReportedAsTooLargeOrRefusedAndNeverSent) {
  ASSERT_TRUE(Create(2).ok());
  sender_.sent.clear();
  auto message = Parse(
      "<message xmlns='jabber:client' to='sum2@arx.test' id='m_big' type='chat'><body>b</body>"
      "</message>");
  EXPECT_TRUE(conversations_.unsent().Refuse(*message, UnsentMessages::kTooLarge));
  // Refusing the same message a second time adds a second row: rows are not merged by message id.
  EXPECT_TRUE(conversations_.unsent().Refuse(*message, UnsentMessages::kRefusedByService));
  // A presence yields false and leaves no row, which the count of two below confirms.
  EXPECT_FALSE(conversations_.unsent().Refuse(*Parse("<presence xmlns='jabber:client'/>"),
                                              UnsentMessages::kTooLarge));
  EXPECT_TRUE(sender_.sent.empty());
  std::vector<ErrorResource> errors = storage_->Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].from, "2");
  EXPECT_EQ(errors[0].text, "m_big");
  EXPECT_EQ(errors[0].message, UnsentMessages::kTooLarge);
  // The code follows from the reason passed in: 413 for kTooLarge here, 406 for kRefusedByService
  // in the second row.
  EXPECT_EQ(errors[0].code, 413u);
  EXPECT_EQ(errors[1].message, UnsentMessages::kRefusedByService);
  EXPECT_EQ(errors[1].code, 406u);
}

}  // namespace
}  // namespace arx::chat
