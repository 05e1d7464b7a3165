// The conversations manager without a connection, for the tests of its units
// and of its endpoints: what it sends is recorded, the service's answers are
// scripted, and the storage's and the model's signals are collected.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding_registry.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/core/deployment.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "gtest/gtest.h"
#include "scripted_services.h"

namespace arx::chat::testing {

// The player's bare address. Stanzas meant for the player's own session add the resource `/QS`.
inline constexpr char kOwn[] = "sum1@arx.test";

// Stands in for the services around the manager. Tests set the public fields to choose the answers
// and read them to see what was asked for; no timer here runs by itself.
class ConversationServices : public ScriptedServices {
 public:
  using ScriptedServices::ScriptedServices;

  ChatResult<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) override {
    // Counted before the hook and the scripted result, so a test can tell whether a request waited
    // at all.
    ++awaits;
    // Runs inside the wait, which lets a test deliver a stanza at the moment the manager is
    // blocked on its answer.
    if (on_await) on_await();
    return ScriptedServices::AwaitResultDefault(result);
  }
  void StartTimer(const std::string& name, double period, std::function<void()> tick) override {
    // The callback is only stored: a test makes time pass by calling `timers[name]()`. Starting a
    // name again replaces its callback and period.
    timers[name] = std::move(tick);
    periods[name] = period;
  }
  // Leaves the entry in `periods`, so the last period can still be read after the timer is
  // cancelled.
  void CancelTimer(const std::string& name) override { timers.erase(name); }
  // An unlisted type returns false and leaves `*domain` untouched.
  bool DomainForType(std::string_view type, std::string* domain) const override {
    auto it = domains.find(std::string(type));
    if (it == domains.end()) return false;
    *domain = it->second;
    return true;
  }
  bool ShouldSilenceSender(std::string_view, std::string_view) const override {
    return silence_senders;
  }
  // Decided per conversation id, separately from the two flags that silence senders or the whole
  // chat.
  bool ShouldSilenceConversation(const Orvo::Client::Api::ConversationResource& c) const override {
    return silenced.count(c.id) != 0;
  }
  bool IsChatSilenced() const override { return chat_silenced; }
  // Falls back on the base class's clock while no time is set.
  int64_t NowMillis() const override { return now_ms ? *now_ms : ScriptedServices::NowMillis(); }
  void CatchUpDone() override { ++catch_ups_done; }

  int awaits = 0;
  int catch_ups_done = 0;
  std::function<void()> on_await;
  std::map<std::string, std::function<void()>> timers;
  std::map<std::string, double> periods;
  std::map<std::string, std::string> domains;
  std::set<std::string> silenced;
  bool silence_senders = false;
  bool chat_silenced = false;
  // A stopped clock, for arrivals that must fall on the same millisecond.
  std::optional<int64_t> now_ms;
};

// Wires a real `Conversations` and `ChatStorage` to the recording sender and the scripted
// services. Stanzas go in through `Deliver`, `Answer` and `Room`; results are read from the
// sender, from the storage, or from the vectors and counters that the signal handlers fill.
class ConversationsTest : public ::testing::Test, public net::SignalReceiver {
 protected:
  using ConversationResource = Orvo::Client::Api::ConversationResource;
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;
  using UserResource = Orvo::Client::Api::UserResource;

