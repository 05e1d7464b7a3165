#include "chat/domain/conversations.h"

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "binding/json_writer.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/core/deployment.h"
#include "chat/core/scrub_xml_text.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/room_codes.h"
#include "friends_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/time_text.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::ActiveConversationResource;
using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::FriendResource;
using Orvo::Client::Api::UserResource;
using runtime::EndpointResult;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Parse;
using testing::RecordingSender;

constexpr char kOwn[] = "sum1@arx.test";

class ConversationServices : public testing::ScriptedServices {
 public:
  using ScriptedServices::ScriptedServices;

  runtime::Outcome<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) override {
    ++awaits;
    if (on_await) on_await();
    return ScriptedServices::AwaitResultDefault(result);
  }
  void StartTimer(const std::string& name, double period, std::function<void()> tick) override {
    timers[name] = std::move(tick);
    periods[name] = period;
  }
  void CancelTimer(const std::string& name) override { timers.erase(name); }
  bool DomainForType(std::string_view type, std::string* domain) const override {
    auto it = domains.find(std::string(type));
    if (it == domains.end()) return false;
    *domain = it->second;
    return true;
  }
  bool ShouldSilenceSender(std::string_view, std::string_view) const override {
    return silence_senders;
  }
  bool ShouldSilenceConversation(const ConversationResource& c) const override {
    return silenced.count(c.id) != 0;
  }
  bool IsChatSilenced() const override { return chat_silenced; }

  int awaits = 0;
  std::function<void()> on_await;
  std::map<std::string, std::function<void()>> timers;
  std::map<std::string, double> periods;
  std::map<std::string, std::string> domains;
  std::set<std::string> silenced;
  bool silence_senders = false;
  bool chat_silenced = false;
};

class ConversationsTest : public ::testing::Test, public net::SignalReceiver {
 protected:
  ConversationsTest() {
    RegisterChatApiTypes(registry_);
    conversations_.set_registry(&registry_);
    storage_->SetIdentity(xmpp::Jid(std::string(kOwn) + "/QS"), 1, "me");
    for (uint64_t id : {2, 3}) AddFriend(id);
    storage_->ConversationAdded.Connect(
        this, [this](const ConversationResource& c) { added_.push_back(c.id); });
    storage_->ConversationChanged.Connect(
        this, [this](const ConversationResource& c) { changed_.push_back(c); });
    storage_->ConversationRemoved.Connect(
        this, [this](const std::string& id) { removed_.push_back(id); });
    storage_->MessageAdded.Connect(
        this, [this](const std::string& id, const ConversationMessageResource& m) {
          messages_added_.push_back({id, m});
        });
    storage_->MessagesChanged.Connect(
        this, [this](const std::string& id, const std::vector<ConversationMessageResource>& list) {
          lists_changed_.push_back({id, list.size()});
        });
    storage_->ConversationListCreated.Connect(
        this, [this](const std::vector<ConversationResource>&) { ++lists_created_; });
    storage_->ConversationListChanged.Connect(
        this, [this](const std::vector<ConversationResource>&) { ++lists_updated_; });
    storage_->ActiveConversationSet.Connect(
        this, [this](const std::string& id) { active_.push_back(id); });
    storage_->ActiveConversationCleared.Connect(this, [this] { active_.push_back("-"); });
    storage_->FriendChanged.Connect(
        this, [this](const FriendResource& f) { friends_changed_.push_back(f); });
    conversations_.NotifyChanged.Connect(
        this, [this](const std::string& timestamp) { notified_.push_back(timestamp); });
  }

  void AddFriend(uint64_t id) {
    FriendEntry entry;
    entry.resource.id = id;
    entry.resource.name = "p" + std::to_string(id);
    entry.resource.availability = "chat";
    storage_->PutFriend(entry);
  }
  // A stored conversation of any type, as if a room had been entered.
  void StoreGroup(const std::string& id, const std::string& type, int32_t room_status = 2) {
    ConversationEntry entry;
    entry.resource.id = id;
    entry.resource.name = id;
    entry.resource.type = type;
    entry.room_status = room_status;
    entry.address = id + "@" + std::string(deployment::DefaultRoomDomain(type));
    storage_->PutConversation(entry);
  }
  ConversationEntry Stored(const std::string& id) {
    std::optional<ConversationEntry> entry = storage_->FindConversation(id);
    EXPECT_TRUE(entry.has_value()) << id;
    return entry ? *entry : ConversationEntry{};
  }
  EndpointResult Create(uint64_t friend_id) {
    ConversationResource body;
    body.id = std::to_string(friend_id);
    body.type = "chat";
    return conversations_.HandlePostConversation(body);
  }
  // The stanza id of the `index`th stanza sent, empty when it has none of ours.
  std::string SentMessageId(size_t index = 0) {
    std::smatch match;
    if (index >= sender_.sent.size() ||
        !std::regex_search(sender_.sent[index], match, std::regex("id=\"(m_[0-9a-f]{16})\""))) {
      return "";
    }
    return match[1];
  }
  bool Deliver(const std::string& stanza) { return conversations_.HandleMessage(*Parse(stanza)); }
  // A one-to-one message from `from` with its server stamp.
  bool DeliverChat(const std::string& from, const std::string& stamp, const std::string& body,
                   const std::string& id = "") {
    std::string id_attribute = id.empty() ? "" : " id='" + id + "'";
    return Deliver("<message xmlns='jabber:client' type='chat' from='" + from + "' to='" + kOwn +
                   "/QS' stamp='" + stamp + "'" + id_attribute + "><body>" + body +
                   "</body></message>");
  }
  void Answer(const std::string& stanza) { conversations_.OnIqResponse(nullptr, *Parse(stanza)); }
  std::string LastSent() { return sender_.sent.empty() ? "" : sender_.sent.back(); }
  static std::string Json(const EndpointResult& answer) {
    return answer.result.ok() ? binding::WriteJson(answer.result.value()) : "";
  }
  static std::string Error(const EndpointResult& answer) {
    return std::string(answer.result.error());
  }
  std::vector<std::string> MessageIds(const std::string& id) {
    std::vector<std::string> ids;
    for (const auto& m : storage_->Messages(id)) ids.push_back(m.id);
    return ids;
  }

  binding::BindingRegistry registry_;
  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  RecordingSender sender_;
  ConversationServices services_{sender_};
  Conversations conversations_{sender_, storage_, services_};
  std::vector<std::string> added_, removed_, active_, notified_;
  std::vector<ConversationResource> changed_;
  std::vector<std::pair<std::string, ConversationMessageResource>> messages_added_;
  std::vector<std::pair<std::string, size_t>> lists_changed_;
  std::vector<FriendResource> friends_changed_;
  int lists_created_ = 0;
  int lists_updated_ = 0;
};

// Endpoints ----------------------------------------------------------------------------

