#include "chat/domain/roster.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "binding/native_conversion.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversation_model.h"

#include "chat/domain/friend_address.h"
#include "devhost/native_value_json.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "memory_settings.h"
#include "scripted_services.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::FriendRequestDirection;
using Orvo::Client::Api::FriendRequestResource;
using Orvo::Client::Api::FriendResource;
using Orvo::Client::Api::GroupResource;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Parse;
using testing::RecordingSender;
using testing::ScriptedServices;

// The player is sum1, and a presence from that address is the player's own and is never queued, so
// the friends in these tests have ids from 2 up.
constexpr char kOwn[] = "sum1@arx.test";

std::string Item(uint64_t id, const std::string& subscription, const std::string& extra = "",
                 const std::string& children = "") {
  return "<item jid='sum" + std::to_string(id) + "@arx.test' name='p" + std::to_string(id) +
         "' subscription='" + subscription + "' " + extra + ">" + children + "</item>";
}

// The caller supplies type and id, because the same body serves as the answer to a request (type
// result, the request's id) and as a push (type set).
std::string RosterStanza(const std::string& items, const std::string& attributes) {
  return "<iq xmlns='jabber:client' " + attributes + "><query xmlns='jabber:iq:orvolabs:roster'>" +
         items + "</query></iq>";
}

// With no extra text the stanza has no type attribute, which is the form that makes a resource
// available. Tests reach this function by its full namespace, since the fixture's member of the
// same name hides it.
std::string Presence(uint64_t id, const std::string& resource, const std::string& extra = "",
                     const std::string& children = "") {
  return "<presence xmlns='jabber:client' from='sum" + std::to_string(id) + "@arx.test/" +
         resource + "' " + extra + ">" + children + "</presence>";
}

// Deriving from SignalReceiver lets the fixture itself be the receiver named in each Connect call;
// its handlers only record, and the tests compare the records afterwards.
class RosterTest : public ::testing::Test, public net::SignalReceiver {
 protected:
  RosterTest() {
    // The members have their initializers run before this body, so the storage exists here
    // although it is declared further down. The identity must be in place before a roster is
    // requested or a push judged, as both depend on the player's own address.
    storage_->SetIdentity(xmpp::Jid(std::string(kOwn) + "/QS"), 1, "me");
    storage_->FriendAdded.Connect(this, [this](const FriendResource& f) { added_.push_back(f); });
    storage_->FriendChanged.Connect(this,
                                    [this](const FriendResource& f) { changed_.push_back(f); });
    storage_->FriendRemoved.Connect(this, [this](uint64_t id) { removed_.push_back(id); });
    // Each published list is kept as a whole, so a test can count the publications and also
    // inspect a particular one, such as the second list in the suppression test.
    storage_->FriendListCreated.Connect(
        this, [this](const std::vector<FriendResource>& list) { lists_.push_back(list); });
    storage_->FriendRequestListCreated.Connect(
        this, [this](const std::vector<FriendRequestResource>& list) { request_lists_ += 1; });
    storage_->FriendRequestRemoved.Connect(
        this, [this](uint64_t id) { requests_removed_.push_back(id); });
  }

  // The answer to the session's first roster request.
  void LoadRoster(const std::string& items) {
    // The request has to go first: the answer below borrows its id from the stanza that this call
    // records.
    roster_.RequestRoster();
    // A fatal assertion in a helper leaves only the helper, so the calling test would still run on
    // and fail at its own checks.
    ASSERT_FALSE(sender_.sent.empty());
    roster_.OnIqResponse(nullptr,
                         *Parse(RosterStanza(items, "type='result' id='" + sender_.last_id + "'")));
  }
  void Push(const std::string& items, const std::string& from = kOwn) {
    std::string attributes = "type='set' id='push'";
    // An empty sender leaves the attribute out altogether instead of writing an empty one, which
    // gives the case of a push with no from.
    if (!from.empty()) attributes += " from='" + from + "'";
    // True is expected even for a foreign sender: the result says the stanza was taken as a roster
    // push, not that its items were merged.
    EXPECT_TRUE(roster_.HandleRosterPush(*Parse(RosterStanza(items, attributes))));
  }
  void Presence(const std::string& stanza) { roster_.HandlePresence(*Parse(stanza)); }
  FriendResource Friend(uint64_t id) {
    std::optional<FriendEntry> entry = storage_->FindFriend(id);
    // A missing friend fails the test with the id shown, and the empty resource returned below
    // avoids reading an empty optional.
    EXPECT_TRUE(entry.has_value()) << id;
    return entry ? entry->resource : FriendResource{};
  }

  // Declaration order matters from here to the Roster: members are built in this order, and the
  // services take the sender while the Roster takes the sender, the storage and the services.
  std::shared_ptr<ChatStorage> storage_ = std::make_shared<ChatStorage>();
  RecordingSender sender_;
  ScriptedServices services_{sender_};
  Roster roster_{sender_, storage_, services_, *services_.settings};
  std::vector<FriendResource> added_, changed_;
  std::vector<uint64_t> removed_, requests_removed_;
  std::vector<std::vector<FriendResource>> lists_;
  int request_lists_ = 0;
};

// The interface form's JSON text, as the host answers with it.
std::string JsonOf(const NativeValue& value) {
  std::string text, error;
  EXPECT_TRUE(devhost::WriteNativeJson(value, &text, &error)) << error;
  return text;
}

// The friends answers are written straight from the table: byte for byte what the lists of
// copies answer, filtered or not.
TEST_F(RosterTest, FriendsAnswersWrittenFromTheTableAreTheListsAnswers) {
  binding::BindingRegistry registry;
  RegisterChatApiTypes(registry);
  struct Friend {
    uint64_t id;
    const char* status;
    const char* game_status;  // the game data's "statusMsg"; null: none
    uint32_t group;
  } friends[] = {
      {2, "", nullptr, 0},       {3, "darn it", "darn it", 1},  // the game data repeats the status
      {4, "fine", "oh darn", 1},                                // and says something else
      {5, "darn", nullptr, 2},   {6, "darndarn \"quoted\"", "", 0},
  };
  for (const Friend& f : friends) {
    FriendEntry entry;
    entry.resource.id = f.id;
    entry.resource.name = "p" + std::to_string(f.id);
    entry.resource.availability = f.id % 2 ? "chat" : "offline";
    entry.resource.statusMessage = f.status;
    entry.resource.note = f.id == 4 ? "met in ranked" : "";
    entry.resource.groupId = entry.resource.displayGroupId = f.group;
    if (f.id == 2) entry.resource.lastSeenOnlineTimestamp = "2026-05-01T10:00:00.000Z";
    if (f.game_status) entry.resource.arx = {{"statusMsg", f.game_status}, {"level", "30"}};
    storage_->PutFriend(entry);
  }
  storage_->PutGroup(GroupResource{1, "Duo Partners", false, 1, false});
  for (const testing::NamedSanitizer& sanitizer : testing::kSanitizers) {
    SCOPED_TRACE(sanitizer.name);
    services_.sanitize = sanitizer.sanitize;
    ChatResult<std::vector<FriendResource>> copies = roster_.Friends();
    ASSERT_TRUE(copies.ok());
    binding::OwnedNativeValue expected, written;
    ASSERT_TRUE(binding::MakeNativeValue(copies.value(), &registry, expected.get()).ok());
    Roster::FriendListWriter list(&registry);
    ASSERT_TRUE(roster_.WriteFriends(list).ok());
    ASSERT_TRUE(list.Finish(written.get()).ok());
    EXPECT_EQ(JsonOf(written.value()), JsonOf(expected.value()));
    EXPECT_EQ(JsonOf(written.value()).find("darn") == std::string::npos,
              sanitizer.sanitize == &testing::MaskDarn);

    ChatResult<std::vector<FriendResource>> group_copies = roster_.GroupFriends(1);
    ASSERT_TRUE(group_copies.ok());
    binding::OwnedNativeValue group_expected, group_written;
    ASSERT_TRUE(
        binding::MakeNativeValue(group_copies.value(), &registry, group_expected.get()).ok());
    Roster::FriendListWriter group(&registry);
    ASSERT_TRUE(roster_.WriteGroupFriends(1, group).ok());
    ASSERT_TRUE(group.Finish(group_written.get()).ok());
    EXPECT_EQ(JsonOf(group_written.value()), JsonOf(group_expected.value()));
  }
  Roster::FriendListWriter unknown_group(&registry);
  EXPECT_TRUE(roster_.WriteGroupFriends(77, unknown_group).Is(ChatError::kNotFound));
  services_.connected = false;
  Roster::FriendListWriter offline(&registry);
  EXPECT_TRUE(roster_.WriteFriends(offline).Is(ChatError::kNotConnected));
}