  ConversationsTest() {
    RegisterChatApiTypes(registry_);
    // The player is account 1 with the nickname "me", which is what the room presences built below
    // are written for.
    storage_->SetIdentity(xmpp::Jid(std::string(kOwn) + "/QS"), 1, "me");
    for (uint64_t id : {2, 3}) AddFriend(id);
    // Connected after the identity and the friends `p2` and `p3` are in place, so the collected
    // signals start out free of this setup.
    storage_->ConversationAdded.Connect(
        this, [this](const ConversationResource& c) { added_.push_back(c.id); });
    storage_->ConversationChanged.Connect(
        this, [this](const ConversationResource& c) { changed_.push_back(c); });
    storage_->ConversationRemoved.Connect(
        this, [this](const std::string& id) { removed_.push_back(id); });
    storage_->MessageAdded.Connect(this, [this](const std::string& id, const MessageResource& m) {
      messages_added_.push_back({id, m});
    });
    // Keeps the id and the length of the list only; the messages themselves can be read from the
    // storage.
    storage_->MessagesChanged.Connect(
        this, [this](const std::string& id, const std::vector<MessageResource>& list) {
          lists_changed_.push_back({id, list.size()});
        });
    storage_->ConversationListCreated.Connect(
        this, [this](const std::vector<ConversationResource>&) { ++lists_created_; });
    storage_->ConversationListChanged.Connect(
        this, [this](const std::vector<ConversationResource>&) { ++lists_updated_; });
    storage_->ActiveConversationSet.Connect(
        this, [this](const std::string& id) { active_.push_back(id); });
    // Clearing goes into the same vector as setting, marked "-", so the order of the two can be
    // checked: `2` followed by `-` means set, then cleared.
    storage_->ActiveConversationCleared.Connect(this, [this] { active_.push_back("-"); });
    storage_->FriendChanged.Connect(this, [this](const Orvo::Client::Api::FriendResource& f) {
      friends_changed_.push_back(f);
    });
    conversations_.model().NotifyChanged.Connect(
        this, [this](const std::string& timestamp) { notified_.push_back(timestamp); });
  }

  // The name follows from the id: 2 becomes `p2`. Also usable within a test, where the signals are
  // already connected.
  void AddFriend(uint64_t id) {
    FriendEntry entry;
    entry.resource.id = id;
    entry.resource.name = "p" + std::to_string(id);
    entry.resource.availability = "chat";
    storage_->PutFriend(entry);
  }
  // A stored conversation of any type, as if a room had been entered.
  void StoreGroup(const std::string& id, const std::string& type, int32_t room_status = 2) {
    // Goes straight into the storage, so no stanza is sent. The address is built from the id and
    // the default room domain of the type.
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
    // A missing entry is recorded as a failure, and an empty one is returned so that the test can
    // go on without reading an empty optional.
    EXPECT_TRUE(entry.has_value()) << id;
    return entry ? *entry : ConversationEntry{};
  }
  // A one-to-one conversation is identified by the friend's id as text: friend 2 gives id `2` and
  // type `chat`.
  static ConversationResource OneToOne(uint64_t friend_id) {
    ConversationResource body;
    body.id = std::to_string(friend_id);
    body.type = "chat";
    return body;
  }
  ChatResult<ConversationResource> Create(uint64_t friend_id) {
    return conversations_.Create(OneToOne(friend_id));
  }
  // The stanza id of the `index`th stanza sent, empty when it has none of ours.
  std::string SentMessageId(size_t index = 0) {
    std::smatch match;
    // The bound is checked before the stanza is read. Only an id of `m_` and 16 lower-case
    // hexadecimal digits counts, and only in double quotes.
    if (index >= sender_.sent.size() ||
        !std::regex_search(sender_.sent[index], match, std::regex("id=\"(m_[0-9a-f]{16})\""))) {
      return "";
    }
    // The group leaves out the attribute name and the quotes, so the result can be compared with a
    // stored message id.
    return match[1];
  }
  // Messages enter here, answers to an `iq` through `Answer`, and room stanzas through `Room`. The
  // result is the manager's own return value.
  bool Deliver(const std::string& stanza) { return conversations_.HandleMessage(*Parse(stanza)); }
  // A one-to-one message from `from` with its server stamp.
  bool DeliverChat(const std::string& from, const std::string& stamp, const std::string& body,
                   const std::string& id = "") {
    // An empty id leaves the attribute out altogether instead of sending `id=''`. `body` is
    // inserted as it is, so markup characters have to be escaped by the caller.
    std::string id_attribute = id.empty() ? "" : " id='" + id + "'";
    return Deliver("<message xmlns='jabber:client' type='chat' from='" + from + "' to='" + kOwn +
                   "/QS' stamp='" + stamp + "'" + id_attribute + "><body>" + body +
                   "</body></message>");
  }
  void Answer(const std::string& stanza) { conversations_.OnIqResponse(*Parse(stanza)); }
  bool Room(const std::string& stanza) { return conversations_.HandleRoomStanza(*Parse(stanza)); }
  std::string LastSent() { return sender_.sent.empty() ? "" : sender_.sent.back(); }
  // Ids in the order in which the storage returns the messages, so a comparison checks the sorting
  // too.
  std::vector<std::string> MessageIds(const std::string& id) {
    std::vector<std::string> ids;
    for (const auto& m : storage_->Messages(id)) ids.push_back(m.id);
    return ids;
  }

