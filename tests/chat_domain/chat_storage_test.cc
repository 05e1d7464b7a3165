/*
 * Exercises the chat store and checks two results of each change: what the getters return
 * afterwards and which signals went out. Receivers append what they hear to vectors, so an
 * expected vector fixes both the content and the order of the announcements. Every test builds its
 * own ChatStorage, or one per table row, so no state passes between tests. Within a test the steps
 * build on each other, and moving one changes the ids and counts expected later.
 */
#include "chat/domain/chat_storage.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

using Orvo::Client::Api::ErrorResource;
using Orvo::Client::Api::FriendResource;

// Records the error signals as "+id" and "-id".
struct ErrorLog : net::SignalReceiver {
  // The handlers capture this, so a log has to stay where it was constructed. It hears only what
  // is signalled after it connects, which lets a test fill the store first and log just the step
  // it is about.
  explicit ErrorLog(ChatStorage& storage) {
    storage.ErrorAdded.Connect(
        this, [this](const ErrorResource& e) { seen.push_back("+" + std::to_string(e.id)); });
    storage.ErrorRemoved.Connect(this,
                                 [this](uint64_t id) { seen.push_back("-" + std::to_string(id)); });
  }
  std::vector<std::string> seen;
};

TEST(ChatStorageErrors, RecordedErrorsGetConsecutiveIdsAndRemovalIsAnnounced) {
  ChatStorage storage;
  ErrorLog log(storage);
  // Ids start at 0, so 0 names a real error and cannot stand for "none".
  EXPECT_EQ(storage.RecordError("room@arx.test", 404, "item-not-found", ""), 0u);
  EXPECT_EQ(storage.RecordError("room@arx.test", 403, "forbidden", "banned"), 1u);
  std::vector<ErrorResource> errors = storage.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code, 403u);
  EXPECT_EQ(errors[1].text, "banned");

  // Id 7 was never given out, 0 is held, and the second 0 is already gone. Only the middle call
  // may add to the log.
  EXPECT_FALSE(storage.RemoveError(7));
  EXPECT_TRUE(storage.RemoveError(0));
  EXPECT_FALSE(storage.RemoveError(0));
  EXPECT_EQ(log.seen, (std::vector<std::string>{"+0", "+1", "-0"}));
  // Removal does not turn the counter back: one error is left of two, yet the next id is still 2,
  // so a removed id is not handed out again.
  EXPECT_EQ(storage.NextErrorId(), 2u);
}

TEST(ChatStorageErrors, KeepsOnlyTheNewestErrorsAndAnnouncesWhatItDrops) {
  ChatStorage storage;
  // Filled before the log connects: ids 0 to kMaxErrors - 1 are held and none of their signals are
  // in the log.
  for (size_t i = 0; i < ChatStorage::kMaxErrors; ++i) storage.RecordError("a", 1, "m", "t");
  ErrorLog log(storage);
  uint64_t newest = storage.RecordError("a", 1, "m", "t");
  // The drop is announced before the addition, so a receiver that mirrors the list from these
  // signals stays within kMaxErrors too.
  EXPECT_EQ(log.seen, (std::vector<std::string>{"-0", "+" + std::to_string(newest)}));
  std::vector<ErrorResource> errors = storage.Errors();
  ASSERT_EQ(errors.size(), ChatStorage::kMaxErrors);
  EXPECT_EQ(errors.front().id, 1u);
  EXPECT_EQ(errors.back().id, newest);

  // A late error older than everything kept is neither kept nor announced.
  log.seen.clear();
  ErrorResource stale;
  // AddError takes the id from the resource, where RecordError assigns one. Id 0 was dropped above
  // and the oldest kept is 1, so this error falls before the kept range.
  stale.id = 0;
  storage.AddError(stale);
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(storage.Errors().front().id, 1u);
}