TEST_F(RosterTest, RequestAndFirstResultBuildTheTablesAtOnce) {
  LoadRoster(Item(2, "both", "", "<group priority='3'>raid</group><note>hi</note>") +
             Item(3, "both") + Item(4, "pending_in") + Item(5, "pending_out") + Item(6, "none"));
  EXPECT_EQ(sender_.sent.front(),
            "<iq type=\"get\" id=\"rst_req_0\" to=\"sum1@arx.test\" xmlns=\"jabber:client\">"
            "<query xmlns=\"jabber:iq:orvolabs:roster\"/></iq>");
  // Of the five items only 2 and 3 are friends. Items 4 and 5 go to the request table and item 6,
  // with subscription none, to neither, so one list with two entries is published.
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_EQ(lists_[0].size(), 2u);
  // The first load announces its friends through the list alone; a FriendAdded for each of them as
  // well would report every friend twice.
  EXPECT_TRUE(added_.empty());
  FriendResource two = Friend(2);
  EXPECT_EQ(two.note, "hi");
  EXPECT_EQ(two.availability, "offline");
  std::optional<GroupResource> raid = storage_->FindGroup("raid");
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->priority, 3);
  EXPECT_EQ(two.groupId, raid->id);
  // An item without a group lands in the default group, whose id is 0.
  EXPECT_EQ(Friend(3).groupId, 0u);
  EXPECT_EQ(storage_->FindGroup("**Default")->id, 0u);
  EXPECT_EQ(request_lists_, 1);
  EXPECT_EQ(storage_->FindFriendRequest(4)->direction, FriendRequestDirection::in);
  EXPECT_EQ(storage_->FindFriendRequest(5)->direction, FriendRequestDirection::out);
  EXPECT_FALSE(storage_->FindFriendRequest(6));
  EXPECT_TRUE(roster_.IsSessionReady());

  // Later changes go item by item.
  Push(Item(7, "both"));
  // Once the first list is out, a new friend raises FriendAdded and the number of lists stays at
  // one.
  ASSERT_EQ(added_.size(), 1u);
  EXPECT_EQ(added_[0].id, 7u);
  EXPECT_EQ(lists_.size(), 1u);
}

// A receiver of the merge's signals may take a lock that another thread holds while that
// thread reads the store: the signals go out once the merge has released the store, so the
// reader finishes and lets go. Were they raised inside the merge, the receiver would wait
// for the reader and the reader for the merge (bounded here by try_lock_for).
TEST_F(RosterTest, MergeSignalsGoOutAfterTheStoreIsReleased) {
  // The "other lock" is a flag under a condition variable, so that the bounded wait is one
  // every sanitizer follows.
  std::mutex mutex;
  std::condition_variable changed;
  bool other_held = true;
  std::promise<void> receiving;
  std::thread reader([&] {
    // The reader starts only when the receiver is already running. Without this wait it could read
    // the store before the merge began, and the test would pass without having tested anything.
    receiving.get_future().wait();
    EXPECT_TRUE(storage_->FindFriend(2).has_value());
    std::lock_guard<std::mutex> lock(mutex);
    other_held = false;
    changed.notify_all();
  });
  struct Receiver : net::SignalReceiver {
  } receiver;
  bool took_other = false;
  storage_->FriendListCreated.Connect(&receiver, [&](const std::vector<FriendResource>&) {
    // A promise can be set only once, so this handler also relies on the list being published a
    // single time.
    receiving.set_value();
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting gives up the mutex, so the reader can take it and clear the flag. The predicate
    // covers a notification sent before the wait began, and after five seconds with the reader
    // still stuck the call returns false.
    took_other = changed.wait_for(lock, std::chrono::seconds(5), [&] { return !other_held; });
  });
  LoadRoster(Item(2, "both") + Item(3, "both"));
  // The thread uses locals of this test by reference and a joinable thread must not be destroyed,
  // so it is joined before the result is examined.
  reader.join();
  EXPECT_TRUE(took_other) << "a receiver ran while the merge held the store";
}

TEST_F(RosterTest, FirstResultWithoutFriendsPublishesNoList) {
  LoadRoster(Item(4, "pending_in"));
  // A roster holding only a request still makes the session ready, but an empty friend list is not
  // announced.
  EXPECT_TRUE(lists_.empty());
  EXPECT_TRUE(roster_.IsSessionReady());
  // The queue is closed: a later presence of a new friend is not held back.
  Push(Item(2, "both"));
  Presence(::arx::chat::Presence(2, "QS"));
  // A presence without a show element reads as "chat".
  EXPECT_EQ(Friend(2).availability, "chat");
  EXPECT_EQ(storage_->queued_presence_count(), 0u);
}