TEST_F(ConversationsTest, WithoutASessionEveryEndpointButDeleteAndNotifyAnswersNotConnected) {
  ASSERT_EQ(Create(2).status, 0);
  services_.connected = false;
  std::vector<EndpointResult> answers;
  answers.push_back(conversations_.HandleGetConversations());
  answers.push_back(conversations_.HandlePostConversation({}));
  answers.push_back(conversations_.HandleGetConversation("2"));
  answers.push_back(conversations_.HandlePutConversation("2", {}));
  answers.push_back(conversations_.HandleCloseConversation("2"));
  answers.push_back(conversations_.HandleGetMessages("2"));
  answers.push_back(conversations_.HandlePostMessage("2", {}));
  answers.push_back(conversations_.HandleDeleteMessages("2"));
  answers.push_back(conversations_.HandleGetParticipants("2"));
  answers.push_back(conversations_.HandlePostParticipant("2", {}));
  answers.push_back(conversations_.HandleGetActive());
  answers.push_back(conversations_.HandlePutActive({"2"}));
  answers.push_back(conversations_.HandleDeleteActive());
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 409) << i;
    EXPECT_EQ(Error(answers[i]), "Player not connected") << i;
  }
  EXPECT_EQ(Json(conversations_.HandleGetNotify()), R"("")");
  // Deleting needs no session: the conversation just goes, known or not.
  EXPECT_TRUE(conversations_.HandleDeleteConversation("2").result.ok());
  EXPECT_FALSE(storage_->FindConversation("2"));
  EXPECT_TRUE(conversations_.HandleDeleteConversation("nope").result.ok());
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(ConversationsTest, UnknownIdsAnswerTheirOwnTexts) {
  struct Case {
    EndpointResult answer;
    const char* text;
  };
  Case cases[] = {
      {conversations_.HandleGetConversation("9"), "Conversation ID not found"},
      {conversations_.HandlePutConversation("9", {}), "Conversation ID not found"},
      {conversations_.HandleDeleteConversation("9"), "Conversation not found"},
      {conversations_.HandleCloseConversation("9"), "Conversation not found"},
      {conversations_.HandleGetMessages("9"), "Conversation not found"},
      {conversations_.HandlePostMessage("9", {}), "Conversation not found"},
      {conversations_.HandleDeleteMessages("9"), "Conversation not found"},
      {conversations_.HandleGetParticipants("9"), "Conversation not found"},
      {conversations_.HandlePostParticipant("9", {}), "Conversation not found"},
      {conversations_.HandlePutActive({"9"}), "Conversation does not exist"},
      {conversations_.HandleGetActive(), "No active conversation set"},
      {conversations_.HandleDeleteActive(), "No active conversation set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.answer.status, 404);
    EXPECT_EQ(Error(c.answer), c.text);
  }
}

TEST_F(ConversationsTest, CreatingOneToOneNeedsAFriendAndAFreeId) {
  EndpointResult stranger = Create(7);
  EXPECT_EQ(stranger.status, 409);
  EXPECT_EQ(Error(stranger), "Not valid friend");
  ConversationResource padded;
  padded.id = "02";  // not the friend's one decimal spelling
  padded.type = "chat";
  EXPECT_EQ(Error(conversations_.HandlePostConversation(padded)), "Not valid friend");

  storage_->SetMuted("2", true);
  storage_->SetClosed("2", 5);
  ConversationResource body;
  body.id = "2";
  body.type = "chat";
  body.unreadMessageCount = 3;
  EndpointResult created = conversations_.HandlePostConversation(body);
  ASSERT_TRUE(created.result.ok()) << Error(created);
  EXPECT_THAT(Json(created), HasSubstr(R"("isMuted":true)"));
  EXPECT_THAT(Json(created), HasSubstr(R"("name":"p2")"));
  EXPECT_THAT(Json(created), HasSubstr(R"("unreadMessageCount":3)"));
  EXPECT_EQ(added_, std::vector<std::string>{"2"});
  EXPECT_EQ(Stored("2").address, "sum2@arx.test");
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
  std::vector<UserResource> participants = storage_->Participants("2");
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[0].id, 1u);
  EXPECT_EQ(participants[1].id, 2u);
  // A fresh conversation has an empty message list, not a missing one.
  EXPECT_EQ(Json(conversations_.HandleGetMessages("2")), "[]");

  EndpointResult again = conversations_.HandlePostConversation(body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Error(again), "Conversation already exists");
}

TEST_F(ConversationsTest, GroupConversationsNeverTakeAnotherTypesId) {
  ASSERT_EQ(Create(2).status, 0);
  ConversationResource room;
  room.id = "2";
  room.type = "club";
  EndpointResult clash = conversations_.HandlePostConversation(room);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(Error(clash), "Conversation already exists");
  EXPECT_EQ(Stored("2").resource.type, "chat");
}

TEST_F(ConversationsTest, ClosingFollowsTheType) {
  ASSERT_EQ(Create(2).status, 0);
  StoreGroup("club1", "club");
  StoreGroup("lobby", "customGame");
  EXPECT_TRUE(conversations_.HandleCloseConversation("2").result.ok());
  EXPECT_TRUE(conversations_.HandleCloseConversation("club1").result.ok());
  storage_->SetClosed("club1", 5);
  EXPECT_TRUE(conversations_.HandleCloseConversation("club1").result.ok());
  EXPECT_GT(storage_->ClosedConversations().at("club1"), 5u);  // refreshed

  EndpointResult open = conversations_.HandleCloseConversation("lobby");
  EXPECT_EQ(open.status, 400);
  EXPECT_EQ(Error(open), "conversation already open or not of correct type to close");
  storage_->SetClosed("lobby", 5);
  EXPECT_TRUE(conversations_.HandleCloseConversation("lobby").result.ok());
  EXPECT_EQ(storage_->ClosedConversations().count("lobby"), 0u);
}

TEST_F(ConversationsTest, MutingChangesTheSetTheConversationAndTheFriend) {
  ASSERT_EQ(Create(2).status, 0);
  changed_.clear();
  ConversationResource body;
  body.isMuted = true;
  EndpointResult answer = conversations_.HandlePutConversation("2", body);
  // The answer is the conversation as it was read before the change.
  EXPECT_THAT(Json(answer), HasSubstr(R"("isMuted":false)"));
  EXPECT_TRUE(storage_->IsMuted("2"));
  EXPECT_TRUE(Stored("2").resource.isMuted);
  ASSERT_EQ(changed_.size(), 1u);
  ASSERT_EQ(friends_changed_.size(), 1u);
  EXPECT_TRUE(friends_changed_[0].isP2PConversationMuted);
  // The same flag again publishes nothing.
  conversations_.HandlePutConversation("2", body);
  EXPECT_EQ(changed_.size(), 1u);
  EXPECT_EQ(friends_changed_.size(), 1u);
}

// Sending ------------------------------------------------------------------------------

TEST_F(ConversationsTest, PostedChatMessageIsSentScrubbedStoredAndAnswered) {
  ASSERT_EQ(Create(2).status, 0);
  storage_->SetClosed("2", 5);
  ConversationMessageResource body;
  body.body = "hi\x01there";
  EndpointResult answer = conversations_.HandlePostMessage("2", body);
  ASSERT_TRUE(answer.result.ok()) << Error(answer);
  ASSERT_EQ(sender_.sent.size(), 1u);
  const std::string id = SentMessageId();
  ASSERT_FALSE(id.empty()) << sender_.sent[0];
  EXPECT_EQ(sender_.sent[0], "<message to=\"sum2@arx.test\" id=\"" + id +
                                 "\" type=\"chat\" xmlns=\"jabber:client\"><body>hi there</body>"
                                 "</message>");
  EXPECT_THAT(Json(answer), HasSubstr("\"id\":\"" + id + "\""));
  EXPECT_THAT(Json(answer), HasSubstr(R"("fromId":1)"));
  EXPECT_EQ(MessageIds("2"), std::vector<std::string>{id});
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
  EXPECT_EQ(Stored("2").resource.lastMessage->body, "hi there");
  ASSERT_EQ(messages_added_.size(), 1u);
  EXPECT_TRUE(notified_.empty());  // the player's own message
}

TEST_F(ConversationsTest, OnlyChatTypedMessagesGoOutAndAFailedSendStoresNothing) {
  ASSERT_EQ(Create(2).status, 0);
  ConversationMessageResource note;
  note.type = "system";
  note.body = "joined";
  EXPECT_TRUE(conversations_.HandlePostMessage("2", note).result.ok());
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(storage_->Messages("2").size(), 1u);

  sender_.open = false;
  ConversationMessageResource chat;
  chat.body = "lost";
  EndpointResult refused = conversations_.HandlePostMessage("2", chat);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Error(refused), "Error sending chat message");
  EXPECT_EQ(storage_->Messages("2").size(), 1u);
}