// The signals of a change of several steps wait for the outermost scope, keep the order of the
// changes, and go out with the store released: a receiver may wait for another thread that
// reads it.
// Friend requests and a room's participants come from other players: past their bounds new
// ones are not held, reported once a session.
TEST(ChatStorageBounds, FriendRequestsAndParticipantsPastTheirBoundsAreNotHeld) {
  ChatStorage storage;
  net::SignalReceiver receiver;
  std::vector<ChatStorage::ErrorResource> errors;
  storage.ErrorAdded.Connect(&receiver,
                             [&](const ChatStorage::ErrorResource& e) { errors.push_back(e); });
  std::vector<ChatStorage::FriendRequestResource> requests;
  // Five requests more than fit; the error text checked below has to carry that same count.
  for (uint64_t id = 1; id <= ChatStorage::kMaxFriendRequests + 5; ++id)
    requests.push_back(
        {id, "p" + std::to_string(id), Orvo::Client::Api::FriendRequestDirection::in});
  storage.ReplaceFriendRequests(requests);
  EXPECT_EQ(storage.FriendRequests().size(), ChatStorage::kMaxFriendRequests);
  // One error stands for the whole batch, not one for each of the five requests.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "friend-requests-not-held");
  EXPECT_NE(errors[0].text.find("5 friend request(s)"), std::string::npos) << errors[0].text;
  EXPECT_FALSE(
      storage.PutFriendRequest({99999, "new", Orvo::Client::Api::FriendRequestDirection::in}));
  // A held request still changes; one that went makes room for another.
  EXPECT_TRUE(
      storage.PutFriendRequest({1, "renamed", Orvo::Client::Api::FriendRequestDirection::in}));
  // The bound counts what is held now: with request 2 gone there is one free place, and the
  // request refused above fits.
  ASSERT_TRUE(storage.RemoveFriendRequest(2));
  EXPECT_TRUE(
      storage.PutFriendRequest({99999, "new", Orvo::Client::Api::FriendRequestDirection::in}));
  EXPECT_EQ(errors.size(), 1u);

  // ASSERT stops the test at the first refusal, since the checks below mean nothing unless the
  // room is exactly full.
  for (uint64_t id = 1; id <= ChatStorage::kMaxParticipants; ++id)
    ASSERT_TRUE(storage.PutParticipant("raid", {id, "n" + std::to_string(id)}, false));
  // Two different newcomers are refused but only one error is added, taking the count from 1 to 2.
  // Id 1 still passes afterwards because it changes an entry already listed and needs no new
  // place.
  EXPECT_FALSE(storage.PutParticipant("raid", {5000, "late"}));
  EXPECT_FALSE(storage.PutParticipant("raid", {5001, "later"}));
  EXPECT_TRUE(storage.PutParticipant("raid", {1, "renamed"}));
  EXPECT_EQ(storage.Participants("raid").size(), ChatStorage::kMaxParticipants);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].message, "participants-not-listed");
  EXPECT_EQ(errors[1].from, "raid");
}

// The friend receiver starts a thread that reads the store and waits for its answer. Were signals
// sent with the store held, that thread would block, the wait would run out and reader_finished
// would stay false, so the test fails instead of hanging.
TEST(ChatStorageEditScope, SignalsWaitForTheOutermostScopeInOrderAndWithTheStoreReleased) {
  ChatStorage storage;
  struct Receiver : net::SignalReceiver {
  } receiver;
  std::vector<std::string> seen;
  std::thread reader;
  bool reader_finished = false;
  storage.FriendAdded.Connect(&receiver, [&](const FriendResource& added) {
    seen.push_back("friend " + std::to_string(added.id));
    // Shared with the thread, because the receiver may stop waiting and return before the thread
    // has set the value.
    auto found = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = found->get_future();
    // The id is copied, since the reference to the friend need not outlive this call. The thread
    // is kept outside the receiver because joining it here would wait without limit if the store
    // were held.
    reader = std::thread(
        [&storage, found, id = added.id] { found->set_value(storage.FindFriend(id).has_value()); });
    // Bounded: with the store still held the reader would wait for this receiver.
    reader_finished = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Calling get() on an answer that is not ready would block and defeat the bounded wait.
    if (reader_finished) {
      EXPECT_TRUE(answer.get());
    }
  });
  storage.ErrorAdded.Connect(&receiver, [&](const ErrorResource& e) { seen.push_back(e.from); });
  {
    ChatStorage::EditScope outer(storage);
    FriendEntry entry;
    entry.resource.id = 42;
    storage.PutFriend(entry);
    {
      ChatStorage::EditScope inner(storage);
      // Queued between the friend and the error, and expected between them: callbacks given to
      // AfterRelease share one order with the signals.
      storage.AfterRelease([&] { seen.push_back("after"); });
      storage.RecordError("error", 1, "", "");
    }
    // The inner scope has ended here and the outer has not, so this shows that closing a nested
    // scope sends nothing.
    EXPECT_TRUE(seen.empty()) << "a signal went out inside the outer scope";
  }
  // Both scopes are closed by now, so the reader can finish in either case. It is not joinable if
  // the receiver never ran, and destroying a thread that is still joinable would end the program.
  if (reader.joinable()) reader.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"friend 42", "after", "error"}));
  EXPECT_TRUE(reader_finished) << "a receiver ran with the store held";
}