TEST_F(RosterTest, PushesAreMergedOnlyFromThePlayersOwnAccount) {
  LoadRoster(Item(2, "both"));
  // The two merged cases are a push without a sender and one from the bare own address. The own
  // address with a resource, another player and the bare domain are all turned away.
  struct Case {
    const char* from;
    bool merged;
  } cases[] = {
      {"", true},          {kOwn, true}, {"sum1@arx.test/QS", false}, {"sum9@arx.test", false},
      {"arx.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // Emptying the friends first makes each case independent: friend 2 can be there afterwards
    // only if this very push was merged.
    storage_->ReplaceFriends({});
    Push(Item(2, "both"), c.from);
    EXPECT_EQ(storage_->FindFriend(2).has_value(), c.merged);
  }
}

TEST_F(RosterTest, ErrorAfterAnItemIsRecordedAndTheItemStillMerged) {
  testing::LogCapture log;
  // The error's text is its text child in the stanzas namespace; the element's own text and a
  // text child of another namespace are not.
  LoadRoster(Item(2, "both") +
             "<error code='99999999999'><conflict/>own<text>other</text></error>" +
             Item(3, "both") +
             "<error code='409'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
             "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>taken</text></error>");
  std::vector<Orvo::Client::Api::ErrorResource> errors = storage_->Errors();
  ASSERT_EQ(errors.size(), 2u);
  // An error is attributed to the item before it, by that item's name: the first follows sum2, so
  // it is recorded as from p2.
  EXPECT_EQ(errors[0].from, "p2");
  // The code 99999999999 does not fit in 32 bits and is recorded as 0, not cut down to some other
  // number.
  EXPECT_EQ(errors[0].code, 0u);
  EXPECT_EQ(errors[0].text, "");
  EXPECT_EQ(errors[1].code, 409u);
  EXPECT_EQ(errors[1].message, "conflict");
  EXPECT_EQ(errors[1].text, "taken");
  EXPECT_TRUE(
      log.Contains(runtime::kLogWarn, "stanza error! code: 409, message: conflict, text: taken"));
  // Friend 3 stands between the two errors and is still merged, so an error does not end the
  // reading of the roster.
  EXPECT_EQ(storage_->Friends().size(), 2u);
}

TEST_F(RosterTest, ItemsThatNameNoPlayerAreSkipped) {
  LoadRoster(Item(2, "both") +
             "<item jid='sum0@arx.test' subscription='both'/>"
             "<item jid='summer@arx.test' subscription='both'/>"
             "<item jid='sum5@arx.test/QS' subscription='both'/>"
             "<item jid='sum6@group.arx.test' subscription='both'/>"
             "<item jid='sum3@arx.test'/>");
  EXPECT_EQ(storage_->Friends().size(), 1u);
  EXPECT_FALSE(storage_->FindFriend(0));
}

TEST_F(RosterTest, RemovePushEndsFriendshipOrRequest) {
  LoadRoster(Item(2, "both") + Item(4, "pending_in"));
  // The same "remove" value ends a request or a friendship, depending on which table holds the id,
  // and each raises its own signal.
  Push(Item(4, "remove"));
  EXPECT_EQ(requests_removed_, std::vector<uint64_t>{4});
  Push(Item(2, "remove"));
  EXPECT_EQ(removed_, std::vector<uint64_t>{2});
  // A request that becomes a friendship leaves the request table.
  Push(Item(5, "pending_out"));
  Push(Item(5, "both"));
  EXPECT_FALSE(storage_->FindFriendRequest(5));
  EXPECT_TRUE(storage_->FindFriend(5));
}

// A standard server refuses the service's own roster request; its standard roster then
// stands in for the session, friends being the contacts subscribed both ways.
class StandardRosterTest : public RosterTest {
 protected:
  static std::string StandardItem(uint64_t id, const std::string& attributes,
                                  const std::string& children = "") {
    return "<item jid='sum" + std::to_string(id) + "@arx.test' " + attributes + ">" + children +
           "</item>";
  }
  static std::string StandardStanza(const std::string& items, const std::string& attributes) {
    return "<iq xmlns='jabber:client' " + attributes + "><query xmlns='jabber:iq:roster'>" + items +
           "</query></iq>";
  }
  // The login's request answered with an error; true when the standard request followed.
  bool RefuseOwnRoster() {
    roster_.RequestRoster();
    roster_.OnIqResponse(
        nullptr,
        *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id + "' from='" + kOwn +
               "'><query xmlns='jabber:iq:orvolabs:roster'/>"
               "<error type='cancel'><service-unavailable "
               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    // The player's presence goes again in the standard form, then the standard request.
    return sender_.sent.size() == 3 && sender_.sent[1].starts_with("<presence") &&
           sender_.sent[2] == "<iq type=\"get\" id=\"" + sender_.last_id +
                                  "\" xmlns=\"jabber:client\">"
                                  "<query xmlns=\"jabber:iq:roster\"/></iq>";
  }
  // A session on a standard server whose roster holds `items`.
  void LoadStandardRoster(const std::string& items) {
    ASSERT_TRUE(RefuseOwnRoster());
    roster_.OnIqResponse(
        nullptr, *Parse(StandardStanza(items, "type='result' id='" + sender_.last_id + "'")));
    ASSERT_TRUE(storage_->standard_server());
  }
  // A push from `from` (none when empty); the answer it got.
  std::string StandardPush(const std::string& items, const std::string& from = kOwn) {
    std::string attributes = "type='set' id='push'";
    if (!from.empty()) attributes += " from='" + from + "'";
    size_t before = sender_.sent.size();
    EXPECT_TRUE(roster_.HandleRosterPush(*Parse(StandardStanza(items, attributes))));
    return sender_.sent.size() == before + 1 ? sender_.sent.back() : "";
  }
};

TEST_F(StandardRosterTest, RefusedOwnRosterIsReadFromTheStandardOne) {
  testing::LogCapture log;
  ASSERT_TRUE(RefuseOwnRoster()) << sender_.sent.back();
  EXPECT_FALSE(roster_.IsSessionReady());
  roster_.OnIqResponse(
      nullptr, *Parse(StandardStanza(
                   StandardItem(2, "subscription='both' name='two'", "<group>raid</group>") +
                       StandardItem(3, "subscription='both'") +
                       StandardItem(4, "subscription='none' ask='subscribe'") +
                       StandardItem(5, "subscription='to'") +
                       StandardItem(6, "subscription='from'") + StandardItem(7, ""),
                   "type='result' id='" + sender_.last_id + "'")));
  EXPECT_TRUE(roster_.IsSessionReady());
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_EQ(lists_[0].size(), 2u);
  EXPECT_TRUE(log.Contains(runtime::kLogAlways, "friend(s) recognized for your roster"));
  EXPECT_EQ(Friend(2).name, "two");
  EXPECT_EQ(Friend(2).groupId, storage_->FindGroup("raid")->id);
  // Without a name the account's stands in.
  EXPECT_EQ(Friend(3).name, "sum3");
  // What waits for the contact is a request the player sent; a contact subscribed only to the
  // player, or not at all, is neither friend nor request.
  EXPECT_EQ(request_lists_, 1);
  ASSERT_EQ(storage_->FriendRequests().size(), 2u);
  EXPECT_EQ(storage_->FindFriendRequest(4)->direction, FriendRequestDirection::out);
  EXPECT_EQ(storage_->FindFriendRequest(5)->direction, FriendRequestDirection::out);
  EXPECT_EQ(storage_->FindFriendRequest(5)->name, "sum5");

  // Pushes from the server are answered and merged.
  EXPECT_EQ(StandardPush(StandardItem(8, "subscription='both'")),
            "<iq id=\"push\" to=\"sum1@arx.test\" type=\"result\" xmlns=\"jabber:client\"/>");
  EXPECT_EQ(StandardPush(StandardItem(9, "subscription='both'"), ""),
            "<iq id=\"push\" type=\"result\" xmlns=\"jabber:client\"/>");
  ASSERT_EQ(added_.size(), 2u);
  EXPECT_EQ(added_[1].id, 9u);
  // A friend no longer subscribed both ways is no friend, nor is a removed one.
  StandardPush(StandardItem(2, "subscription='to' ask='subscribe'"));
  StandardPush(StandardItem(3, "subscription='remove'"));
  EXPECT_EQ(removed_, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(storage_->FindFriendRequest(2)->direction, FriendRequestDirection::out);

  // A push from anyone but the account itself is refused and changes nothing.
  for (const char* from : {"sum9@arx.test", "sum1@arx.test/QS", "arx.test"}) {
    SCOPED_TRACE(from);
    std::string answer = StandardPush(StandardItem(10, "subscription='both'"), from);
    EXPECT_THAT(answer, HasSubstr("type=\"error\""));
    EXPECT_THAT(answer, HasSubstr(std::string("to=\"") + from + "\""));
    EXPECT_THAT(answer, HasSubstr("<service-unavailable"));
    EXPECT_FALSE(storage_->FindFriend(10));
  }
  StandardPush(StandardItem(8, "subscription='remove'"), "sum9@arx.test");
  EXPECT_TRUE(storage_->FindFriend(8));

  // The next session that gets the service's own roster leaves standard pushes alone.
  roster_.OnSessionClosed();
  LoadRoster(Item(2, "both"));
  EXPECT_FALSE(roster_.HandleRosterPush(
      *Parse(StandardStanza(StandardItem(11, "subscription='both'"), "type='set' id='push'"))));
  EXPECT_FALSE(storage_->FindFriend(11));
}

// On a standard server a friend request is a subscription (RFC 6121): a contact's
// "subscribe" is a request received, unless the player asked the contact first or they are
// friends, when it is granted at once. Requests that come before the roster wait for it.
TEST_F(StandardRosterTest, SubscriptionRequestsAreFriendRequests) {
  auto subscription = [](const std::string& from, const char* type, const std::string& extra = "") {
    return "<presence xmlns='jabber:client' from='" + from + "' type='" + type + "'>" + extra +
           "</presence>";
  };
  ASSERT_TRUE(RefuseOwnRoster());
  std::string roster_id = sender_.last_id;
  // Before the roster: held, so that the contact the player asked is known when they count.
  Presence(subscription("sum4@arx.test", "subscribe"));
  Presence(subscription("sum6@arx.test", "subscribe"));
  EXPECT_TRUE(storage_->FriendRequests().empty());
  size_t before = sender_.sent.size();
  roster_.OnIqResponse(
      nullptr, *Parse(StandardStanza(StandardItem(2, "subscription='both'") +
                                         StandardItem(6, "subscription='none' ask='subscribe'"),
                                     "type='result' id='" + roster_id + "'")));
  ASSERT_EQ(sender_.sent.size(), before + 1);
  EXPECT_EQ(sender_.sent.back(),
            "<presence to=\"sum6@arx.test\" type=\"subscribed\" xmlns=\"jabber:client\"/>");
  ASSERT_TRUE(storage_->FindFriendRequest(4));
  EXPECT_EQ(storage_->FindFriendRequest(4)->direction, FriendRequestDirection::in);
  EXPECT_EQ(storage_->FindFriendRequest(4)->name, "sum4");

  std::vector<FriendRequestResource> added;
  storage_->FriendRequestAdded.Connect(
      this, [&](const FriendRequestResource& request) { added.push_back(request); });
  // After it: a request with a nickname (from a full address, as some servers leave it) is
  // announced under that name; a friend who asks is granted.
  Presence(subscription("sum7@arx.test/phone", "subscribe",
                        "<nick xmlns='http://jabber.org/protocol/nick'>Seven</nick>"));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].id, 7u);
  EXPECT_EQ(added[0].name, "Seven");
  EXPECT_EQ(added[0].direction, FriendRequestDirection::in);
  before = sender_.sent.size();
  Presence(subscription("sum2@arx.test", "subscribe"));
  ASSERT_EQ(sender_.sent.size(), before + 1);
  EXPECT_THAT(sender_.sent.back(), HasSubstr("to=\"sum2@arx.test\" type=\"subscribed\""));
  // The player's own account never asks, and a request names a player or nobody.
  Presence(subscription("sum1@arx.test", "subscribe"));
  Presence(subscription("arx.test", "subscribe"));
  EXPECT_EQ(added.size(), 1u);

  // The contact in the roster without a subscription keeps its request; a withdrawn one goes.
  StandardPush(StandardItem(4, "subscription='none'"));
  EXPECT_TRUE(storage_->FindFriendRequest(4));
  Presence(subscription("sum7@arx.test", "unsubscribe"));
  EXPECT_FALSE(storage_->FindFriendRequest(7));
  EXPECT_EQ(requests_removed_, (std::vector<uint64_t>{7}));

  // On the service's own roster, standard subscription traffic is not the friend requests.
  roster_.OnSessionClosed();
  LoadRoster(Item(2, "both"));
  Presence(subscription("sum9@arx.test", "subscribe"));
  EXPECT_FALSE(storage_->FindFriendRequest(9));
}

// What waits for the roster is bounded: past the bound the oldest requests go.
TEST_F(StandardRosterTest, RequestsHeldForTheRosterAreBounded) {
  ASSERT_TRUE(RefuseOwnRoster());
  std::string roster_id = sender_.last_id;
  for (uint64_t id = 100; id <= 100 + Roster::kMaxHeldSubscriptions; ++id) {
    Presence("<presence xmlns='jabber:client' from='sum" + std::to_string(id) +
             "@arx.test' type='subscribe'/>");
  }
  roster_.OnIqResponse(nullptr, *Parse(StandardStanza("", "type='result' id='" + roster_id + "'")));
  EXPECT_EQ(storage_->FriendRequests().size(), Roster::kMaxHeldSubscriptions);
  EXPECT_FALSE(storage_->FindFriendRequest(100));
  EXPECT_TRUE(storage_->FindFriendRequest(100 + Roster::kMaxHeldSubscriptions));
}

// The player's own requests, answers and removals go as standard subscriptions and roster
// changes.
TEST_F(StandardRosterTest, FriendRequestsGoOutAsSubscriptions) {
  ASSERT_TRUE(RefuseOwnRoster());
  roster_.OnIqResponse(
      nullptr, *Parse(StandardStanza(StandardItem(2, "subscription='both'") +
                                         StandardItem(6, "subscription='none' ask='subscribe'"),
                                     "type='result' id='" + sender_.last_id + "'")));
  roster_.HandlePresence(
      *Parse("<presence xmlns='jabber:client' from='sum4@arx.test' type='subscribe'>"
             "<nick xmlns='http://jabber.org/protocol/nick'>Four</nick></presence>"));
  roster_.HandlePresence(
      *Parse("<presence xmlns='jabber:client' from='sum7@arx.test' type='subscribe'/>"));
  auto sent_since = [&](size_t from) {
    return std::vector<std::string>(sender_.sent.begin() + static_cast<std::ptrdiff_t>(from),
                                    sender_.sent.end());
  };

  // By name: the account of the player's domain, or a whole address, put on the roster and
  // asked.
  for (const char* name : {"sum5", "Sum5@arx.test"}) {
    SCOPED_TRACE(name);
    size_t before = sender_.sent.size();
    ASSERT_TRUE(roster_.SendFriendRequest({0, name, {}}).ok());
    EXPECT_THAT(sent_since(before),
                ::testing::ElementsAre(
                    HasSubstr("<query xmlns=\"jabber:iq:roster\"><item jid=\"sum5@arx.test\"/>"),
                    "<presence to=\"sum5@arx.test\" type=\"subscribe\" xmlns=\"jabber:client\"/>"));
  }
  size_t before = sender_.sent.size();
  for (const char* name : {"Some One", "someone", "sum5@arx.test/res", "sum5@"}) {
    SCOPED_TRACE(name);
    ChatResult<> refused = roster_.SendFriendRequest({0, name, {}});
    ASSERT_TRUE(refused.Is(ChatError::kInvalid));
    EXPECT_EQ(refused.failure().text, "requested name gives no player's address");
  }
  EXPECT_EQ(sender_.sent.size(), before);

  // Accepting grants the request and asks back, so that both are subscribed.
  ASSERT_TRUE(roster_.AcceptFriendRequest(4).ok());
  EXPECT_THAT(sent_since(before),
              ::testing::ElementsAre(
                  HasSubstr("<item jid=\"sum4@arx.test\" name=\"Four\"/>"),
                  "<presence to=\"sum4@arx.test\" type=\"subscribed\" xmlns=\"jabber:client\"/>",
                  "<presence to=\"sum4@arx.test\" type=\"subscribe\" xmlns=\"jabber:client\"/>"));
  EXPECT_FALSE(storage_->FindFriendRequest(4));

  // Declining a request received refuses it; it is gone at once, for no push follows.
  before = sender_.sent.size();
  ASSERT_TRUE(roster_.RemoveFriendRequest(7).ok());
  EXPECT_THAT(sent_since(before), ::testing::ElementsAre("<presence to=\"sum7@arx.test\" "
                                                         "type=\"unsubscribed\" "
                                                         "xmlns=\"jabber:client\"/>"));
  EXPECT_FALSE(storage_->FindFriendRequest(7));

  // Withdrawing a request sent, and ending a friendship, remove the contact from the roster.
  for (uint64_t id : {6u, 2u}) {
    before = sender_.sent.size();
    ASSERT_TRUE(id == 6 ? roster_.RemoveFriendRequest(id).ok() : roster_.RemoveFriend(id).ok());
    ASSERT_EQ(sender_.sent.size(), before + 1);
    EXPECT_THAT(sender_.sent.back(),
                HasSubstr("<query xmlns=\"jabber:iq:roster\"><item jid=\"sum" + std::to_string(id) +
                          "@arx.test\" subscription=\"remove\"/></query>"));
  }

  // A refused roster change is the request's answer, and no subscription goes.
  services_.reply =
      "<iq xmlns='jabber:client' type='error' id='$ID'><error type='cancel'>"
      "<not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
  before = sender_.sent.size();
  EXPECT_TRUE(roster_.SendFriendRequest({0, "sum8", {}}).Is(ChatError::kService));
  EXPECT_EQ(sender_.sent.size(), before + 1);
}

TEST_F(StandardRosterTest, OwnRosterAnsweredOrOtherRequestsRefusedAskNoStandardRoster) {
  LoadRoster(Item(2, "both"));
  ASSERT_EQ(sender_.sent.size(), 1u);
  // A later roster write refused is that write's failure only.
  std::future<Roster::Result> added = roster_.AddByName("someone");
  // The error bears the id of the add request, the last one sent, so it settles that write and not
  // the long answered login request.
  roster_.OnIqResponse(nullptr,
                       *Parse("<iq xmlns='jabber:client' type='error' id='" + sender_.last_id +
                              "'><error type='cancel'><item-not-found "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  // The two stanzas are the login's roster request and the add. A third would mean the failed
  // write had been mistaken for a refused roster.
  EXPECT_EQ(sender_.sent.size(), 2u);
  EXPECT_FALSE(roster_.HandleRosterPush(
      *Parse(StandardStanza(StandardItem(3, "subscription='both'"), "type='set' id='push'"))));
  EXPECT_EQ(sender_.sent.size(), 2u);
  EXPECT_FALSE(storage_->FindFriend(3));
}

// Contacts on a standard server use any client: the most available resource speaks for a
// friend, standard shows map onto the API's availabilities, and the status text is the status
// message unless it is the game payload.
TEST_F(StandardRosterTest, MostAvailableResourceWithItsShowAndStatusText) {
  LoadStandardRoster(StandardItem(2, "subscription='both'"));
  struct Step {
    const char* name;
    std::string presence;
    const char* availability;
    const char* status;
  } steps[] = {
      {"online",
       ::arx::chat::Presence(2, "slix", "", "<status>Back in 5 \xe2\x80\x93 \xc3\xbc</status>"),
       "chat", "Back in 5 \xe2\x80\x93 \xc3\xbc"},
      {"away", ::arx::chat::Presence(2, "slix", "", "<show>away</show><status>afk</status>"),
       "away", "afk"},
      {"extended away", ::arx::chat::Presence(2, "slix", "", "<show>xa</show>"), "away", ""},
      {"do not disturb",
       ::arx::chat::Presence(2, "slix", "", "<show>dnd</show><status>busy</status>"), "dnd",
       "busy"},
      {"a show no server should pass", ::arx::chat::Presence(2, "slix", "", "<show>mobile</show>"),
       "chat", ""},
      // A second client with a higher priority speaks for the friend, whatever its show.
      {"higher priority",
       ::arx::chat::Presence(2, "phone", "",
                             "<priority>5</priority><show>xa</show>"
                             "<status>on the phone</status>"),
       "away", "on the phone"},
      // Priorities equal: the more available show wins (xa is less than away).
      {"equal priority",
       ::arx::chat::Presence(2, "slix", "",
                             "<priority>5</priority><show>away</show><status>back soon</status>"),
       "away", "back soon"},
      {"the last resource but one goes", ::arx::chat::Presence(2, "slix", "type='unavailable'"),
       "away", "on the phone"},
      // Negative priorities still make a resource available.
      {"negative priority", ::arx::chat::Presence(2, "phone", "", "<priority>-1</priority>"),
       "chat", ""},
      {"the last resource goes", ::arx::chat::Presence(2, "phone", "type='unavailable'"), "offline",
       ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Presence(step.presence);
    FriendResource two = Friend(2);
    EXPECT_EQ(two.availability, step.availability);
    EXPECT_EQ(two.statusMessage, step.status);
  }
}

// The game data a plugin sends on a standard server rides in our own element beside the status
// text; a payload in the status (the service's form) is still read as the game payload.
TEST_F(StandardRosterTest, GameDataFromOurElementOrThePayload) {
  LoadStandardRoster(StandardItem(2, "subscription='both'"));
  Presence(::arx::chat::Presence(
      2, "QS", "",
      "<status>Out &amp; about</status><game xmlns='urn:arx:game:0'><profileIcon>42</profileIcon>"
      "<gameStatus>inGame</gameStatus><empty/></game><game xmlns='urn:other'><x>1</x></game>"));
  FriendResource two = Friend(2);
  EXPECT_EQ(two.statusMessage, "Out & about");
  EXPECT_EQ(two.icon, 42);
  EXPECT_EQ(two.arx,
            (std::map<std::string, std::string>{{"gameStatus", "inGame"}, {"profileIcon", "42"}}));
  // A status that is markup but no payload is text.
  Presence(::arx::chat::Presence(2, "QS", "", "<status>&lt;b&gt;bold&lt;/b&gt;</status>"));
  EXPECT_EQ(Friend(2).statusMessage, "<b>bold</b>");
  EXPECT_TRUE(Friend(2).arx.empty());
  Presence(::arx::chat::Presence(
      2, "QS", "",
      "<status>&lt;body&gt;&lt;statusMsg&gt;gg&lt;/statusMsg&gt;&lt;level&gt;30&lt;/level&gt;"
      "&lt;/body&gt;</status>"));
  EXPECT_EQ(Friend(2).statusMessage, "gg");
  EXPECT_EQ(Friend(2).arx.at("level"), "30");
  // The status of the presence's own language.
  Presence(::arx::chat::Presence(2, "QS", "xml:lang='de'",
                                 "<status xml:lang='en'>away</status><status>weg</status>"));
  EXPECT_EQ(Friend(2).statusMessage, "weg");
}

TEST_F(StandardRosterTest, OwnPresenceInTheStandardFormAndItsErrorsShown) {
  OwnRecord me;
  me.availability = "away";
  me.icon = 9;
  me.statusMessage = "Out & about \xf0\x9f\x8e\xae";
  me.arx = {{"gameStatus", "inGame"}};
  storage_->StoreMe(me);
  storage_->set_standard_server(true);
  ASSERT_TRUE(roster_.SendOwnPresence());
  EXPECT_EQ(sender_.sent.back(),
            "<presence xmlns=\"jabber:client\"><priority>0</priority><show>away</show>"
            "<status>Out &amp; about \xf0\x9f\x8e\xae</status><game xmlns=\"urn:arx:game:0\">"
            "<gameStatus>inGame</gameStatus><profileIcon>9</profileIcon></game></presence>");
  // Appearing offline is being unavailable to every contact.
  OwnRecord update;
  update.availability = "offline";
  storage_->UpdateMe(update, false);
  ASSERT_TRUE(roster_.SendOwnPresence());
  EXPECT_EQ(sender_.sent.back(), "<presence type=\"unavailable\" xmlns=\"jabber:client\"/>");

  // What the server refuses of it shows in the errors; errors of others' presences are not
  // the player's.
  std::vector<Orvo::Client::Api::ErrorResource> errors;
  storage_->ErrorAdded.Connect(
      this, [&](const Orvo::Client::Api::ErrorResource& error) { errors.push_back(error); });
  for (const char* from : {"", "arx.test", "sum1@arx.test", "sum1@arx.test/QS"}) {
    SCOPED_TRACE(from);
    std::string attribute = *from ? std::string(" from='") + from + "'" : "";
    EXPECT_TRUE(roster_.HandlePresenceError(
        *Parse("<presence xmlns='jabber:client' type='error'" + attribute +
               "><error type='modify'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
               "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Invalid show</text></error>"
               "</presence>")));
  }
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].from, "sum1@arx.test");
  EXPECT_EQ(errors[0].message, "bad-request");
  EXPECT_EQ(errors[0].text, "Invalid show");
  for (const char* other : {"sum2@arx.test/slix", "room@group.arx.test/me", "other.test"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(roster_.HandlePresenceError(*Parse(
        std::string("<presence xmlns='jabber:client' type='error' from='") + other +
        "'><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></presence>")));
  }
  EXPECT_FALSE(roster_.HandlePresenceError(*Parse("<presence xmlns='jabber:client'/>")));
  EXPECT_EQ(errors.size(), 4u);
  storage_->ErrorAdded.Disconnect(this);
}

// The session's suggestion of the server's kind is settled by the answer to the service's own
// roster: when it was wrong the player's presence goes again in the right form.
TEST_F(StandardRosterTest, RosterAnswerSettlesTheServersKind) {
  OwnRecord me;
  me.availability = "chat";
  storage_->StoreMe(me);
  storage_->set_standard_server(true);
  LoadRoster(Item(2, "both"));
  EXPECT_FALSE(storage_->standard_server());
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_THAT(sender_.sent[1], HasSubstr("<presence type=\"available\""));
  roster_.OnSessionClosed();
  sender_.sent.clear();
  // Refused: standard, and the presence goes in that form.
  ASSERT_TRUE(RefuseOwnRoster());
  EXPECT_TRUE(storage_->standard_server());
  EXPECT_EQ(sender_.sent[1],
            "<presence xmlns=\"jabber:client\"><priority>0</priority><game "
            "xmlns=\"urn:arx:game:0\"><profileIcon>-1</profileIcon></game>"
            "</presence>");
}

TEST_F(RosterTest, BadGroupPrioritiesCountAsAbsent) {
  LoadRoster(Item(2, "both"));
  // No digits, a value past 32 bits, an empty value and trailing text: each makes the whole
  // priority count as missing, so "7x" does not become 7.
  for (const char* priority : {"abc", "99999999999", "", "7x"}) {
    SCOPED_TRACE(priority);
    // The group's name includes the priority text, so each round creates a new group and cannot
    // read a value left by the round before.
    std::string group = std::string("g") + priority;
    Push(Item(2, "both", "",
              "<group priority='" + std::string(priority) + "'>" + group + "</group>"));
    ASSERT_TRUE(storage_->FindGroup(group));
    EXPECT_EQ(storage_->FindGroup(group)->priority, -1);
  }
}

TEST_F(RosterTest, NewGroupsWithoutDefaultGroupFallBackToNoPriority) {
  LoadRoster(Item(2, "both"));
  storage_->RemoveGroup("**Default");
  // This group is a decoy: with the default group gone, a new group that copied its priority from
  // another one would show 9 and not -1.
  storage_->PutGroup(GroupResource{50, "other", false, 9, false});
  Push(Item(3, "both", "", "<group>fresh</group>"));
  EXPECT_EQ(storage_->FindGroup("fresh")->priority, -1);
}

TEST_F(RosterTest, GroupIdsSkipTheMetaGroups) {
  LoadRoster(Item(2, "both"));
  // Ids are drawn until the last one handed out is just below kOfflineGroupId, so the next plain
  // step would collide with a meta group.
  while (storage_->NextGroupId() < kOfflineGroupId - 1) {
  }
  Push(Item(2, "both", "", "<group>a</group>"));
  Push(Item(3, "both", "", "<group>b</group>"));
  // Group a gets the first id past kMobileGroupId and b the one after it, so the jump happens once
  // and numbering then goes on as usual.
  EXPECT_EQ(storage_->FindGroup("a")->id, kMobileGroupId + 1);
  EXPECT_EQ(storage_->FindGroup("b")->id, kMobileGroupId + 2);
}

TEST_F(RosterTest, PresencesBeforeTheRosterAreQueuedBoundedAndNewestFirst) {
  Presence(::arx::chat::Presence(1, "QS"));  // the player's own
  Presence(::arx::chat::Presence(2, "QS", "", "<show>away</show>"));
  Presence(::arx::chat::Presence(2, "QS", "", "<show>dnd</show>"));
  Presence(::arx::chat::Presence(2, "phone", "", "<show>mobile</show>"));
  // Four presences leave two entries: the player's own is ignored, the second one from QS replaces
  // the first, and the phone is a resource of its own.
  EXPECT_EQ(storage_->queued_presence_count(), 2u);
  // Every id is new, so kMaxQueuedPresences + 10 entries join the two already there. The limit
  // then pushes out the twelve oldest, friend 2's among them.
  for (uint64_t id = 100; id < 100 + ChatStorage::kMaxQueuedPresences + 10; ++id)
    Presence(::arx::chat::Presence(id, "QS"));
  EXPECT_EQ(storage_->queued_presence_count(), ChatStorage::kMaxQueuedPresences);

  // The second friend has the last id of the loop, so the oldest and the newest entries are
  // checked with one roster.
  LoadRoster(Item(2, "both") + Item(100 + ChatStorage::kMaxQueuedPresences + 9, "both"));
  EXPECT_EQ(storage_->queued_presence_count(), 0u);
  // Friend 2's presences were the oldest and fell out of the bounded queue;
  // the newest friend's survived.
  EXPECT_EQ(Friend(2).availability, "offline");
  EXPECT_EQ(Friend(100 + ChatStorage::kMaxQueuedPresences + 9).availability, "chat");
}

TEST_F(RosterTest, QueuedPresenceKeepsOnlyTheNewestPerResource) {
  Presence(::arx::chat::Presence(2, "QS", "", "<show>away</show>"));
  Presence(::arx::chat::Presence(2, "QS", "", "<show>dnd</show>"));
  LoadRoster(Item(2, "both"));
  // The queued "dnd" replaced the earlier "away", so applying the queue shows the later state.
  EXPECT_EQ(Friend(2).availability, "dnd");
  EXPECT_EQ(storage_->FindFriend(2)->presences.size(), 1u);
}

TEST_F(RosterTest, OnlyUntypedPresencesMakeAResourceAvailable) {
  LoadRoster(Item(2, "both"));
  Presence(::arx::chat::Presence(2, "QS", "", "<show>away</show>"));
  // These types are about subscriptions or ask for a presence, so they say nothing about the
  // sender being online.
  for (const char* type : {"subscribe", "subscribed", "unsubscribe", "unsubscribed", "probe"}) {
    SCOPED_TRACE(type);
    // The resource is already known as away; the dnd inside a typed presence must not overwrite
    // it.
    Presence(
        ::arx::chat::Presence(2, "QS", std::string("type='") + type + "'", "<show>dnd</show>"));
    // The other half of the rule: a typed presence from an unknown resource must not add that
    // resource, so the count stays at one.
    Presence(::arx::chat::Presence(2, "other", std::string("type='") + type + "'"));
    EXPECT_EQ(Friend(2).availability, "away");
    EXPECT_EQ(storage_->FindFriend(2)->presences.size(), 1u);
  }
  Presence(::arx::chat::Presence(2, "QS", "type='unavailable'"));
  FriendResource gone = Friend(2);
  // With the last resource gone the friend falls back to the defaults: offline, icon 1 and no
  // status message.
  EXPECT_EQ(gone.availability, "offline");
  EXPECT_EQ(gone.icon, 1);
  EXPECT_EQ(gone.statusMessage, "");
}

// Only the sender's own address names the player a presence is about: an address it carries
// inside, or a room's address named after a friend, changes nobody.
TEST_F(RosterTest, PresenceIsOnlyEverTheSendersOwn) {
  LoadRoster(Item(2, "both"));
  for (const char* from : {"evil@arx.test/QS", "arx.test", "sum2@public.arx.test/sum2"}) {
    SCOPED_TRACE(from);
    Presence(std::string("<presence xmlns='jabber:client' from='") + from +
             "'><show>dnd</show><x xmlns='http://jabber.org/protocol/muc#user'><item "
             "jid='sum2@arx.test/QS'/></x></presence>");
    EXPECT_EQ(Friend(2).availability, "offline");
    EXPECT_TRUE(storage_->FindFriend(2)->presences.empty());
  }
}

// What a friend's presences can grow is bounded: resources past the bound are not kept, and a
// game status too large in bytes or keys is not read (the friend's game data stays). Each bound
// is reported once a session for the friend.
TEST_F(RosterTest, FriendsResourcesAndGameDataAreBounded) {
  std::vector<Orvo::Client::Api::ErrorResource> errors;
  storage_->ErrorAdded.Connect(
      this, [&](const Orvo::Client::Api::ErrorResource& error) { errors.push_back(error); });
  LoadRoster(Item(2, "both"));
  const std::string payload =
      "<status>&lt;body&gt;&lt;profileIcon&gt;7&lt;/profileIcon&gt;"
      "&lt;/body&gt;</status>";
  Presence(::arx::chat::Presence(2, "QS", "", payload));
  for (size_t n = 1; n < PresenceInfo::kMaxResources + 3; ++n)
    Presence(::arx::chat::Presence(2, "r" + std::to_string(n)));
  EXPECT_EQ(storage_->FindFriend(2)->presences.size(), PresenceInfo::kMaxResources);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 507u);
  EXPECT_EQ(errors[0].message, "resource-not-held");
  // A known resource still changes.
  Presence(::arx::chat::Presence(2, "QS", "", "<show>away</show>" + payload));
  EXPECT_EQ(Friend(2).availability, "away");

  std::string many_keys = "&lt;body&gt;";
  for (size_t n = 0; n <= PresenceInfo::kMaxGameDataKeys; ++n)
    many_keys += "&lt;k" + std::to_string(n) + "&gt;v&lt;/k" + std::to_string(n) + "&gt;";
  many_keys += "&lt;/body&gt;";
  const std::string long_text = "&lt;body&gt;&lt;statusMsg&gt;" +
                                std::string(PresenceInfo::kMaxGameDataBytes, 'x') +
                                "&lt;/statusMsg&gt;&lt;/body&gt;";
  for (const std::string& status : {many_keys, long_text}) {
    Presence(::arx::chat::Presence(2, "QS", "", "<status>" + status + "</status>"));
    FriendResource shown = Friend(2);
    EXPECT_EQ(shown.icon, 7);
    EXPECT_EQ(shown.arx.size(), 1u);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].message, "game-data-not-read");
  EXPECT_EQ(errors[1].from, "sum2@arx.test/QS");
  // The next session reports again.
  roster_.OnSessionClosed();
  LoadRoster(Item(2, "both"));
  Presence(::arx::chat::Presence(2, "QS", "", "<status>" + many_keys + "</status>"));
  EXPECT_EQ(errors.size(), 3u);
}

TEST_F(RosterTest, DesktopPresenceWinsOverMobile) {
  // The mobile group must be enabled for displayGroupId to point to it; a friend who is only on a
  // phone would otherwise stay in their own group.
  storage_->SwitchMetaGroup(kMobileGroupId, true, true);
  LoadRoster(Item(2, "both"));
  // The status holds an XML document as escaped text, which has to be parsed a second time. The
  // icon " 42abc" checks that leading spaces and trailing letters are tolerated, giving 42.
  std::string payload =
      "<status>&lt;body&gt;&lt;profileIcon&gt; 42abc&lt;/profileIcon&gt;&lt;statusMsg&gt;gg"
      "&lt;/statusMsg&gt;&lt;/body&gt;</status>";
  Presence(::arx::chat::Presence(2, "phone", "", "<show>mobile</show>"));
  EXPECT_EQ(Friend(2).availability, "mobile");
  EXPECT_EQ(Friend(2).displayGroupId, kMobileGroupId);
  Presence(::arx::chat::Presence(
      2, "xiff", "",
      "<show>chat</show>" + payload + "<last_online>2026-01-02 03:04:05.678</last_online>"));
  FriendResource desktop = Friend(2);
  EXPECT_EQ(desktop.availability, "chat");
  EXPECT_EQ(desktop.displayGroupId, 0u);
  EXPECT_EQ(desktop.icon, 42);
  EXPECT_EQ(desktop.statusMessage, "gg");
  // The space between date and time becomes T and a Z is appended, while the milliseconds are
  // kept.
  EXPECT_EQ(desktop.lastSeenOnlineTimestamp, "2026-01-02T03:04:05.678Z");
  Presence(::arx::chat::Presence(2, "xiff", "type='unavailable'"));
  // The phone's presence was kept all along, merely outranked, so the friend returns to the mobile
  // group when the desktop resource leaves.
  EXPECT_EQ(Friend(2).displayGroupId, kMobileGroupId);
}

// The one-to-one conversation with a friend lists the friend as a participant, who shows
// the presence the friend list shows; a conversation without that entry gains none.
TEST_F(RosterTest, PresenceRefreshesTheFriendInTheirOneToOneConversation) {
  LoadRoster(Item(2, "both") + Item(3, "both"));
  Orvo::Client::Api::UserResource me;
  me.id = 1;
  // The conversation's id is the friend's id as text. The friend is put second, which is why index
  // 1 is read below.
  storage_->StoreParticipantsQuietly("2", {me, ChatStorage::ParticipantOf(Friend(2))});
  std::vector<std::pair<std::string, std::string>> changed;
  storage_->ParticipantChanged.Connect(
      this, [&](const std::string& id, const Orvo::Client::Api::UserResource& u) {
        changed.emplace_back(id, u.availability);
      });
  Presence(::arx::chat::Presence(2, "QS", "", "<show>away</show>"));
  Presence(::arx::chat::Presence(3, "QS", "", "<show>dnd</show>"));
  std::vector<Orvo::Client::Api::UserResource> participants = storage_->Participants("2");
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[1].availability, "away");
  // Friend 3 also changed presence but has no participant list, so the only change reported is the
  // one in conversation 2.
  EXPECT_EQ(changed, (std::vector<std::pair<std::string, std::string>>{{"2", "away"}}));
  EXPECT_FALSE(storage_->HasParticipantList("3"));
  // The handler refers to a local vector while the fixture outlives the test body, so it must be
  // disconnected before the vector is gone.
  storage_->ParticipantChanged.Disconnect(this);
}