// Receiving ----------------------------------------------------------------------------

std::string Carbon(const std::string& outer_from, const std::string& direction,
                   const std::string& inner_from, const std::string& inner_to,
                   const std::string& inner_ns = "urn:xmpp:forward:0") {
  return "<message xmlns='jabber:client' type='chat' from='" + outer_from + "' to='" + kOwn +
         "/QS'><" + direction +
         " xmlns='urn:xmpp:carbons:2'><forwarded "
         "xmlns='urn:xmpp:forward:0'><message xmlns='" +
         inner_ns + "' type='chat' id='c1' stamp='2024-05-01 10:00:00' from='" + inner_from +
         "' to='" + inner_to + "'><body>copy</body></message></forwarded></" + direction +
         "></message>";
}

TEST_F(ConversationsTest, IntakeAcceptsFriendsAndCarbonsOfTheOwnAccountOnly) {
  storage_->ReplaceBlockedPlayers({{3, "p3"}});
  struct Case {
    const char* name;
    std::string stanza;
    const char* conversation;  // "" when nothing may be stored
    uint64_t from_id;
    uint64_t unread;
  } cases[] = {
      {"friend",
       "<message xmlns='jabber:client' type='chat' from='sum2@arx.test/QS' "
       "stamp='2024-05-01 10:00:00'><body>hi</body></message>",
       "2", 2, 1},
      {"stranger",
       "<message xmlns='jabber:client' type='chat' from='sum7@arx.test/QS'>"
       "<body>hi</body></message>",
       "", 0, 0},
      {"blocked friend",
       "<message xmlns='jabber:client' from='sum3@arx.test/QS'>"
       "<body>hi</body></message>",
       "", 0, 0},
      {"sent carbon", Carbon(kOwn, "sent", "sum1@arx.test/phone", "sum2@arx.test"), "2", 1, 0},
      {"sent carbon in jabber:client",
       Carbon(kOwn, "sent", "sum1@arx.test/phone", "sum2@arx.test", "jabber:client"), "2", 1, 0},
      {"received carbon", Carbon(kOwn, "received", "sum2@arx.test/QS", "sum1@arx.test/phone"), "2",
       2, 1},
      {"carbon from the own full address",
       Carbon("sum1@arx.test/phone", "sent", "sum1@arx.test/phone", "sum2@arx.test"), "", 0, 0},
      {"carbon from a friend", Carbon("sum2@arx.test", "sent", "sum2@arx.test", "sum1@arx.test"),
       "", 0, 0},
      {"received carbon of a stranger",
       Carbon(kOwn, "received", "sum7@arx.test/QS", "sum1@arx.test/phone"), "", 0, 0},
      {"game markup",
       "<message xmlns='jabber:client' from='sum2@arx.test/QS'><body>"
       "&lt;body&gt;&lt;msgType&gt;invite</body></message>",
       "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : {"2", "3", "7"}) storage_->RemoveConversation(id);
    EXPECT_TRUE(Deliver(c.stanza));
    if (std::string(c.conversation).empty()) {
      EXPECT_TRUE(storage_->Conversations().empty());
      continue;
    }
    std::vector<ConversationMessageResource> messages = storage_->Messages(c.conversation);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].fromId, c.from_id);
    EXPECT_EQ(Stored(c.conversation).resource.unreadMessageCount, c.unread);
  }
  // Neither a groupchat message nor one without a body is a chat message.
  EXPECT_FALSE(
      Deliver("<message xmlns='jabber:client' type='groupchat' from='sum2@arx.test'>"
              "<body>x</body></message>"));
  EXPECT_FALSE(Deliver("<message xmlns='jabber:client' from='sum2@arx.test'/>"));
  EXPECT_FALSE(
      Deliver("<message xmlns='jabber:client' from='sum1@arx.test'><sent "
              "xmlns='urn:xmpp:carbons:2'/></message>"));
}

TEST_F(ConversationsTest, ArrivingMessageBuildsItsRecordAndCreatesTheConversation) {
  storage_->SetClosed("2", 5);
  ASSERT_TRUE(DeliverChat("sum2@arx.test/QS", "2024-05-01 10:20:30", "hey", "s1"));
  ConversationEntry conversation = Stored("2");
  EXPECT_EQ(conversation.resource.unreadMessageCount, 1u);
  ASSERT_TRUE(conversation.resource.lastMessage);
  const ConversationMessageResource& m = *conversation.resource.lastMessage;
  EXPECT_EQ(m.timestamp, "2024-05-01T10:20:30Z");
  EXPECT_EQ(m.id, "sum2@arx.test+2024-05-01T10:20:30Z");
  EXPECT_FALSE(m.isHistorical);
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
  EXPECT_EQ(added_, std::vector<std::string>{"2"});
  ASSERT_EQ(messages_added_.size(), 1u);
  EXPECT_EQ(messages_added_[0].first, "2");
  // A stamp the intake does not understand is kept as it came.
  ASSERT_TRUE(DeliverChat("sum2@arx.test/QS", "2024-5-1 late", "odd"));
  EXPECT_EQ(Stored("2").resource.lastMessage->timestamp, "2024-5-1 late");
}

TEST_F(ConversationsTest, SilencedConversationsDropTheirMessages) {
  services_.silenced.insert("2");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:20:30", "in game");
  EXPECT_FALSE(storage_->FindConversation("2"));
}

TEST_F(ConversationsTest, SameSenderAndStampAreOneMessageOnlyWithMatchingStanzaIds) {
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

TEST_F(ConversationsTest, UnreadCountsAndNotificationsFollowTheMessages) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:01", "two");
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 2u);
  // A one-to-one conversation notifies once.
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(Json(conversations_.HandleGetNotify()), "\"" + notified_[0] + "\"");
  // The player's own message (here from another client) reads everything.
  Deliver(Carbon(kOwn, "sent", "sum1@arx.test/phone", "sum2@arx.test"));
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 0u);
  EXPECT_EQ(Stored("2").last_read_timestamp, "2024-05-01T10:00:01Z");
  // Muted conversations never notify; the active one counts nothing.
  storage_->SetMuted("3", true);
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:02", "shh");
  EXPECT_EQ(notified_.size(), 1u);
  ASSERT_TRUE(conversations_.HandlePutActive({"3"}).result.ok());
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:03", "seen");
  EXPECT_EQ(Stored("3").resource.unreadMessageCount, 0u);
}

// Read state -----------------------------------------------------------------------------

std::string ChatReadMark(const std::string& from_attribute, const std::string& reader,
                         const std::string& read) {
  return "<iq xmlns='jabber:client' type='set' id='r1' " + from_attribute +
         "><query xmlns='jabber:iq:orvolabs:archive:read' type='chat'><item "
         "with='sum2@arx.test'><reader jid='" +
         reader + "' read='" + read + "'/></item></query></iq>";
}