// A signal needs three things at once: the friend exists, the callback returns true, and the
// caller asks for the announcement. The return value tells whether the friend was found, not
// whether it changed.
TEST(ChatStorageFriends, InPlaceUpdatesAnnounceOnlyWhatTheChangeReports) {
  struct Case {
    const char* what;
    uint64_t id;
    bool changed;
    bool announce;
    bool found;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"changed and announced", 7, true, true, true, {"7:away"}},
      {"changed quietly", 7, true, false, true, {}},
      {"nothing changed", 7, false, true, true, {}},
      {"unknown friend", 8, true, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatStorage storage;
    FriendEntry entry;
    entry.resource.id = 7;
    entry.resource.availability = "chat";
    // Loaded before the receiver connects, so the log holds only what the update causes.
    storage.ReplaceFriends({entry});
    struct Log : net::SignalReceiver {
      std::vector<std::string> seen;
    } log;
    storage.FriendChanged.Connect(&log, [&log](const FriendResource& f) {
      log.seen.push_back(std::to_string(f.id) + ":" + f.availability);
    });
    {
      ChatStorage::EditScope scope(storage);
      EXPECT_EQ(storage.UpdateFriend(
                    c.id,
                    [&](FriendEntry& stored) {
                      // Written even in the row whose callback returns false: that result governs
                      // the signal only, and the stored entry is edited in place.
                      stored.resource.availability = "away";
                      return c.changed;
                    },
                    c.announce),
                c.found);
      EXPECT_TRUE(log.seen.empty());  // not before the scope ends
    }
    EXPECT_EQ(log.seen, c.seen);
    // The change is kept whether announced or not.
    EXPECT_EQ(storage.FindFriend(7)->resource.availability, c.found ? "away" : "chat");
  }
}

TEST(ChatStorageConversations, ReplacedConversationMovesToTheEndAndLosesNothingElse) {
  ChatStorage storage;
  for (const char* id : {"a", "b", "c"}) {
    ConversationEntry entry;
    entry.resource.id = id;
    storage.PutConversation(entry);
  }
  // Gives "b" a message, so that the empty list after its removal shows that the messages went
  // with the conversation.
  ASSERT_TRUE(storage.AddMessage("b", MessageEntry{{"m1", "chat", 7, "hi", "", false}, "", ""},
                                 nullptr, false));
  ConversationEntry changed;
  changed.resource.id = "a";
  changed.resource.name = "renamed";
  // Putting an id that is already held replaces its entry and moves it last: a, b, c becomes b, c,
  // a, with no second "a".
  storage.PutConversation(changed);
  std::vector<std::string> order;
  for (const auto& c : storage.ConversationResources()) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(storage.FindConversation("a")->resource.name, "renamed");

  EXPECT_TRUE(storage.RemoveConversation("b"));
  EXPECT_TRUE(storage.Messages("b").empty());
}

TEST(ChatStorageSettingsTables, ChangesAreAnnouncedButLoadsAreNot) {
  ChatStorage storage;
  struct Receiver : net::SignalReceiver {
  } receiver;
  std::vector<std::set<std::string>> muted_seen;
  std::vector<std::map<std::string, uint64_t>> closed_seen;
  storage.MutedConversationsChanged.Connect(
      &receiver, [&](const std::set<std::string>& muted) { muted_seen.push_back(muted); });
  storage.ClosedConversationsChanged.Connect(
      &receiver,
      [&](const std::map<std::string, uint64_t>& closed) { closed_seen.push_back(closed); });

  // Loading fills the tables silently. The signals checked below carry the whole table and not
  // just the changed entry, so the loaded "1001" appears in them beside "1002".
  storage.LoadMutedConversations({"1001"});
  storage.LoadClosedConversations({{"1001", 5}});
  EXPECT_TRUE(muted_seen.empty());
  EXPECT_TRUE(closed_seen.empty());

  storage.SetMuted("1002", true);
  storage.SetMuted("1002", true);  // no change
  storage.SetClosed("1002", 9);
  storage.ClearClosed("1003");  // not closed
  ASSERT_EQ(muted_seen.size(), 1u);
  EXPECT_EQ(muted_seen[0], (std::set<std::string>{"1001", "1002"}));
  ASSERT_EQ(closed_seen.size(), 1u);
  EXPECT_EQ(closed_seen[0], (std::map<std::string, uint64_t>{{"1001", 5}, {"1002", 9}}));
}