TEST_F(RosterTest, PayloadThatIsNotXmlLeavesTheFriendsGameDataAsItWas) {
  LoadRoster(Item(2, "both"));
  const std::string payload =
      "<status>&lt;body&gt;&lt;profileIcon&gt;42&lt;/profileIcon&gt;&lt;statusMsg&gt;gg"
      "&lt;/statusMsg&gt;&lt;level&gt;30&lt;/level&gt;&lt;/body&gt;</status>";
  Presence(::arx::chat::Presence(2, "QS", "", "<show>away</show>" + payload));
  ASSERT_EQ(Friend(2).arx.at("level"), "30");
  // The status here is plain text, not XML. The availability comes from the show element and still
  // changes, while icon, message and level stay as the earlier payload set them.
  Presence(::arx::chat::Presence(2, "QS", "", "<show>dnd</show><status>in a game</status>"));
  FriendResource two = Friend(2);
  EXPECT_EQ(two.availability, "dnd");
  EXPECT_EQ(two.icon, 42);
  EXPECT_EQ(two.statusMessage, "gg");
  EXPECT_EQ(two.arx.at("level"), "30");
  // A readable payload replaces it; a presence without one carries none.
  Presence(::arx::chat::Presence(2, "QS", "",
                                 "<status>&lt;body&gt;&lt;level&gt;31&lt;/level&gt;&lt;/body&gt;"
                                 "</status>"));
  // A payload that can be read replaces the map as a whole; entries are not merged one by one, so
  // level is 31 and nothing else is left.
  EXPECT_EQ(Friend(2).arx, (std::map<std::string, std::string>{{"level", "31"}}));
  Presence(::arx::chat::Presence(2, "QS"));
  EXPECT_TRUE(Friend(2).arx.empty());
  EXPECT_EQ(Friend(2).icon, 1);
  // A first presence that cannot be read has no earlier data to keep.
  Push(Item(3, "both"));
  // The body element is never closed, so parsing fails, yet the presence itself still counts and
  // makes the friend available.
  Presence(::arx::chat::Presence(3, "QS", "", "<status>&lt;body&gt;</status>"));
  EXPECT_TRUE(Friend(3).arx.empty());
  EXPECT_EQ(Friend(3).availability, "chat");
}