TEST_F(ConversationsTest, ReadMarksComeOnlyFromTheOwnAccountAndOnlyForThePlayer) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:01", "two");
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:02", "three");
  StoreGroup("club1", "club");
  struct Case {
    const char* name;
    std::string stanza;
    uint64_t unread;
  } cases[] = {
      {"stranger", ChatReadMark("from='sum7@arx.test'", "sum1@arx.test/x", "2024-05-01 10:00:02"),
       3},
      {"own full address", ChatReadMark("from='sum1@arx.test/phone'", kOwn, "2024-05-01 10:00:02"),
       3},
      {"someone else's read", ChatReadMark("", "sum2@arx.test", "2024-05-01 10:00:02"), 3},
      {"other type",
       "<iq xmlns='jabber:client' type='set' id='r' from='sum1@arx.test'><query "
       "xmlns='jabber:iq:orvolabs:archive:read' type='headline'/></iq>",
       3},
      {"without from", ChatReadMark("", "sum1@arx.test/phone", "2024-05-01 10:00:00"), 2},
      {"own bare address", ChatReadMark("from='sum1@arx.test'", kOwn, "2024-05-01 10:00:01"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(conversations_.HandleRoomStanza(*Parse(c.stanza)));
    EXPECT_EQ(Stored("2").resource.unreadMessageCount, c.unread);
  }
  ConversationEntry read = Stored("2");
  EXPECT_EQ(read.last_read_timestamp, "2024-05-01T10:00:01Z");
  EXPECT_EQ(read.last_ack_timestamp, "2024-05-01T10:00:01Z");

  // The active conversation is not touched.
  ASSERT_TRUE(conversations_.HandlePutActive({"2"}).result.ok());
  conversations_.HandleRoomStanza(
      *Parse(ChatReadMark("from='sum1@arx.test'", kOwn, "2024-05-01 11:00:00")));
  EXPECT_EQ(Stored("2").last_ack_timestamp, "2024-05-01T10:00:01Z");
}

TEST_F(ConversationsTest, RoomReadMarksComeOnlyFromStoredClubRooms) {
  StoreGroup("club1", "club");
  StoreGroup("lobby", "customGame");
  auto mark = [](const std::string& from) {
    return "<iq xmlns='jabber:client' type='set' id='r' from='" + from +
           "'><query xmlns='jabber:iq:orvolabs:archive:read' type='groupchat'><reader jid='" +
           kOwn + "' read='2024-05-01 10:00:00'/></query></iq>";
  };
  conversations_.HandleRoomStanza(*Parse(mark("lobby@p2p.arx.test")));
  conversations_.HandleRoomStanza(*Parse(mark("club1@club.arx.test/nick")));
  conversations_.HandleRoomStanza(*Parse(mark("other@club.arx.test")));
  EXPECT_EQ(Stored("club1").last_read_timestamp, "");
  conversations_.HandleRoomStanza(*Parse(mark("club1@club.arx.test")));
  EXPECT_EQ(Stored("club1").last_read_timestamp, "2024-05-01T10:00:00Z");
}

TEST_F(ConversationsTest, AcknowledgementsGoOutUntilTheServiceConfirmsThem) {
  services_.silence_senders = true;  // no history fetch on activation
  conversations_.StartAckTimer();
  ASSERT_EQ(services_.periods.at(Conversations::kAckTimer), 60);
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00.5", "one");
  ASSERT_TRUE(conversations_.HandlePutActive({"2"}).result.ok());
  sender_.sent.clear();
  services_.timers.at(Conversations::kAckTimer)();
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0], "<iq type=\"set\" id=\"" + sender_.last_id +
                                 "\" to=\"sum1@arx.test\" xmlns=\"jabber:client\"><query "
                                 "xmlns=\"jabber:iq:orvolabs:archive:read\"><acknowledge "
                                 "read=\"2024-05-01 10:00:00.5\" with=\"sum2@arx.test\"/>"
                                 "</query></iq>");
  EXPECT_EQ(conversations_.OutstandingResults(), 1u);
  // Refused: the next run sends again.
  Answer("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
         "'><error code='500' type='wait'><internal-server-error "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  services_.timers.at(Conversations::kAckTimer)();
  ASSERT_EQ(sender_.sent.size(), 2u);
  // Confirmed: the read time is known to the service and nothing is sent.
  Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id + "'/>");
  EXPECT_EQ(Stored("2").last_ack_timestamp, "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  services_.timers.at(Conversations::kAckTimer)();
  EXPECT_EQ(sender_.sent.size(), 2u);

  // Finalizing stops the timer and sends what is left once more.
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:02", "two");
  conversations_.StopAckTimerAndSendPending();
  EXPECT_EQ(services_.timers.count(Conversations::kAckTimer), 0u);
  EXPECT_EQ(sender_.sent.size(), 3u);
}

TEST_F(ConversationsTest, DeletingAReadConversationAcknowledgesAndClosesIt) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  ASSERT_TRUE(conversations_.HandlePutActive({"2"}).result.ok());
  sender_.sent.clear();
  ASSERT_TRUE(conversations_.HandleDeleteConversation("2").result.ok());
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_THAT(sender_.sent[0], HasSubstr("read=\"2024-05-01 10:00:00\" with=\"sum2@arx.test\""));
  EXPECT_EQ(removed_, std::vector<std::string>{"2"});
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 1u);
  EXPECT_FALSE(storage_->ActiveConversation());
  EXPECT_EQ(active_.back(), "-");
}

// Archive ------------------------------------------------------------------------------

std::string ArchiveError(const std::string& id, const std::string& from_attribute) {
  return "<iq xmlns='jabber:client' type='error' id='" + id + "' " + from_attribute +
         "><query xmlns='jabber:iq:orvolabs:archive'/><error code='500' type='wait'/></iq>";
}

TEST_F(ConversationsTest, ArchiveErrorsFailARequestOnlyFromTheServiceOrTheRoomAsked) {
  struct Case {
    const char* from;
    bool fails;
  } cases[] = {
      {"", true},
      {"from='sum1@arx.test'", true},
      {"from='arx.test'", true},
      {"from='sum1@arx.test/other'", false},
      {"from='sum2@arx.test'", false},
      {"from='evil.test'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    conversations_.OnSessionClosed();
    conversations_.RequestRecentConversations();
    ASSERT_EQ(conversations_.OutstandingResults(), 1u);
    EXPECT_TRUE(conversations_.HandleRoomStanza(*Parse(ArchiveError(sender_.last_id, c.from))));
    EXPECT_EQ(conversations_.OutstandingResults(), c.fails ? 0u : 1u);
  }
  // A club's history may be failed by its room.
  conversations_.OnSessionClosed();
  StoreGroup("club1", "club");
  conversations_.CatchUpAfterSilence();
  ASSERT_EQ(conversations_.OutstandingResults(), 2u);
  std::string room_error =
      "<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
      "' from='club1@club.arx.test'><query xmlns='jabber:iq:orvolabs:archive'/></iq>";
  conversations_.HandleRoomStanza(*Parse(room_error));
  EXPECT_EQ(conversations_.OutstandingResults(), 1u);
}

TEST_F(ConversationsTest, RecentAndHistoryRequestsHaveTheirWireForms) {
  conversations_.RequestRecentConversations();
  EXPECT_THAT(LastSent(),
              MatchesRegex("<iq type=\"get\" id=\"recent_conv_req_0\" to=\"sum1@arx.test\" "
                           "xmlns=\"jabber:client\"><query "
                           "xmlns=\"jabber:iq:orvolabs:archive:list\"><since>"
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} 00:00:00</since><count>10</count></query>"
                           "</iq>"));
  StoreGroup("club1", "club");
  services_.domains["club"] = "clubs";
  conversations_.CatchUpAfterSilence();
  EXPECT_EQ(LastSent(),
            "<iq type=\"get\" id=\"get_msg_hist_req_2\" to=\"club1@clubs.arx.test\" "
            "xmlns=\"jabber:client\"><query xmlns=\"jabber:iq:orvolabs:archive\"><with>"
            "club1@clubs.arx.test</with><count>100</count></query></iq>");
}

// The service form of the time `offset` seconds from now. The player's own
// message is stamped with the local clock, so the archive's times in this
// test stay close to it.
std::string SecondsFromNow(int offset) {
  return ServerTimestamp(
      runtime::TimeText::FromUnixSeconds(runtime::TimeText::NowUnixMillis() / 1000 + offset));
}