// The rows run in order on one record, so each is judged against what the earlier ones left. A
// field the update does not set keeps its stored value.
TEST(ChatStorageOwnRecord, UpdatesMergeFieldByFieldAndAnnounceOnlyChanges) {
  using Orvo::Client::Api::UserResource;
  ChatStorage storage;
  struct Seen : net::SignalReceiver {
    std::vector<std::string> changes;
  } seen;
  storage.MeChanged.Connect(&seen, [&](const UserResource& me) {
    seen.changes.push_back(me.availability + "/" + me.name + "/" + std::to_string(me.icon));
  });
  OwnRecord stored;
  stored.id = 1001;
  stored.name = "Ravenholt";
  stored.icon = 7;
  stored.availability = "chat";
  stored.arx = {{"level", "30"}, {"gameStatus", "outOfGame"}};
  // The receiver is already connected, yet the first signal expected below comes from the dnd row:
  // storing the record is not announced as a change.
  storage.StoreMe(stored);

  struct Case {
    const char* name;
    UserResource update;
    bool changed;
  };
  UserResource empty;
  // Copies only the UserResource part of the record, with every value equal to what is stored.
  UserResource same = stored;
  UserResource dnd;
  dnd.availability = "dnd";
  UserResource away;
  away.availability = "away";
  UserResource keys;
  // "level" equals the stored value, so the new key "wins" alone makes this a change, though its
  // value is empty.
  keys.arx = {{"level", "30"}, {"wins", ""}};
  UserResource status;
  status.statusMessage = "";
  UserResource identity;
  identity.id = 5;
  identity.lastSeenOnlineTimestamp = "2026-01-01T00:00:00.000Z";
  const Case cases[] = {
      {"an empty update changes nothing", empty, false},
      {"the same values change nothing", same, false},
      {"dnd changes the availability but not the one to restore", dnd, true},
      {"away becomes the one to restore too", away, true},
      {"a new key, even empty, is a change; an equal one is not", keys, true},
      {"an empty status message differs from none", status, true},
      {"the id and last-seen time are never merged", identity, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each row because the signals pile up over the table.
    size_t before = seen.changes.size();
    storage.UpdateMe(c.update, true);
    EXPECT_EQ(seen.changes.size(), before + (c.changed ? 1 : 0));
  }
  OwnRecord me = storage.GetMe();
  EXPECT_EQ(me.id, 1001u);
  EXPECT_FALSE(me.lastSeenOnlineTimestamp);
  EXPECT_EQ(me.availability, "away");
  EXPECT_EQ(me.restoreAvailability, "away");
  EXPECT_EQ(me.arx, (std::map<std::string, std::string>{
                        {"level", "30"}, {"gameStatus", "outOfGame"}, {"wins", ""}}));
  EXPECT_EQ(me.statusMessage, "");
  // The signal carries the merged record: the update set only the availability, while the name and
  // icon come from the stored record.
  EXPECT_EQ(seen.changes[0], "dnd/Ravenholt/7");

  // Without notify nothing is announced, but the change is kept.
  UserResource quiet;
  quiet.icon = 8;
  size_t before = seen.changes.size();
  // The returned record already has the update merged in.
  EXPECT_EQ(storage.UpdateMe(quiet, false).icon, 8);
  EXPECT_EQ(seen.changes.size(), before);
}

TEST(ChatStorageOwnRecord, ChangesReachThePlayersParticipantEntries) {
  using Orvo::Client::Api::UserResource;
  ChatStorage storage;
  OwnRecord stored;
  stored.id = 1001;
  storage.StoreMe(stored);
  UserResource own;
  own.id = 1001;
  own.name = "Ravenholt in the room";
  UserResource other;
  other.id = 1002;
  other.availability = "chat";
  // The player is listed in two places under id 1001, once beside another user who must stay
  // untouched.
  storage.PutParticipant("room-a", own);
  storage.PutParticipant("room-a", other);
  storage.PutParticipant("1002", own);
  struct Seen : net::SignalReceiver {
    std::vector<std::string> changed;
  } seen;
  storage.ParticipantChanged.Connect(&seen, [&](const std::string& id, const UserResource& p) {
    seen.changed.push_back(id + ":" + std::to_string(p.id) + ":" + p.availability);
  });
  UserResource update;
  update.availability = "away";
  update.icon = 12;
  update.arx["gameStatus"] = "inQueue";
  // Passing false silences the announcement of the own record, but participant entries are still
  // announced.
  storage.UpdateMe(update, false);
  // The order is by conversation id and not by insertion: "1002" sorts before "room-a" although it
  // was filled last.
  EXPECT_EQ(seen.changed, (std::vector<std::string>{"1002:1001:away", "room-a:1001:away"}));
  UserResource in_room = storage.Participants("room-a")[0];
  // The update carries no name, so the one used in the room survives.
  EXPECT_EQ(in_room.name, "Ravenholt in the room");
  EXPECT_EQ(in_room.icon, 12);
  EXPECT_EQ(in_room.arx["gameStatus"], "inQueue");
  EXPECT_EQ(storage.Participants("room-a")[1].availability, "chat");
}

}  // namespace
}  // namespace arx::chat