TEST_F(RosterTest, OwnPresenceGoesOutOnlyOnAnOpenLink) {
  OwnRecord me;
  me.availability = "away";
  me.icon = 9;
  storage_->StoreMe(me);
  // With the link closed the call reports false and drops the presence; nothing is stored up to go
  // out when the link opens.
  sender_.open = false;
  EXPECT_FALSE(roster_.SendOwnPresence());
  EXPECT_TRUE(sender_.sent.empty());
  sender_.open = true;
  EXPECT_TRUE(roster_.SendOwnPresence());
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_THAT(sender_.sent[0], HasSubstr("<show>away</show>"));
  // The game data travels as escaped XML inside the status, the mirror image of what incoming
  // presences carry.
  EXPECT_THAT(sender_.sent[0], HasSubstr("&lt;profileIcon&gt;9&lt;/profileIcon&gt;"));
}

TEST_F(RosterTest, HeldBackUpdatesArePublishedOnceSuppressionEnds) {
  LoadRoster(Item(2, "both"));
  storage_->set_potato_mode(true);
  Orvo::Client::Api::UserResource me;
  me.arx["gameStatus"] = "inGame";
  // It takes potato mode and a game in progress together to hold updates back, so both are set
  // before the presence arrives.
  storage_->UpdateMe(me, true);
  Presence(::arx::chat::Presence(2, "QS"));
  EXPECT_TRUE(changed_.empty());
  // Only the signal is held back. The storage is updated at once, so a direct read already gives
  // the new availability.
  EXPECT_EQ(Friend(2).availability, "chat");
  roster_.RecheckSuppression();
  EXPECT_EQ(lists_.size(), 1u);  // still in game
  me.arx["gameStatus"] = "outOfGame";
  storage_->UpdateMe(me, true);
  roster_.RecheckSuppression();
  // What was missed is made up for with one whole list, which stands in for the single changes
  // that were never announced.
  ASSERT_EQ(lists_.size(), 2u);
  EXPECT_EQ(lists_[1][0].availability, "chat");
  // Nothing is owed any more, so a second check must not publish the list again.
  roster_.RecheckSuppression();
  EXPECT_EQ(lists_.size(), 2u);
}