TEST_F(ConversationsTest, HistoryMergesWithoutDuplicatesAndAppliesTheReadTime) {
  const std::string old_stamp = SecondsFromNow(-100), mine_stamp = SecondsFromNow(-1),
                    live_stamp = SecondsFromNow(5), read_stamp = SecondsFromNow(7),
                    after_stamp = SecondsFromNow(9);
  ConversationMessageResource body;
  body.body = "mine";
  ASSERT_EQ(Create(2).status, 0);
  ASSERT_TRUE(conversations_.HandlePostMessage("2", body).result.ok());
  const std::string sent_id = SentMessageId();
  ASSERT_FALSE(sent_id.empty()) << sender_.sent[0];
  DeliverChat("sum2@arx.test/QS", live_stamp, "live", "l1");
  ASSERT_TRUE(conversations_.HandlePutActive({"2"}).result.ok());
  ASSERT_THAT(LastSent(), HasSubstr("<with>sum2@arx.test</with><count>50</count>"));
  std::string history_id = sender_.last_id;
  ASSERT_TRUE(conversations_.HandleDeleteActive().result.ok());
  lists_changed_.clear();
  changed_.clear();
  auto archived = [](const std::string& from, const std::string& id, const std::string& stamp,
                     const std::string& text) {
    return "<message from='" + from + "' id='" + id + "' stamp='" + stamp + "'><body>" + text +
           "</body></message>";
  };
  Answer("<iq xmlns='jabber:client' type='result' id='" + history_id + "'>" +
         archived("sum2@arx.test/QS", "h0", old_stamp, "old") +
         archived("sum1@arx.test/QS", sent_id, mine_stamp, "mine") +
         archived("sum2@arx.test/QS", "l1", live_stamp, "live") +
         archived("sum2@arx.test/QS", "l2", live_stamp, "twin") +
         archived("sum7@arx.test/QS", "x", live_stamp, "spam") +
         archived("sum2@arx.test/QS", "l3", after_stamp, "after") +
         "<reader jid='sum1@arx.test' read='" + read_stamp + "'/></iq>");
  std::vector<ConversationMessageResource> messages = storage_->Messages("2");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].body, "old");
  EXPECT_TRUE(messages[0].isHistorical);
  // The local copy of the sent message took the archive's id and time.
  EXPECT_EQ(messages[1].body, "mine");
  EXPECT_EQ(messages[1].id, "sum1@arx.test+" + NormalizeTimestamp(mine_stamp));
  EXPECT_EQ(messages[2].body, "live");
  EXPECT_EQ(messages[3].body, "twin");
  EXPECT_EQ(messages[3].id, "sum2@arx.test+" + NormalizeTimestamp(live_stamp) + "+l2");
  EXPECT_EQ(messages[4].body, "after");
  EXPECT_FALSE(messages[4].isHistorical);
  ConversationEntry conversation = Stored("2");
  EXPECT_TRUE(conversation.history_loaded);
  EXPECT_EQ(conversation.resource.lastMessage->body, "after");
  // Read elsewhere past the live messages: only the one after is unread.
  EXPECT_EQ(conversation.last_ack_timestamp, NormalizeTimestamp(read_stamp));
  EXPECT_EQ(conversation.resource.unreadMessageCount, 1u);
  EXPECT_EQ(lists_changed_, (std::vector<std::pair<std::string, size_t>>{{"2", 5}}));
  EXPECT_EQ(changed_.size(), 1u);
}

TEST_F(ConversationsTest, ClearingHistoryIsForOneToOneOnlyAndEmptiesTheList) {
  StoreGroup("club1", "club");
  EndpointResult group = conversations_.HandleDeleteMessages("club1");
  EXPECT_EQ(group.status, 409);
  EXPECT_EQ(Error(group), "Group conversations cannot be cleared");
  EXPECT_TRUE(sender_.sent.empty());

  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  services_.reply = "";
  EndpointResult late = conversations_.HandleDeleteMessages("2");
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(Error(late), "Request timeout");
  EXPECT_EQ(LastSent(), "<iq type=\"set\" id=\"" + sender_.last_id +
                            "\" to=\"sum1@arx.test\" xmlns=\"jabber:client\"><remove "
                            "xmlns=\"jabber:iq:orvolabs:archive\"><with>sum2@arx.test</with>"
                            "</remove></iq>");
  services_.reply =
      "<iq xmlns='jabber:client' type='error' id='$ID'><error code='403' type='auth'>"
      "<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
  EndpointResult refused = conversations_.HandleDeleteMessages("2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(storage_->Messages("2").size(), 1u);

  services_.reply = "<iq xmlns='jabber:client' type='result' id='$ID'/>";
  storage_->SetClosed("2", 5);
  lists_changed_.clear();
  ASSERT_TRUE(conversations_.HandleDeleteMessages("2").result.ok());
  EXPECT_EQ(Json(conversations_.HandleGetMessages("2")), "[]");
  EXPECT_FALSE(Stored("2").resource.lastMessage);
  EXPECT_EQ(lists_changed_, (std::vector<std::pair<std::string, size_t>>{{"2", 0}}));
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 0u);
}

std::string RecentItem(uint64_t id, const std::string& last, const std::string& message_from,
                       const std::string& read = "") {
  std::string reader = read.empty() ? "" : "<reader read='" + read + "'/>";
  return "<item with='sum" + std::to_string(id) + "@arx.test' last='" + last +
         "'><message type='chat' from='" + message_from + "' id='r" + std::to_string(id) +
         "' to='sum1@arx.test'><body>latest</body></message>" + reader + "</item>";
}

TEST_F(ConversationsTest, RecentConversationsCreateWhatIsMissingAndKeepClosedOnesClosed) {
  AddFriend(4);
  // Closed after its last message: stays closed. Closed before: comes back.
  auto at = [](const char* text) { return static_cast<uint64_t>(*TimestampMillis(text)); };
  storage_->LoadClosedConversations(
      {{"3", at("2024-05-01 12:00:00")}, {"4", at("2024-05-01 08:00:00")}});
  conversations_.RequestRecentConversations();
  std::string id = sender_.last_id;
  Answer("<iq xmlns='jabber:client' type='result' id='" + id +
         "'><query xmlns='jabber:iq:orvolabs:archive:list'>" +
         RecentItem(2, "2024-05-01 10:00:00", "sum2@arx.test/QS", "2024-05-01 10:00:00") +
         RecentItem(3, "2024-05-01 11:00:00", "sum3@arx.test/QS") +
         RecentItem(4, "2024-05-01 09:00:00", "sum4@arx.test/QS") +
         RecentItem(9, "2024-05-01 09:00:00", "sum9@arx.test/QS") + "</query></iq>");
  EXPECT_EQ(added_, (std::vector<std::string>{"2", "4"}));
  EXPECT_FALSE(storage_->FindConversation("3"));
  EXPECT_EQ(lists_created_, 1);
  EXPECT_EQ(Stored("2").resource.unreadMessageCount, 0u);  // read up to its last message
  ConversationEntry four = Stored("4");
  EXPECT_EQ(four.resource.unreadMessageCount, 1u);
  EXPECT_TRUE(four.resource.lastMessage->isHistorical);
  EXPECT_TRUE(messages_added_.empty());
  // Only the conversation with unread messages fetches its history.
  EXPECT_THAT(LastSent(), HasSubstr("<with>sum4@arx.test</with><count>50</count>"));
  EXPECT_EQ(sender_.sent.size(), 2u);

  // A later answer changes the list instead of creating it.
  conversations_.CatchUpAfterSilence();
  Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
         "'><query xmlns='jabber:iq:orvolabs:archive:list'/></iq>");
  EXPECT_EQ(lists_created_, 1);
  EXPECT_EQ(lists_updated_, 1);
}