  // Rooms. The room's answer `answer` arrives while a request waits for it.
  void AnswerWhileWaiting(const std::string& answer) {
    services_.reply = "";
    // Only arms the hook: nothing is delivered until the next wait, so this has to be called
    // before the request.
    services_.on_await = [this, answer] {
      // Clearing the hook ends this closure: what it holds is copied first.
      ConversationsTest* self = this;
      std::string reply = answer;
      // Cleared before the delivery, so the answer is given once, even if handling it leads to
      // another wait.
      self->services_.on_await = nullptr;
      // An empty answer delivers nothing, as when the room stays silent.
      if (!reply.empty()) self->Room(reply);
    };
  }
  static ConversationResource RoomBody(const std::string& id, const std::string& type,
                                       const std::string& password = "") {
    ConversationResource body;
    body.id = id;
    body.type = type;
    // The angle brackets are deliberate input: in a stanza this name is valid only when it is
    // escaped.
    body.name = "Raid <night>";
    body.password = password;
    return body;
  }
  // Creates `id` as a group of `type`; the room answers with `answer` while the request waits.
  ChatResult<ConversationResource> CreateRoom(const std::string& id, const std::string& type,
                                              const std::string& answer,
                                              const std::string& password = "") {
    // Comes first because the wait happens inside `Create`.
    AnswerWhileWaiting(answer);
    return conversations_.Create(RoomBody(id, type, password));
  }

  binding::BindingRegistry registry_;
  // The order of these members matters: they are initialised from top to bottom, and `services_`
  // and `conversations_` are built from the ones above them.
  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  RecordingSender sender_;
  ConversationServices services_{sender_};
  Conversations conversations_{sender_, storage_, services_};
  std::vector<std::string> added_, removed_, active_, notified_;
  std::vector<ConversationResource> changed_;
  std::vector<std::pair<std::string, MessageResource>> messages_added_;
  std::vector<std::pair<std::string, size_t>> lists_changed_;
  std::vector<Orvo::Client::Api::FriendResource> friends_changed_;
  int lists_created_ = 0;
  int lists_updated_ = 0;
};

// A room's answer to the player (sum1, nickname "me") or to an occupant.
inline std::string RoomPresence(const std::string& room, const std::string& nick, uint64_t real,
                                const std::string& extra = "", const std::string& type = "") {
  std::string type_attribute = type.empty() ? "" : " type='" + type + "'";
  return "<presence xmlns='jabber:client' from='" + room + "/" + nick + "' to='" + kOwn + "/QS'" +
         type_attribute + "><x xmlns='http://jabber.org/protocol/muc#user'><item jid='sum" +
         std::to_string(real) + "@arx.test/QS' affiliation='member' role='participant'/>" + extra +
         "</x></presence>";
}

// A carbon: a copy of a message of the player's other client, forwarded by `outer_from`.
inline std::string Carbon(const std::string& outer_from, const std::string& direction,
                          const std::string& inner_from, const std::string& inner_to,
                          const std::string& inner_ns = "urn:xmpp:forward:0") {
  // `direction` becomes the name of the wrapping element, `sent` or `received` in the carbons
  // standard. The outer and inner senders are separate, so a test can vary who forwards a copy
  // independently of who wrote it. `inner_ns` changes only the namespace of the inner message; by
  // default it is the same as that of the `forwarded` element around it.
  return "<message xmlns='jabber:client' type='chat' from='" + outer_from + "' to='" + kOwn +
         "/QS'><" + direction +
         " xmlns='urn:xmpp:carbons:2'><forwarded "
         "xmlns='urn:xmpp:forward:0'><message xmlns='" +
         inner_ns + "' type='chat' id='c1' stamp='2024-05-01 10:00:00' from='" + inner_from +
         "' to='" + inner_to + "'><body>copy</body></message></forwarded></" + direction +
         "></message>";
}

}  // namespace arx::chat::testing