TEST_F(RosterTest, SessionEndClearsEverythingWithRemovals) {
  storage_->AddBlockedPlayer({9, "x"});
  LoadRoster(Item(2, "both") + Item(4, "pending_in"));
  Presence(::arx::chat::Presence(2, "QS"));
  std::vector<uint64_t> blocked_removed;
  storage_->BlockedPlayerRemoved.Connect(this, [&](uint64_t id) { blocked_removed.push_back(id); });
  roster_.OnSessionClosed();
  // Each table announces its entries one by one as they go, so listeners can drop them without a
  // separate signal for the session's end.
  EXPECT_EQ(removed_, std::vector<uint64_t>{2});
  EXPECT_EQ(requests_removed_, std::vector<uint64_t>{4});
  EXPECT_EQ(blocked_removed, std::vector<uint64_t>{9});
  EXPECT_TRUE(storage_->Groups().empty());
  EXPECT_FALSE(roster_.IsSessionReady());
  // The next session queues again until its roster arrives.
  Presence(::arx::chat::Presence(2, "QS"));
  // The queue is open again after the close; if it were not, this presence would find no friend 2
  // to attach to and would be lost.
  EXPECT_EQ(storage_->queued_presence_count(), 1u);
  LoadRoster(Item(2, "both"));
  EXPECT_EQ(Friend(2).availability, "chat");
}