// Rooms, the game flow and reconnection -------------------------------------------------

TEST_F(ConversationsTest, RoomExitThatFailsAnswersItsStatusAndKeepsTheConversation) {
  StoreGroup("lobby", "customGame");
  sender_.open = false;
  EndpointResult failed = conversations_.HandleDeleteConversation("lobby");
  EXPECT_EQ(failed.status, 403);
  EXPECT_EQ(Error(failed), "auth forbidden Not connected");
  EXPECT_TRUE(storage_->FindConversation("lobby"));

  // An exit the room never confirms times out: the conversation goes anyway.
  sender_.open = true;
  services_.reply = "";
  ASSERT_TRUE(conversations_.HandleDeleteConversation("lobby").result.ok());
  EXPECT_EQ(LastSent(),
            "<presence to=\"lobby@p2p.arx.test/me\" type=\"unavailable\" "
            "xmlns=\"jabber:client\"/>");
  EXPECT_FALSE(storage_->FindConversation("lobby"));
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

TEST_F(ConversationsTest, InvitationsGoOutOnlyFromAJoinedRoom) {
  StoreGroup("outside", "private", 0);
  EndpointResult refused = conversations_.HandlePostParticipant("outside", {2});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(sender_.sent.empty());
  StoreGroup("inside", "private", 2);
  ASSERT_TRUE(conversations_.HandlePostParticipant("inside", {2}).result.ok());
  EXPECT_EQ(LastSent(),
            "<message to=\"inside@group.arx.test\" xmlns=\"jabber:client\"><x "
            "xmlns=\"http://jabber.org/protocol/muc#user\"><invite to=\"sum2@arx.test\">"
            "<metadata><room_type>private</room_type><room_name>inside</room_name></metadata>"
            "</invite></x></message>");
}

TEST_F(ConversationsTest, GameCleanUpDeletesLobbyConversationsOnceAtATime) {
  ASSERT_EQ(Create(2).status, 0);
  StoreGroup("club1", "club");
  StoreGroup("champ", "championSelect");
  StoreGroup("after", "postGame");
  services_.reply = "";
  // The host runs the next game-flow change while the first exit waits; it
  // also removes a conversation that the walk has not reached yet.
  services_.on_await = [this] {
    services_.on_await = nullptr;
    conversations_.DeleteGameConversations();
    storage_->RemoveConversation("after");
  };
  conversations_.DeleteGameConversations();
  EXPECT_EQ(services_.awaits, 1);
  EXPECT_FALSE(storage_->FindConversation("champ"));
  EXPECT_TRUE(storage_->FindConversation("club1"));
  EXPECT_TRUE(storage_->FindConversation("2"));
  EXPECT_EQ(std::count_if(sender_.sent.begin(), sender_.sent.end(),
                          [](const std::string& s) { return s.find("unavailable") != s.npos; }),
            1);
  // Once it has ended, a new clean-up runs again.
  StoreGroup("champ", "championSelect");
  conversations_.DeleteGameConversations();
  EXPECT_FALSE(storage_->FindConversation("champ"));
}

TEST_F(ConversationsTest, ReconnectionSetsTheActiveConversationAgain) {
  ASSERT_EQ(Create(2).status, 0);
  ASSERT_TRUE(conversations_.HandlePutActive({"2"}).result.ok());
  size_t sent = sender_.sent.size();
  active_.clear();
  conversations_.OnSessionConnected();
  // Its history has not arrived yet, so it is asked for again; the active
  // id did not change, so nothing is published for it.
  EXPECT_EQ(sender_.sent.size(), sent + 1);
  EXPECT_THAT(LastSent(), HasSubstr("get_msg_hist_req_"));
  EXPECT_TRUE(active_.empty());
  EXPECT_EQ(storage_->ActiveConversation(), "2");
}

// After a reconnection the recent list brings the last message sent from here back with the
// service's stamp, which differs from the local one: it is the same message, not a second.
TEST_F(ConversationsTest, RecentListTakesOverTheLocalCopyOfTheLastSentMessage) {
  ConversationMessageResource body;
  body.body = "mine";
  ASSERT_EQ(Create(2).status, 0);
  ASSERT_TRUE(conversations_.HandlePostMessage("2", body).result.ok());
  const std::string sent_id = SentMessageId();
  ASSERT_FALSE(sent_id.empty()) << sender_.sent[0];
  auto recent = [&](const std::string& stanza_id, const std::string& stamp) {
    conversations_.RequestRecentConversations();
    Answer("<iq xmlns='jabber:client' type='result' id='" + sender_.last_id +
           "'><query xmlns='jabber:iq:orvolabs:archive:list'><item with='sum2@arx.test' last='" +
           stamp + "'><message type='chat' from='sum1@arx.test/QS' id='" + stanza_id +
           "' to='sum2@arx.test'><body>mine</body></message></item></query></iq>");
  };
  auto ids = [&] {
    std::vector<std::string> ids;
    for (const ConversationMessageResource& m : storage_->Messages("2")) ids.push_back(m.id);
    return ids;
  };
  // Another stanza id is another message, even with the same text.
  const std::string other_stamp = SecondsFromNow(1), own_stamp = SecondsFromNow(2);
  recent("other", other_stamp);
  EXPECT_EQ(ids(), (std::vector<std::string>{sent_id,
                                             "sum1@arx.test+" + NormalizeTimestamp(other_stamp)}));
  recent(sent_id, own_stamp);
  EXPECT_EQ(ids(), (std::vector<std::string>{"sum1@arx.test+" + NormalizeTimestamp(other_stamp),
                                             "sum1@arx.test+" + NormalizeTimestamp(own_stamp)}));
}

TEST_F(ConversationsTest, ActivatingMarksReadAndWaitsForHistoryUnlessSilenced) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  changed_.clear();
  services_.silence_senders = true;
  ASSERT_TRUE(conversations_.HandlePutActive({"2"}).result.ok());
  EXPECT_EQ(active_, std::vector<std::string>{"2"});
  ASSERT_EQ(changed_.size(), 1u);
  EXPECT_EQ(changed_[0].unreadMessageCount, 0u);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(Json(conversations_.HandleGetActive()), R"({"id":"2"})");
  ASSERT_TRUE(conversations_.HandleDeleteActive().result.ok());
  EXPECT_EQ(active_, (std::vector<std::string>{"2", "-"}));
}

TEST_F(ConversationsTest, SavedMutedAndClosedConversationsApplyOnLoad) {
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  DeliverChat("sum3@arx.test/QS", "2024-05-01 10:00:00", "one");
  changed_.clear();
  conversations_.ApplyMutedConversations({"2", "5"});
  EXPECT_TRUE(Stored("2").resource.isMuted);
  EXPECT_FALSE(Stored("3").resource.isMuted);
  ASSERT_EQ(changed_.size(), 1u);
  ASSERT_EQ(friends_changed_.size(), 1u);
  EXPECT_EQ(friends_changed_[0].id, 2u);
  // A conversation muted before keeps its flag when the set leaves it out.
  conversations_.ApplyMutedConversations({});
  EXPECT_TRUE(Stored("2").resource.isMuted);

  ASSERT_TRUE(conversations_.HandlePutActive({"3"}).result.ok());
  uint64_t after = static_cast<uint64_t>(*TimestampMillis("2024-05-01 11:00:00"));
  conversations_.ApplyClosedConversations({{"2", after}, {"3", after}});
  EXPECT_FALSE(storage_->FindConversation("2"));
  EXPECT_TRUE(storage_->FindConversation("3"));  // active
  EXPECT_EQ(storage_->ClosedConversations().at("2"), after);
}