// Operations ----------------------------------------------------------------------

TEST_F(RosterTest, FriendRequestOperations) {
  LoadRoster(Item(2, "both") + Item(4, "pending_in") + Item(5, "pending_out"));
  size_t before = sender_.sent.size();
  // The table decides the first error and the direction the second: 2 is a friend and not a
  // request, and 5 is an outgoing request, which the player cannot accept.
  EXPECT_TRUE(roster_.RemoveFriendRequest(2).Is(ChatError::kNotFound));  // a friend, not a request
  EXPECT_TRUE(roster_.AcceptFriendRequest(5).Is(ChatError::kNotFound));
  // The control character 0x01 is not allowed in XML 1.0, so the name is refused before a stanza
  // is built; the check of the sent count below confirms it.
  EXPECT_TRUE(roster_.SendFriendRequest({0, "bad\x01name", {}}).Is(ChatError::kInvalid));
  EXPECT_EQ(sender_.sent.size(), before);

  EXPECT_TRUE(roster_.SendFriendRequest({0, "Someone", {}}).ok());
  EXPECT_THAT(sender_.sent.back(),
              HasSubstr("<item name=\"Someone\" subscription=\"pending_out\"/>"));
  EXPECT_TRUE(roster_.AcceptFriendRequest(4).ok());
  // Accepting is sent as a request in the other direction, using the name stored with the incoming
  // one.
  EXPECT_THAT(sender_.sent.back(), HasSubstr("name=\"p4\" subscription=\"pending_out\""));
  EXPECT_FALSE(storage_->FindFriendRequest(4));
  EXPECT_TRUE(roster_.RemoveFriendRequest(5).ok());
  EXPECT_THAT(sender_.sent.back(), HasSubstr("id=\"rst_rm_"));
  EXPECT_THAT(sender_.sent.back(),
              HasSubstr("<item jid=\"sum5@arx.test\" subscription=\"remove\"/>"));

  services_.reply = "";
  EXPECT_TRUE(roster_.SendFriendRequest({0, "Late", {}}).Is(ChatError::kTimeout));
  // An error reply comes back as kService with the server's numeric code inside the failure, so a
  // caller can tell a refusal from a timeout.
  services_.reply =
      "<iq xmlns='jabber:client' type='error' id='$ID'><error type='cancel' code='404'>"
      "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
  ChatResult<> refused = roster_.SendFriendRequest({0, "Nobody", {}});
  ASSERT_TRUE(refused.Is(ChatError::kService));
  EXPECT_EQ(refused.failure().service.code, 404u);
  services_.connected = false;
  EXPECT_TRUE(roster_.FriendRequests().Is(ChatError::kNotConnected));
}

TEST_F(RosterTest, PutFriendSendsScrubbedNoteAndGroup) {
  LoadRoster(Item(2, "both") + Item(3, "both", "", "<group priority='4'>raid</group>"));
  size_t before = sender_.sent.size();
  FriendResource contact;
  contact.groupId = 777;
  EXPECT_TRUE(roster_.UpdateFriend(2, contact).Is(ChatError::kInvalid));
  EXPECT_TRUE(roster_.UpdateFriend(99, contact).Is(ChatError::kNotFound));
  EXPECT_EQ(sender_.sent.size(), before);

  contact.groupId = storage_->FindGroup("raid")->id;
  // What XML cannot carry becomes a blank; an emoji stays.
  contact.note = "hi\x07 \xF0\x9F\x98\x80";
  EXPECT_TRUE(roster_.UpdateFriend(2, contact).ok());
  EXPECT_THAT(sender_.sent.back(),
              HasSubstr("<item jid=\"sum2@arx.test\"><note>hi  \xF0\x9F\x98\x80</note>"
                        "<group priority=\"4\">raid</group></item>"));
  EXPECT_EQ(Friend(2).groupId, contact.groupId);
  EXPECT_EQ(Friend(2).note, "hi  \xF0\x9F\x98\x80");
}

// Removing a friend deletes their one-to-one conversation as a deleted conversation goes:
// unmuted, closed, and no longer the active one.
TEST_F(RosterTest, RemovedFriendsConversationIsClosedAndNoLongerActive) {
  LoadRoster(Item(2, "both") + Item(3, "both"));
  ConversationModel model(storage_);
  // Two conversations are made so that the test can show that removal touches only the one with
  // the removed friend.
  for (const char* id : {"2", "3"}) ASSERT_TRUE(model.CreateOneToOne(id, 0).ok());
  storage_->SetMuted("2", true);
  // Muting and activating conversation 2 sets up the states the removal must undo; without them
  // the checks below would hold from the start.
  storage_->SetActiveConversation("2");
  std::vector<std::string> gone;
  int cleared = 0;
  storage_->ConversationRemoved.Connect(this, [&](const std::string& id) { gone.push_back(id); });
  storage_->ActiveConversationCleared.Connect(this, [&] { ++cleared; });

  ASSERT_TRUE(roster_.RemoveFriend(2).ok());
  EXPECT_EQ(gone, std::vector<std::string>{"2"});
  EXPECT_FALSE(storage_->FindConversation("2").has_value());
  EXPECT_FALSE(storage_->ActiveConversation().has_value());
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(storage_->ClosedConversations().count("2"), 1u);
  EXPECT_FALSE(storage_->IsMuted("2"));
  // Another friend's conversation, not the active one, stays where it was.
  EXPECT_TRUE(storage_->FindConversation("3").has_value());
  // Both handlers refer to locals of this test, so they are disconnected while those still exist.
  storage_->ConversationRemoved.Disconnect(this);
  storage_->ActiveConversationCleared.Disconnect(this);
}

TEST_F(RosterTest, GroupPutAndDeleteRules) {
  // The offline group has to be enabled to exist in storage; otherwise its cases would end in
  // kNotFound and not in kLocked.
  storage_->SwitchMetaGroup(kOfflineGroupId, true, true);
  LoadRoster(Item(2, "both", "", "<group priority='4'>raid</group>"));
  uint32_t raid = storage_->FindGroup("raid")->id;
  size_t before = sender_.sent.size();
  // A body may change one thing: an empty name and a priority of -1 mean "leave alone". The first
  // case combines a rename with a priority and the second a priority with collapsing, so both are
  // invalid. Meta groups and the default group refuse name changes, and meta groups also
  // priorities.
  struct Case {
    uint32_t id;
    GroupResource body;
    ChatError error;
  } cases[] = {
      {raid, {0, "new", false, 8, false}, ChatError::kInvalid},
      {raid, {0, "", false, 8, true}, ChatError::kInvalid},
      {kOfflineGroupId, {0, "renamed", true, -1, true}, ChatError::kLocked},
      {kOfflineGroupId, {0, "", true, 5, true}, ChatError::kLocked},
      {0, {0, "renamed", false, -1, false}, ChatError::kLocked},
      {4242, {0, "x", false, -1, false}, ChatError::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(roster_.UpdateGroup(c.id, c.body).Is(c.error));
  }
  EXPECT_TRUE(roster_.DeleteGroup(0).Is(ChatError::kLocked));
  // All these refusals are decided locally, so the count of sent stanzas has not moved.
  EXPECT_EQ(sender_.sent.size(), before);
  EXPECT_EQ(storage_->FindGroup("raid")->priority, 4);
  EXPECT_TRUE(storage_->FindGroup("**Default"));

  // Collapsing needs no server; a collapsed group renamed shows expanded.
  EXPECT_TRUE(roster_.UpdateGroup(raid, {0, "", false, -1, true}).ok());
  EXPECT_EQ(sender_.sent.size(), before);
  EXPECT_TRUE(roster_.UpdateGroup(raid, {0, "team", false, -1, true}).ok());
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<group old=\"raid\" new=\"team\"/>"));
  EXPECT_FALSE(storage_->FindGroup("team")->collapsed);
  // A rename keeps the id, so friends that refer to the group by id need no update.
  EXPECT_EQ(storage_->FindGroup("team")->id, raid);

  services_.reply = "";
  EXPECT_TRUE(roster_.UpdateGroup(raid, {0, "late", false, -1, false}).Is(ChatError::kTimeout));
  // The storage changes only after the server confirms, so a timed-out rename leaves the old name
  // in place.
  EXPECT_TRUE(storage_->FindGroup("team"));
  EXPECT_FALSE(storage_->FindGroup("late"));

  services_.reply = R"(<iq xmlns="jabber:client" type="result" id="$ID"/>)";
  EXPECT_TRUE(roster_.UpdateGroup(raid, {0, "", false, 9, false}).ok());
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<group name=\"team\" priority=\"9\"/>"));
  EXPECT_EQ(storage_->FindGroup("team")->priority, 9);
  EXPECT_TRUE(roster_.DeleteGroup(raid).ok());
  // Deleting a group is sent as a rename to the default group, which moves its members there.
  EXPECT_THAT(sender_.sent.back(), HasSubstr("<group old=\"team\" new=\"**Default\"/>"));
  EXPECT_FALSE(storage_->FindGroup("team"));
}

TEST_F(RosterTest, CollapsedFlagsFollowTheSettings) {
  std::shared_ptr<Settings> settings = services_.settings;
  binding::BindingProperty saved = binding::BindingProperty::Structure();
  // Three kinds of entry: raid will exist once the roster is loaded, gone never will, and MOBILE
  // belongs to a meta group that is not enabled yet.
  saved["raid"].SetBool(true);
  saved["gone"].SetBool(true);
  saved["MOBILE"].SetBool(false);
  ASSERT_TRUE(settings->SetValue("roster-group-collapsed", saved, false).ok());
  LoadRoster(Item(2, "both", "", "<group>raid</group>"));
  EXPECT_TRUE(storage_->FindGroup("raid")->collapsed);
  binding::BindingProperty map = settings->GetValue("roster-group-collapsed");
  // Applying the map drops names that match no group, so it does not grow with every group that
  // was ever deleted.
  EXPECT_EQ(map.Find("gone"), nullptr);
  ASSERT_NE(map.Find("raid"), nullptr);

  // Enabling a meta group takes its flag from the map and moves friends.
  std::vector<GroupResource> groups_added;
  std::vector<uint32_t> groups_removed;
  storage_->GroupAdded.Connect(this, [&](const GroupResource& g) { groups_added.push_back(g); });
  storage_->GroupRemoved.Connect(this, [&](uint32_t id) { groups_removed.push_back(id); });
  // The friend must be on a mobile resource before the group is enabled, as otherwise there would
  // be no one to move into it.
  Presence(::arx::chat::Presence(2, "phone", "", "<show>mobile</show>"));
  roster_.SetMetaGroupEnabled(kMobileGroupId, true);
  ASSERT_EQ(groups_added.size(), 1u);
  EXPECT_EQ(groups_added[0].id, kMobileGroupId);
  EXPECT_FALSE(groups_added[0].collapsed);
  EXPECT_EQ(Friend(2).displayGroupId, kMobileGroupId);
  EXPECT_TRUE(roster_.UpdateGroup(kMobileGroupId, {0, "", true, -1, true}).ok());
  EXPECT_TRUE(settings->GetValue("roster-group-collapsed").Find("MOBILE")->AsBool());
  roster_.SetMetaGroupEnabled(kMobileGroupId, false);
  EXPECT_EQ(groups_removed, std::vector<uint32_t>{kMobileGroupId});
  // With the meta group gone the friend is shown in their own group again, since groupId never
  // changed.
  EXPECT_EQ(Friend(2).displayGroupId, storage_->FindGroup("raid")->id);
  // Disabling does not erase the saved flag, so the group would come back collapsed as the player
  // left it.
  EXPECT_TRUE(settings->GetValue("roster-group-collapsed").Find("MOBILE")->AsBool());

  // A rename saves the flag under the new name, expanded.
  EXPECT_TRUE(
      roster_.UpdateGroup(storage_->FindGroup("raid")->id, {0, "team", false, -1, true}).ok());
  map = settings->GetValue("roster-group-collapsed");
  EXPECT_EQ(map.Find("raid"), nullptr);
  ASSERT_NE(map.Find("team"), nullptr);
  EXPECT_FALSE(map.Find("team")->AsBool());
}

// The collapsed flags wait for the settings, not for the roster: nothing is applied or saved
// before the settings are loaded, a roster that came first takes its flags when they are, and
// every save is synchronous.
TEST_F(RosterTest, CollapsedFlagsWaitForTheSettingsAndSaveAtOnce) {
  auto store = std::make_shared<testing::MemoryStore>();
  store->ready = false;
  std::shared_ptr<Settings> settings =
      Settings::Create(store, std::make_unique<testing::QuietOutlet>());
  // A second Roster works on the fixture's storage and sender but with settings that are not
  // loaded yet; the fixture's own roster_ stays idle in this test.
  Roster roster(sender_, storage_, services_, *settings);
  // Enabling a meta group also concerns the collapsed flags, so it is done here to show that it
  // saves nothing before the settings are ready.
  roster.SetMetaGroupEnabled(kMobileGroupId, true);
  roster.RequestRoster();
  roster.OnIqResponse(nullptr, *Parse(RosterStanza(Item(2, "both", "", "<group>raid</group>"),
                                                   "type='result' id='" + sender_.last_id + "'")));
  ASSERT_TRUE(storage_->FindGroup("raid").has_value());
  EXPECT_FALSE(storage_->FindGroup("raid")->collapsed);
  EXPECT_EQ(store->saves, 0);

  store->ready = true;
  binding::BindingProperty saved = binding::BindingProperty::Structure();
  saved["raid"].SetBool(true);
  saved["gone"].SetBool(true);
  ASSERT_TRUE(settings->SetValue("roster-group-collapsed", saved, false).ok());
  // This first save comes from the test's own SetValue, so the counts checked below start from
  // one.
  ASSERT_EQ(store->saves, 1);
  roster.OnSettingsLoaded();
  EXPECT_TRUE(storage_->FindGroup("raid")->collapsed);
  EXPECT_EQ(settings->GetValue("roster-group-collapsed").Find("gone"), nullptr);
  // Dropping the entry for gone changed the map, and that change is saved right away as the second
  // save.
  EXPECT_EQ(store->saves, 2);

  uint32_t raid = storage_->FindGroup("raid")->id;
  // The empty name and the -1 leave only the collapsed flag to change, from true to false, which
  // accounts for the third save.
  EXPECT_TRUE(roster.UpdateGroup(raid, {0, "", false, -1, false}).ok());
  EXPECT_EQ(store->saves, 3);
  EXPECT_FALSE(settings->HasUnsavedChanges());
  EXPECT_FALSE(settings->GetValue("roster-group-collapsed").Find("raid")->AsBool());
}

TEST_F(RosterTest, OperationsFailWithoutAnOpenStreamOrValidAddress) {
  sender_.open = false;
  // These futures are ready when the call returns: nothing was sent, so no answer could ever
  // complete them and get() would otherwise block.
  Orvo::Client::XmppResult closed = roster_.AddByName("x").get();
  EXPECT_EQ(closed, Orvo::Client::XmppResult::NotConnected());
  sender_.open = true;
  EXPECT_EQ(roster_.Remove(0).get().text, "Bad Summoner ID");
  EXPECT_TRUE(sender_.sent.empty());
  // The stream is open this time but the sender rejects the stanza, which is a different failure
  // from having no stream.
  sender_.refuse = true;
  Orvo::Client::XmppResult refused = roster_.RenameGroup("a", "b").get();
  EXPECT_FALSE(refused.success);
  EXPECT_THAT(refused.text, HasSubstr("Failed roster group rename request"));
  // A request that could not be sent must not stay registered, as no answer will come to clear it.
  EXPECT_EQ(roster_.pending_requests(), 0u);
}

TEST(FriendAddressTest, IdsAndNumbers) {
  EXPECT_EQ(FriendIdOf(xmpp::Jid("sum18446744073709551615@arx.test")), 18446744073709551615ull);
  EXPECT_EQ(FriendIdOf(xmpp::Jid("SUM1033@ARX.TEST")), 1033u);
  // A player is a bare address at the base domain, spelled one way: rooms named after a
  // player, other domains and addresses with a resource are nobody.
  for (const char* bad :
       {"sum@arx.test", "sum18446744073709551616@arx.test", "sum1x@arx.test", "xum1@arx.test",
        "sum-1@arx.test", "sum+1@arx.test", "sum01033@arx.test", "sum0@arx.test",
        "sum1033@public.arx.test", "sum1033@p2p.arx.test", "sum1033@club.arx.test",
        "sum1033@arx.test.evil", "sum1033@other.test", "sum1033@arx.test/QS", "arx.test"}) {
    EXPECT_EQ(FriendIdOf(xmpp::Jid(bad)), 0u) << bad;
  }
  // A sender is a full address whose bare part is read.
  EXPECT_EQ(SenderIdOf(xmpp::Jid("sum1033@arx.test/QS")), 1033u);
  EXPECT_EQ(SenderIdOf(xmpp::Jid("sum1033@arx.test")), 1033u);
  EXPECT_EQ(SenderIdOf(xmpp::Jid("sum1033@public.arx.test/sum1033")), 0u);
  EXPECT_EQ(ParseLeadingInt32("  -7 icons"), -7);
  EXPECT_EQ(ParseLeadingInt32("+12"), 12);
  EXPECT_FALSE(ParseLeadingInt32("99999999999"));
  EXPECT_FALSE(ParseLeadingInt32("abc"));
  EXPECT_EQ(NormalizeLastOnline("2026-01-02 03:04:05"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(NormalizeLastOnline("2026-01-02T03:04:05Z"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(NormalizeLastOnline("short"), "short");
}

}  // namespace
}  // namespace arx::chat