TEST_F(ConversationsTest, ClosedSessionFailsEverythingStillWaiting) {
  conversations_.RequestRecentConversations();
  DeliverChat("sum2@arx.test/QS", "2024-05-01 10:00:00", "one");
  conversations_.HandlePutActive({"2"});
  ASSERT_EQ(conversations_.OutstandingResults(), 2u);
  conversations_.OnSessionClosed();
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

// Rooms ------------------------------------------------------------------------------

// A room's answer to the player (sum1, nickname "me") or to an occupant.
std::string RoomPresence(const std::string& room, const std::string& nick, uint64_t real,
                         const std::string& extra = "", const std::string& type = "") {
  std::string type_attribute = type.empty() ? "" : " type='" + type + "'";
  return "<presence xmlns='jabber:client' from='" + room + "/" + nick + "' to='" + kOwn + "/QS'" +
         type_attribute + "><x xmlns='http://jabber.org/protocol/muc#user'><item jid='sum" +
         std::to_string(real) + "@arx.test/QS' affiliation='member' role='participant'/>" + extra +
         "</x></presence>";
}

class RoomsTest : public ConversationsTest {
 protected:
  RoomsTest() {
    storage_->ParticipantAdded.Connect(this, [this](const std::string& id, const UserResource& u) {
      participant_events_.push_back("+" + id + ":" + std::to_string(u.id));
    });
    storage_->ParticipantChanged.Connect(
        this, [this](const std::string& id, const UserResource& u) {
          participant_events_.push_back("~" + id + ":" + std::to_string(u.id));
        });
    storage_->ParticipantRemoved.Connect(this, [this](const std::string& id, uint64_t u) {
      participant_events_.push_back("-" + id + ":" + std::to_string(u));
    });
  }
  bool Room(const std::string& stanza) { return conversations_.HandleRoomStanza(*Parse(stanza)); }
  // Creates `id` as a group of `type`; the room answers with `answer` while the request waits.
  EndpointResult CreateRoom(const std::string& id, const std::string& type,
                            const std::string& answer, const std::string& password = "") {
    services_.reply = "";
    services_.on_await = [this, answer] {
      // Clearing the hook ends this closure: what it holds is copied first.
      RoomsTest* self = this;
      std::string reply = answer;
      self->services_.on_await = nullptr;
      if (!reply.empty()) self->Room(reply);
    };
    ConversationResource body;
    body.id = id;
    body.type = type;
    body.name = "Raid <night>";
    body.password = password;
    return conversations_.HandlePostConversation(body);
  }
  std::vector<std::string> Bodies(const std::string& id) {
    std::vector<std::string> bodies;
    for (const auto& m : storage_->Messages(id)) bodies.push_back(m.type + ":" + m.body);
    return bodies;
  }
  std::vector<std::string> participant_events_;
};

TEST_F(RoomsTest, JoinSendsThePresenceWithAScrubbedPasswordAndSettlesOnTheRoomsAnswer) {
  const std::string room = "raid@group.arx.test";
  EndpointResult created =
      CreateRoom("raid", "private", RoomPresence(room, "me", 1, "<status code='110'/>"),
                 std::string("pw\x01x"));
  ASSERT_EQ(created.status, 0) << Error(created);
  ASSERT_FALSE(sender_.sent.empty());
  const std::string& join = sender_.sent.front();
  EXPECT_THAT(join, HasSubstr("to=\"raid@group.arx.test/me\""));
  EXPECT_THAT(join, ::testing::Not(HasSubstr("type=")));
  EXPECT_THAT(join, HasSubstr("<x xmlns=\"http://jabber.org/protocol/muc\"><password "
                              "xmlns=\"http://jabber.org/protocol/muc#user\">pw x</password></x>"));
  EXPECT_EQ(Stored("raid").room_status, 2);
  EXPECT_EQ(Stored("raid").address, room);
  ASSERT_EQ(storage_->Participants("raid").size(), 1u);
  EXPECT_EQ(storage_->Participants("raid")[0].name, "me");
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

TEST_F(RoomsTest, RefusedJoinsFailWithTheirTextAndTheConversationGoes) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    const char* text;
  };
  const std::string room = "locked@group.arx.test";
  const std::string error_presence =
      "<presence xmlns='jabber:client' type='error' from='" + room + "/me'>" +
      "<error type='auth' code='%CODE%'><not-authorized "
      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>";
  auto with_code = [&](const std::string& code) {
    std::string text = error_presence;
    text.replace(text.find("%CODE%"), 6, code);
    return text;
  };
  const Case cases[] = {
      {"standard refusal without the join's id", with_code("401"), 401, "password_required"},
      {"refusal with a number too big", with_code("99999999999999999999"), 500, "unspecified"},
      {"refusal with no number", with_code("abc"), 500, "unspecified"},
      {"banned", with_code("403"), 403, "member_banned"},
      {"room full", with_code("503"), 503, "max_users_reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointResult refused = CreateRoom("locked", "private", c.answer, "wrong");
    EXPECT_EQ(refused.status, c.status);
    EXPECT_THAT(Error(refused), HasSubstr(c.text));
    EXPECT_FALSE(storage_->FindConversation("locked"));
    EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  }
  // Each refusal is also kept as a chat error of the room.
  ASSERT_FALSE(storage_->Errors().empty());
  EXPECT_EQ(storage_->Errors().front().from, room);
  EXPECT_EQ(storage_->Errors().front().code, 401u);
}

TEST_F(RoomsTest, AJoinThatTimesOutLeavesNothingWaitingAndAReplacedJoinIsTold) {
  EndpointResult timed_out = CreateRoom("slow", "private", "");
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
  // A join started again while one waits tells the first it was replaced.
  StoreGroup("again", "private", 0);
  services_.reply = "";
  conversations_.OnSessionConnected();
  ASSERT_EQ(conversations_.OutstandingResults(), 2u);
  conversations_.OnSessionConnected();
  EXPECT_EQ(conversations_.OutstandingResults(), 2u);
  conversations_.OnSessionClosed();
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);
}

TEST_F(RoomsTest, OccupantsComeAndGoWithNoticesExceptInPostGameRooms) {
  const std::string room = "raid@group.arx.test";
  ASSERT_EQ(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).status, 0);
  participant_events_.clear();
  EXPECT_TRUE(Room("<presence xmlns='jabber:client' from='" + room +
                   "/Bee'><show>away</show><status>&lt;body&gt;&lt;profileIcon&gt;7&lt;/"
                   "profileIcon&gt;&lt;statusMsg&gt;hi&lt;/statusMsg&gt;&lt;/body&gt;</status>"
                   "<x xmlns='http://jabber.org/protocol/muc#user'><item jid='sum2@arx.test/QS'/>"
                   "</x></presence>"));
  std::vector<UserResource> list = storage_->Participants("raid");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[1].name, "Bee");
  EXPECT_EQ(list[1].availability, "away");
  EXPECT_EQ(list[1].icon, 7);
  EXPECT_EQ(list[1].statusMessage, "hi");
  Room(RoomPresence(room, "Bee", 2));
  Room(RoomPresence(room, "Bee", 2, "", "unavailable"));
  EXPECT_EQ(participant_events_, (std::vector<std::string>{"+raid:2", "~raid:2", "-raid:2"}));
  EXPECT_EQ(Bodies("raid"), (std::vector<std::string>{"system:joined_room", "system:joined_room",
                                                      "system:left_room"}));

  // After a game everybody arrives at once: nobody is announced.
  const std::string after = "after@post-game.arx.test";
  ASSERT_EQ(CreateRoom("after", "postGame", RoomPresence(after, "me", 1)).status, 0);
  participant_events_.clear();
  Room(RoomPresence(after, "Bee", 2));
  EXPECT_EQ(storage_->Participants("after").size(), 2u);
  EXPECT_TRUE(participant_events_.empty());
  EXPECT_TRUE(Bodies("after").empty());
}

TEST_F(RoomsTest, RoomMessagesAreStoredOnceAndEchoesAndBlockedSendersDropped) {
  const std::string room = "raid@group.arx.test";
  ASSERT_EQ(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).status, 0);
  Room(RoomPresence(room, "Bee", 2));
  Room(RoomPresence(room, "Sea", 3));
  std::string posted = Json(conversations_.HandlePostMessage("raid", {"", "", 0, "hello"}));
  ASSERT_THAT(LastSent(), HasSubstr("type=\"groupchat\""));
  std::string id = LastSent().substr(LastSent().find("id=\"") + 4, 18);
  auto message = [&](const std::string& nick, const std::string& stanza_id,
                     const std::string& body) {
    return "<message xmlns='jabber:client' type='groupchat' from='" + room + "/" + nick + "' id='" +
           stanza_id + "' stamp='2024-05-01 10:00:00.000'><body>" + body + "</body></message>";
  };
  EXPECT_TRUE(Room(message("me", id, "hello")));  // the echo
  EXPECT_TRUE(Room(message("Bee", "b1", "from bee")));
  Orvo::Client::Api::BlockedPlayerResource blocked;
  blocked.id = 3;
  storage_->AddBlockedPlayer(blocked);
  EXPECT_TRUE(Room(message("Sea", "c1", "from sea")));
  EXPECT_TRUE(Room("<message xmlns='jabber:client' type='groupchat' from='" + room +
                   "/Bee'><subject>topic</subject></message>"));
  std::vector<ConversationMessageResource> list = storage_->Messages("raid");
  std::vector<std::string> chat;
  for (const auto& m : list)
    if (m.type != "system") chat.push_back(m.type + ":" + m.body + ":" + std::to_string(m.fromId));
  EXPECT_EQ(chat, (std::vector<std::string>{"chat:hello:1", "groupchat:from bee:2"}));
}

TEST_F(RoomsTest, LeavingKickingAndTheStateTable) {
  const std::string room = "raid@group.arx.test";
  ASSERT_EQ(CreateRoom("raid", "private", RoomPresence(room, "me", 1)).status, 0);
  // A second available presence while joined refreshes the player's entry only.
  participant_events_.clear();
  Room(RoomPresence(room, "me", 1));
  EXPECT_EQ(participant_events_, std::vector<std::string>{"~raid:1"});
  // The room ends the stay: the reason is kept as an error, the state is out.
  Room(RoomPresence(room, "me", 1, "<status code='307'/><status code='110'/>", "unavailable"));
  EXPECT_EQ(Stored("raid").room_status, 0);
  ASSERT_FALSE(storage_->Errors().empty());
  EXPECT_EQ(storage_->Errors().back().message, "user_kicked");
  EXPECT_EQ(storage_->Errors().back().code, 307u);
  // Reports that match no row change nothing.
  Room(RoomPresence(room, "me", 1));
  EXPECT_EQ(Stored("raid").room_status, 0);

  // Leaving: the exit is confirmed by the unavailable self-presence.
  ASSERT_EQ(CreateRoom("stay", "private", RoomPresence("stay@group.arx.test", "me", 1)).status, 0);
  services_.on_await = [this] {
    auto* self = this;
    self->services_.on_await = nullptr;
    self->Room(RoomPresence("stay@group.arx.test", "me", 1, "<status code='110'/>", "unavailable"));
  };
  ASSERT_TRUE(conversations_.HandleDeleteConversation("stay").result.ok());
  EXPECT_FALSE(storage_->FindConversation("stay"));
  EXPECT_EQ(conversations_.OutstandingResults(), 0u);

  struct Transition {
    int32_t from, to;
    bool local;
    std::optional<RoomAction> action;
  };
  const Transition table[] = {
      {0, 1, true, RoomAction::kNone},     {0, 1, false, std::nullopt},
      {1, 2, false, RoomAction::kJoined},  {1, 0, false, RoomAction::kJoinFailed},
      {2, 0, false, RoomAction::kRemoved}, {3, 0, false, RoomAction::kLeft},
      {2, 3, true, RoomAction::kNone},     {0, 2, false, std::nullopt},
      {3, 2, false, std::nullopt},         {4, 0, false, std::nullopt},
  };
  for (const Transition& t : table) {
    EXPECT_EQ(RoomTransition(t.from, t.to, t.local), t.action) << t.from << "->" << t.to;
  }
}

TEST_F(RoomsTest, InvitationsFromFriendsToGroupRoomsAreJoinedWithTheirMetadata) {
  auto invitation = [](const std::string& room, uint64_t from, const std::string& inside,
                       const std::string& beside) {
    return "<message xmlns='jabber:client' type='normal' muc_invite='true' from='" + room +
           "'><x xmlns='http://jabber.org/protocol/muc#user'><invite from='sum" +
           std::to_string(from) + "@arx.test'>" + inside + "</invite>" + beside +
           "<password>pw</password></x></message>";
  };
  const std::string metadata =
      "<metadata><room_type>private</room_type><room_name>Night raid</room_name></metadata>";
  EXPECT_TRUE(Room(invitation("a@group.arx.test", 9, metadata, "")));  // not a friend
  EXPECT_TRUE(Room(invitation("b@club.arx.test", 2, metadata, "")));   // not a group room
  EXPECT_FALSE(storage_->FindConversation("a"));
  EXPECT_FALSE(storage_->FindConversation("b"));
  EXPECT_TRUE(sender_.sent.empty());
  // The metadata may sit inside the invitation or beside it.
  EXPECT_TRUE(Room(invitation("c@group.arx.test", 2, metadata, "")));
  EXPECT_TRUE(Room(invitation("d@group.arx.test", 2, "", metadata)));
  for (const char* id : {"c", "d"}) {
    ConversationEntry entry = Stored(id);
    EXPECT_EQ(entry.resource.name, "Night raid");
    EXPECT_EQ(entry.resource.password, "pw");
    EXPECT_EQ(entry.resource.inviterId, "2");
    EXPECT_EQ(entry.resource.type, "private");
    EXPECT_EQ(entry.room_status, 1);
  }
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_THAT(sender_.sent[1], HasSubstr("to=\"d@group.arx.test/me\""));
}

TEST_F(RoomsTest, InvitationTextsAreScrubbed) {
  StoreGroup("inside", "private", 2);
  ConversationEntry entry = Stored("inside");
  entry.resource.name = std::string("bad\x02name");
  storage_->PutConversation(entry);
  ASSERT_TRUE(conversations_.HandlePostParticipant("inside", {2}).result.ok());
  EXPECT_THAT(LastSent(), HasSubstr("<room_name>bad name</room_name>"));
}

TEST(RoomCodes, CodesAreReadSafelyAndNamed) {
  struct Case {
    const char* stanza;
    uint32_t code;
  };
  const Case cases[] = {
      {"<presence><error code='401'/></presence>", 401},
      {"<presence><error code='-401'/></presence>", 0},
      {"<presence><error code='4010'/></presence>", 0},
      {"<presence><error code=' 401'/></presence>", 0},
      {"<presence><error code='18446744073709551617'/></presence>", 0},
      {"<presence><error/></presence>", 0},
      {"<presence><x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/>"
       "<status code='307'/></x></presence>",
       307},
      {"<presence><x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/></x>"
       "</presence>",
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoomCodeOf(*Parse(c.stanza)), c.code) << c.stanza;
  EXPECT_EQ(JoinErrorText(409), "nickname_conflict");
  EXPECT_EQ(JoinErrorText(0), "unspecified");
  EXPECT_EQ(LeaveReasonText(332), "system_shutdown");
  EXPECT_EQ(LeaveReasonText(401), "unspecified");
}

}  // namespace
}  // namespace arx::chat
