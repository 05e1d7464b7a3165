/*
 * Holds the chat model's tables in memory behind one lock and tells listeners about changes
 * through events raised after that lock is released. An edit opens a Scope, changes its table and
 * queues a notice carrying a copy of what changed; when the outermost Scope ends, Leave unlocks
 * and runs the notices in the order they were queued. Reads open a Scope too and hand out copies,
 * apart from the visiting and testing methods, which run their callbacks under the lock. Since
 * scopes nest, methods here call one another in the middle of an edit, and the events of the whole
 * edit still come out together at its end.
 */
#include "chat/domain/chat_storage.h"

#include <algorithm>
#include <utility>

#include "runtime/log.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using Orvo::Client::Api::UserResource;
using Scope = ChatStorage::EditScope;

// The lock and the queue -----------------------------------------------------------

void ChatStorage::Enter() const {
  // The same thread locks again for each nested scope, so the mutex has to be a recursive one. The
  // depth is counted only after locking, because the mutex guards the counter as well.
  mutex_.lock();
  ++depth_;
}

// Only the outermost release delivers notices. With two nested scopes the depth goes 2, 1, 0: the
// inner Leave just unlocks once, and the outer one empties the queue. The handlers run on the
// thread that ends the edit, before the editing call returns to its caller.
void ChatStorage::Leave() const {
  if (--depth_ > 0) {
    mutex_.unlock();
    return;
  }
  // The queue is swapped out while the lock still guards it, so each notice runs once, and
  // whatever a handler queues by editing the storage goes into a new batch of its own.
  std::vector<std::function<void()>> due;
  due.swap(queued_);
  mutex_.unlock();
  // Without the lock, a handler may call back into the storage or wait for another thread that
  // needs it. The tables may have moved on by now, which is why the notices carry copies rather
  // than references into them.
  for (const std::function<void()>& notice : due) notice();
}

// Takes no lock and wakes nobody: call it inside a Scope, whose outermost end delivers the notice.
void ChatStorage::Queue(std::function<void()> notice) { queued_.push_back(std::move(notice)); }

// Inside an edit the action waits for the outermost release and runs after the notices queued
// before it. Called outside any edit, its own Scope is the outermost, so the action runs before
// this method returns.
void ChatStorage::AfterRelease(std::function<void()> action) {
  Scope scope(*this);
  Queue(std::move(action));
}

// Identity and the own record ------------------------------------------------------

void ChatStorage::SetIdentity(const xmpp::Jid& address, uint64_t id, const std::string& name) {
  Scope scope(*this);
  own_address_ = address;
  own_id_ = id;
  own_name_ = name;
}

xmpp::Jid ChatStorage::OwnAddress() const {
  Scope scope(*this);
  return own_address_;
}

uint64_t ChatStorage::OwnId() const {
  Scope scope(*this);
  return own_id_;
}

std::string ChatStorage::OwnName() const {
  Scope scope(*this);
  return own_name_;
}

OwnRecord ChatStorage::GetMe() const {
  Scope scope(*this);
  return me_;
}

std::optional<std::string> ChatStorage::OwnGameData(const std::string& key) const {
  Scope scope(*this);
  auto it = me_.arx.find(key);
  if (it == me_.arx.end()) return std::nullopt;
  return it->second;
}

void ChatStorage::StoreMe(const OwnRecord& me) {
  Scope scope(*this);
  me_ = me;
  // The event takes only the UserResource part of the own record; whatever else OwnRecord holds
  // stays here.
  Queue([this, copy = UserResource(me_)] { MeCreated.Raise(copy); });
}

// Merges the update into the own record and carries the result into each participant list that
// holds the player. `notify` governs MeChanged alone: the participant events are queued whenever
// the merge reports a change. Returns the record as it stands afterwards, changed or not.
OwnRecord ChatStorage::UpdateMe(const UserResource& update, bool notify) {
  Scope scope(*this);
  if (!MergeOwnRecord(me_, update)) return me_;
  if (notify) Queue([this, copy = UserResource(me_)] { MeChanged.Raise(copy); });
  // The player's entries in conversations show the player's own presence.
  for (auto& [conversation_id, participants] : participants_) {
    for (UserResource& participant : participants) {
      if (participant.id != me_.id) continue;
      participant.icon = me_.icon;
      participant.availability = me_.availability;
      participant.statusMessage = me_.statusMessage;
      participant.lastSeenOnlineTimestamp = me_.lastSeenOnlineTimestamp;
      participant.arx = me_.arx;
      // `conversation_id` is a structured binding, which a C++17 lambda cannot capture by its
      // plain name, hence the capture under a new one.
      Queue(
          [this, id = conversation_id, copy = participant] { ParticipantChanged.Raise(id, copy); });
    }
  }
  return me_;
}

bool ChatStorage::potato_mode() const {
  Scope scope(*this);
  return potato_mode_;
}

void ChatStorage::set_potato_mode(bool enabled) {
  Scope scope(*this);
  potato_mode_ = enabled;
}

// Friends ----------------------------------------------------------------------

std::vector<FriendEntry> ChatStorage::Friends() const {
  Scope scope(*this);
  std::vector<FriendEntry> list;
  list.reserve(friends_.size());
  for (const auto& [id, entry] : friends_) list.push_back(entry);
  return list;
}

std::vector<ChatStorage::FriendResource> ChatStorage::FriendResources() const {
  Scope scope(*this);
  std::vector<FriendResource> list;
  list.reserve(friends_.size());
  for (const auto& [id, entry] : friends_) list.push_back(entry.resource);
  return list;
}

// Reads the friends without copying them. `count` is called once, before the first `visit`, so the
// receiver can reserve room, and the lock held throughout keeps that number true. The references
// end with each call, and a callback must not add or remove friends: on this thread the lock would
// let it through, and the loop would lose its place.
void ChatStorage::VisitFriendResources(
    const std::function<void(size_t)>& count,
    const std::function<void(const FriendResource&)>& visit) const {
  Scope scope(*this);
  count(friends_.size());
  for (const auto& [id, entry] : friends_) visit(entry.resource);
}

std::optional<FriendEntry> ChatStorage::FindFriend(uint64_t id) const {
  Scope scope(*this);
  auto it = friends_.find(id);
  if (it == friends_.end()) return std::nullopt;
  return it->second;
}

void ChatStorage::PutFriend(FriendEntry entry) {
  Scope scope(*this);
  // Taken out first, since the entry is moved into the table on the next line; the events below
  // read the stored record for the same reason.
  const uint64_t id = entry.resource.id;
  auto [it, added] = friends_.insert_or_assign(id, std::move(entry));
  if (!added) {
    QueueFriendChanged(it->second.resource);
    return;
  }
  Queue([this, copy = it->second.resource] { FriendAdded.Raise(copy); });
}

// Gives direct access to the stored entry, or null for an unknown id. The caller must hold a Scope
// for as long as it uses the pointer, and must call QueueFriendChanged itself if listeners are to
// hear of what it alters.
FriendEntry* ChatStorage::StoredFriend(uint64_t id) {
  auto it = friends_.find(id);
  return it == friends_.end() ? nullptr : &it->second;
}

void ChatStorage::QueueFriendChanged(const FriendResource& changed) {
  Queue([this, copy = changed] { FriendChanged.Raise(copy); });
}

bool ChatStorage::RemoveFriend(uint64_t id) {
  Scope scope(*this);
  if (friends_.erase(id) == 0) return false;
  Queue([this, id] { FriendRemoved.Raise(id); });
  return true;
}

void ChatStorage::StoreFriendQuietly(const FriendEntry& entry) {
  Scope scope(*this);
  auto it = friends_.find(entry.resource.id);
  // An unknown id is ignored, so a late write cannot bring back a friend who was removed in the
  // meantime.
  if (it != friends_.end()) it->second = entry;
}

// Swaps the whole list and announces it with one event, not one per friend; friends missing from
// the new list get no FriendRemoved. When an id comes twice, the later entry wins.
void ChatStorage::ReplaceFriends(std::vector<FriendEntry> friends) {
  Scope scope(*this);
  friends_.clear();
  for (FriendEntry& entry : friends) {
    uint64_t id = entry.resource.id;
    friends_.insert_or_assign(id, std::move(entry));
  }
  // Read back from the table, since the entries of `friends` have been moved from and may have
  // contained duplicates.
  Queue([this, copy = FriendResources()] { FriendListCreated.Raise(copy); });
}

bool ChatStorage::standard_server() const {
  Scope scope(*this);
  return standard_server_;
}

void ChatStorage::set_standard_server(bool standard) {
  Scope scope(*this);
  standard_server_ = standard;
}

bool ChatStorage::roster_loaded() const {
  Scope scope(*this);
  return roster_loaded_;
}

void ChatStorage::set_roster_loaded(bool loaded) {
  Scope scope(*this);
  roster_loaded_ = loaded;
}

// Keeps presences for a later TakeQueuedPresences, at most one for each pair of player and
// address, and drops the oldest once the limit is passed.
void ChatStorage::QueuePresence(const PresenceInfo& presence) {
  Scope scope(*this);
  // The address carries the resource, so one sender's desktop and phone keep
  // one entry each.
  auto same = std::find_if(
      queued_presences_.begin(), queued_presences_.end(), [&](const PresenceInfo& queued) {
        return queued.player_id == presence.player_id && queued.address == presence.address;
      });
  // Erasing and appending, rather than overwriting in place, keeps the queue in order of latest
  // arrival: with A, B, C queued, a new A gives B, C, A, and B is then the first to go when room
  // runs out.
  if (same != queued_presences_.end()) queued_presences_.erase(same);
  queued_presences_.push_back(presence);
  while (queued_presences_.size() > kMaxQueuedPresences) queued_presences_.pop_front();
}

size_t ChatStorage::queued_presence_count() const {
  Scope scope(*this);
  return queued_presences_.size();
}

std::vector<PresenceInfo> ChatStorage::TakeQueuedPresences() {
  Scope scope(*this);
  std::vector<PresenceInfo> taken(std::make_move_iterator(queued_presences_.begin()),
                                  std::make_move_iterator(queued_presences_.end()));
  // Moving the elements out leaves their emptied shells in the queue, so it still has to be
  // cleared; this way each presence is handed out once.
  queued_presences_.clear();
  return taken;
}

// Friend groups ------------------------------------------------------------------

std::vector<ChatStorage::GroupResource> ChatStorage::Groups() const {
  Scope scope(*this);
  std::vector<GroupResource> list;
  list.reserve(groups_.size());
  for (const auto& [name, group] : groups_) list.push_back(group);
  return list;
}

std::optional<ChatStorage::GroupResource> ChatStorage::FindGroup(const std::string& name) const {
  Scope scope(*this);
  auto it = groups_.find(name);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

// The table is keyed by name, so looking up an id means walking through it. The two meta groups
// are not in it; MetaGroup answers for those.
std::optional<ChatStorage::GroupResource> ChatStorage::FindGroupById(uint32_t id) const {
  Scope scope(*this);
  for (const auto& [name, group] : groups_) {
    if (group.id == id) return group;
  }
  return std::nullopt;
}

// The number is used up by asking for it, whether or not a group is stored with it afterwards.
uint32_t ChatStorage::NextGroupId() {
  Scope scope(*this);
  return next_group_id_++;
}

void ChatStorage::PutGroup(const GroupResource& group) {
  Scope scope(*this);
  auto [it, added] = groups_.insert_or_assign(group.name, group);
  // `added` is a structured binding and needs the explicit capture under C++17.
  Queue([this, added = added, copy = it->second] {
    if (added) {
      GroupAdded.Raise(copy);
    } else {
      GroupChanged.Raise(copy);
    }
  });
}

bool ChatStorage::RemoveGroup(const std::string& name) {
  Scope scope(*this);
  auto it = groups_.find(name);
  if (it == groups_.end()) return false;
  // Listeners know a group by its id while the table knows it by name, so the id is read before
  // the entry goes.
  uint32_t id = it->second.id;
  groups_.erase(it);
  Queue([this, id] { GroupRemoved.Raise(id); });
  return true;
}

// The name is the key, so a rename takes the entry out and files it again. Listeners get a single
// GroupChanged instead of a removal and an addition, which they can match only if `renamed`
// carries the group's old id. Returns false, with nothing stored, when the old name is unknown.
bool ChatStorage::RenameGroup(const std::string& old_name, const GroupResource& renamed) {
  Scope scope(*this);
  if (groups_.erase(old_name) == 0) return false;
  groups_.insert_or_assign(renamed.name, renamed);
  Queue([this, copy = renamed] { GroupChanged.Raise(copy); });
  return true;
}

bool ChatStorage::offline_group_enabled() const {
  Scope scope(*this);
  return offline_group_enabled_;
}

bool ChatStorage::mobile_group_enabled() const {
  Scope scope(*this);
  return mobile_group_enabled_;
}

bool ChatStorage::MetaGroupEnabled(uint32_t id) const {
  Scope scope(*this);
  if (id == kOfflineGroupId) return offline_group_enabled_;
  return id == kMobileGroupId && mobile_group_enabled_;
}

// Any id other than the offline group's gets the mobile group's answer, so ask only about one of
// these two.
bool ChatStorage::MetaGroupCollapsed(uint32_t id) const {
  Scope scope(*this);
  return id == kOfflineGroupId ? offline_group_collapsed_ : mobile_group_collapsed_;
}

// The meta groups have no stored record: one is put together from its flags on request, and there
// is none while the group is switched off.
std::optional<ChatStorage::GroupResource> ChatStorage::MetaGroup(uint32_t id) const {
  Scope scope(*this);
  if (id == kOfflineGroupId && offline_group_enabled_)
    return GroupResource{kOfflineGroupId, kOfflineGroupName, true, -1, offline_group_collapsed_};
  if (id == kMobileGroupId && mobile_group_enabled_)
    return GroupResource{kMobileGroupId, kMobileGroupName, true, -1, mobile_group_collapsed_};
  return std::nullopt;
}

// Turns a meta group on or off; other ids are ignored. The collapsed state is stored in either
// case, but when the group was already on or off as asked, nothing is announced, not even a
// changed collapsed state.
void ChatStorage::SwitchMetaGroup(uint32_t id, bool enabled, bool collapsed) {
  Scope scope(*this);
  bool offline = id == kOfflineGroupId;
  if (!offline && id != kMobileGroupId) return;
  bool& on = offline ? offline_group_enabled_ : mobile_group_enabled_;
  (offline ? offline_group_collapsed_ : mobile_group_collapsed_) = collapsed;
  if (on == enabled) return;
  on = enabled;
  if (enabled) {
    // MetaGroup answers only for an enabled group, so the flag must be set before this call;
    // otherwise there would be no value to dereference.
    Queue([this, copy = *MetaGroup(id)] { GroupAdded.Raise(copy); });
  } else {
    Queue([this, id] { GroupRemoved.Raise(id); });
  }
}

void ChatStorage::SetMetaGroupCollapsed(uint32_t id, bool collapsed) {
  Scope scope(*this);
  if (id != kOfflineGroupId && id != kMobileGroupId) return;
  (id == kOfflineGroupId ? offline_group_collapsed_ : mobile_group_collapsed_) = collapsed;
  // A group that is switched off remembers the new state without an event, since listeners do not
  // have it at that moment.
  if (std::optional<GroupResource> group = MetaGroup(id)) {
    Queue([this, copy = *group] { GroupChanged.Raise(copy); });
  }
}

// Friend requests ----------------------------------------------------------------

std::vector<ChatStorage::FriendRequestResource> ChatStorage::FriendRequests() const {
  Scope scope(*this);
  std::vector<FriendRequestResource> list;
  list.reserve(friend_requests_.size());
  for (const auto& [id, request] : friend_requests_) list.push_back(request);
  return list;
}

std::optional<ChatStorage::FriendRequestResource> ChatStorage::FindFriendRequest(
    uint64_t id) const {
  Scope scope(*this);
  auto it = friend_requests_.find(id);
  if (it == friend_requests_.end()) return std::nullopt;
  return it->second;
}

// Logs and records that something did not fit, once per key until ClearSessionTables empties the
// set of keys. All friend requests share one key, while participants use one per conversation, so
// a crowded room does not fill the error list with one error per refused occupant.
void ChatStorage::ReportNotHeld(const std::string& key, const std::string& from,
                                const char* condition, const std::string& text) {
  Scope scope(*this);
  if (!reported_full_.insert(key).second) return;
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg, "not held (%s): %s", condition, text.c_str());
  RecordError(from, 507, condition, text);
}

namespace {

std::string RequestsNotHeld(size_t count) {
  return std::to_string(count) + " friend request(s) past the " +
         std::to_string(ChatStorage::kMaxFriendRequests) + " held";
}

}  // namespace

bool ChatStorage::PutFriendRequest(const FriendRequestResource& request) {
  Scope scope(*this);
  // A full table refuses new ids only; a request already held can still be updated, as that takes
  // no more room.
  if (friend_requests_.size() >= kMaxFriendRequests && !friend_requests_.count(request.id)) {
    ReportNotHeld("friend-requests", "", "friend-requests-not-held", RequestsNotHeld(1));
    return false;
  }
  auto [it, added] = friend_requests_.insert_or_assign(request.id, request);
  Queue([this, added = added, copy = it->second] {
    if (added) {
      FriendRequestAdded.Raise(copy);
    } else {
      FriendRequestChanged.Raise(copy);
    }
  });
  return true;
}

bool ChatStorage::RemoveFriendRequest(uint64_t id) {
  Scope scope(*this);
  if (friend_requests_.erase(id) == 0) return false;
  Queue([this, id] { FriendRequestRemoved.Raise(id); });
  return true;
}

// Replaces the table, keeps the first requests up to the limit and announces the result as one
// list. The ones left over are counted and reported together after the loop, rather than one by
// one.
void ChatStorage::ReplaceFriendRequests(std::vector<FriendRequestResource> requests) {
  Scope scope(*this);
  friend_requests_.clear();
  size_t not_held = 0;
  for (FriendRequestResource& request : requests) {
    uint64_t id = request.id;
    // If the limit were 2, the ids 5, 6, 7, 5 would leave 6 and the second copy of 5, with 7
    // counted as not held: the repeated 5 replaces its earlier entry and needs no new place.
    if (friend_requests_.size() >= kMaxFriendRequests && !friend_requests_.count(id)) {
      ++not_held;
      continue;
    }
    friend_requests_.insert_or_assign(id, std::move(request));
  }
  // Built from the table, so listeners see only what was kept; the entries of `requests` that were
  // stored have been moved from.
  Queue([this, copy = FriendRequests()] { FriendRequestListCreated.Raise(copy); });
  if (not_held != 0)
    ReportNotHeld("friend-requests", "", "friend-requests-not-held", RequestsNotHeld(not_held));
}

// Blocked players ----------------------------------------------------------------

std::vector<ChatStorage::BlockedPlayerResource> ChatStorage::BlockedPlayers() const {
  Scope scope(*this);
  return blocked_;
}

bool ChatStorage::IsBlocked(uint64_t id) const {
  Scope scope(*this);
  return std::any_of(blocked_.begin(), blocked_.end(),
                     [id](const BlockedPlayerResource& p) { return p.id == id; });
}

bool ChatStorage::AddBlockedPlayer(const BlockedPlayerResource& player) {
  Scope scope(*this);
  // The check and the insertion share one scope, so two threads blocking the same player cannot
  // both add an entry.
  if (IsBlocked(player.id)) return false;
  blocked_.push_back(player);
  Queue([this, player] { BlockedPlayerAdded.Raise(player); });
  return true;
}

bool ChatStorage::RemoveBlockedPlayer(uint64_t id) {
  Scope scope(*this);
  auto it = std::find_if(blocked_.begin(), blocked_.end(),
                         [id](const BlockedPlayerResource& p) { return p.id == id; });
  if (it == blocked_.end()) return false;
  blocked_.erase(it);
  Queue([this, id] { BlockedPlayerRemoved.Raise(id); });
  return true;
}

void ChatStorage::ReplaceBlockedPlayers(std::vector<BlockedPlayerResource> players) {
  Scope scope(*this);
  // Stored in the given order and without AddBlockedPlayer's check for duplicates; listeners get
  // the whole list instead of single additions and removals.
  blocked_ = std::move(players);
  Queue([this, copy = blocked_] { BlockedListChanged.Raise(copy); });
}

// Conversations ------------------------------------------------------------------

std::vector<ConversationEntry> ChatStorage::Conversations() const {
  Scope scope(*this);
  return conversations_;
}

std::vector<ChatStorage::ConversationResource> ChatStorage::ConversationResources() const {
  Scope scope(*this);
  std::vector<ConversationResource> list;
  list.reserve(conversations_.size());
  for (const ConversationEntry& entry : conversations_) list.push_back(entry.resource);
  return list;
}

// Takes no lock: the caller holds a Scope. The iterator points into a vector, so it is void after
// the next insertion or removal of a conversation.
std::vector<ConversationEntry>::iterator ChatStorage::FindStored(const std::string& id) {
  return std::find_if(conversations_.begin(), conversations_.end(),
                      [&](const ConversationEntry& c) { return c.resource.id == id; });
}

std::optional<ConversationEntry> ChatStorage::FindConversation(const std::string& id) const {
  Scope scope(*this);
  for (const ConversationEntry& entry : conversations_) {
    if (entry.resource.id == id) return entry;
  }
  return std::nullopt;
}

std::optional<ConversationEntry> ChatStorage::FindConversationByAddress(
    const std::string& address) const {
  Scope scope(*this);
  for (const ConversationEntry& entry : conversations_) {
    if (entry.address == address) return entry;
  }
  return std::nullopt;
}

// Stores a conversation at the end of the list, even one that was there already: from A, B, C,
// putting A gives B, C, A. UpdateConversation is the one that keeps the place, and it refuses an
// unknown id instead of adding it.
void ChatStorage::PutConversation(const ConversationEntry& entry) {
  Scope scope(*this);
  auto it = FindStored(entry.resource.id);
  bool added = it == conversations_.end();
  if (!added) conversations_.erase(it);
  conversations_.push_back(entry);
  Queue([this, added = added, copy = entry.resource] {
    if (added) {
      ConversationAdded.Raise(copy);
    } else {
      ConversationChanged.Raise(copy);
    }
  });
}

bool ChatStorage::UpdateConversation(const ConversationEntry& entry) {
  Scope scope(*this);
  if (!StoreConversationQuietly(entry)) return false;
  Queue([this, copy = entry.resource] { ConversationChanged.Raise(copy); });
  return true;
}

// Overwrites the stored entry in its place without an event, so the caller decides whether and
// when to announce it. False means the conversation is not held and nothing was stored.
bool ChatStorage::StoreConversationQuietly(const ConversationEntry& entry) {
  Scope scope(*this);
  auto it = FindStored(entry.resource.id);
  if (it == conversations_.end()) return false;
  *it = entry;
  return true;
}

bool ChatStorage::RemoveConversation(const std::string& id) {
  Scope scope(*this);
  auto it = FindStored(id);
  if (it == conversations_.end()) return false;
  conversations_.erase(it);
  // Messages and participants are filed by conversation id in tables of their own and would
  // outlive the conversation otherwise. Its muted, closed and active marks are left as they are.
  messages_.erase(id);
  participants_.erase(id);
  Queue([this, id] { ConversationRemoved.Raise(id); });
  return true;
}

// Counts every conversation whose type is not "chat", whatever that type is.
size_t ChatStorage::GroupConversationCount() const {
  Scope scope(*this);
  return static_cast<size_t>(
      std::count_if(conversations_.begin(), conversations_.end(),
                    [](const ConversationEntry& c) { return c.resource.type != "chat"; }));
}

void ChatStorage::ConversationListLoaded() {
  Scope scope(*this);
  // The exchange sets the flag and returns its former value, so the first call announces the list
  // as created and later ones as changed. ClearSessionTables does not reset the flag.
  bool created = !std::exchange(conversation_list_created_, true);
  Queue([this, created, copy = ConversationResources()] {
    if (created) {
      ConversationListCreated.Raise(copy);
    } else {
      ConversationListChanged.Raise(copy);
    }
  });
}

// Messages -----------------------------------------------------------------------

size_t ChatStorage::messages_per_conversation() const {
  Scope scope(*this);
  return messages_per_conversation_;
}

void ChatStorage::SetMessagesPerConversation(size_t count) {
  Scope scope(*this);
  messages_per_conversation_ = count;
  // Existing lists take the new limit at once; lists made later get it from ListOf.
  for (auto& [id, list] : messages_) list.set_capacity(count, own_id_);
}

DroppedTraffic ChatStorage::DroppedTrafficOf(const std::string& conversation_id) const {
  Scope scope(*this);
  auto it = messages_.find(conversation_id);
  if (it == messages_.end()) return {};
  return it->second.dropped_traffic();
}

// Creates the list on first use, with the current message limit. It takes no lock, so the
// reference needs a Scope held by the caller. The read methods search the table themselves
// instead, because a list made by reading would turn the answer of HasMessageList to true.
MessageList& ChatStorage::ListOf(const std::string& conversation_id) {
  auto it = messages_.find(conversation_id);
  if (it == messages_.end())
    it = messages_
             .emplace(conversation_id,
                      MessageList(messages_per_conversation_, kMaxTextBytesPerConversation))
             .first;
  return it->second;
}

std::vector<ChatStorage::MessageResource> ChatStorage::Messages(
    const std::string& conversation_id) const {
  Scope scope(*this);
  auto it = messages_.find(conversation_id);
  if (it == messages_.end()) return {};
  return it->second.Resources();
}

// Visits the messages in place, under the lock, after giving their number once. Returns false
// without calling either callback when there is no list; an empty list still gets its count of 0.
// Messages answers both cases with an empty vector.
bool ChatStorage::VisitMessages(const std::string& conversation_id,
                                const std::function<void(size_t)>& count,
                                const std::function<void(const MessageResource&)>& visit) const {
  Scope scope(*this);
  auto it = messages_.find(conversation_id);
  if (it == messages_.end()) return false;
  count(it->second.size());
  it->second.ForEachResource(visit);
  return true;
}

std::vector<MessageEntry> ChatStorage::MessageEntries(const std::string& conversation_id) const {
  Scope scope(*this);
  auto it = messages_.find(conversation_id);
  if (it == messages_.end()) return {};
  return it->second.Entries();
}

std::string ChatStorage::NewestTrafficTimestamp(const std::string& conversation_id) const {
  Scope scope(*this);
  auto it = messages_.find(conversation_id);
  return it == messages_.end() ? std::string() : it->second.newest_traffic_timestamp();
}

bool ChatStorage::HasMessageList(const std::string& conversation_id) const {
  Scope scope(*this);
  return messages_.count(conversation_id) != 0;
}

bool ChatStorage::AnyMessage(const std::string& conversation_id,
                             const std::function<bool(const MessageEntry&)>& test) const {
  Scope scope(*this);
  auto it = messages_.find(conversation_id);
  return it != messages_.end() && it->second.AnyOf(test);
}

// Files a message in a known conversation, then lets the optional `rule` adjust the conversation
// and the list before anything is copied or announced. Returns nothing for an unknown conversation
// or when the list calls the message a copy; `rule` is not run then and no event is raised.
std::optional<MessageEntry> ChatStorage::AddMessage(const std::string& conversation_id,
                                                    MessageEntry message, const MessageRule& rule,
                                                    bool announce) {
  Scope scope(*this);
  auto conversation = FindStored(conversation_id);
  if (conversation == conversations_.end()) return std::nullopt;
  // In place: a copy of the list per message made each message cost as much
  // as the whole conversation.
  MessageList& messages = ListOf(conversation_id);
  const MessageList::Added filed = messages.Add(std::move(message), own_id_);
  if (filed == MessageList::Added::kCopy) return std::nullopt;
  const bool replaced = filed == MessageList::Added::kReplaced;
  // The rule runs under the lock and on the stored conversation itself, so what it changes there
  // is part of this same edit and of the event below. It learns whether the message replaced one
  // already held.
  if (rule) rule(*conversation, messages, replaced);
  // Read back from the end of the list, as the argument was moved into it and the rule may have
  // altered it since. The rule must therefore leave the list non-empty with this message last.
  MessageEntry added = messages.Entry(messages.size() - 1);
  if (announce) {
    Queue(
        [this, id = conversation_id, conversation = conversation->resource, copy = added.resource] {
          // The conversation goes first, so that a listener handling the new message has already
          // been given the state the rule left. Without `announce` neither event is raised, and
          // the caller has only the returned entry to go by.
          ConversationChanged.Raise(conversation);
          MessageAdded.Raise(id, copy);
        });
  }
  return added;
}

// Replaces the messages without an event. The list is created even for an empty vector, so
// HasMessageList tells a conversation whose history is stored but empty from one with no list yet.
void ChatStorage::StoreMessagesQuietly(const std::string& conversation_id,
                                       std::vector<MessageEntry> messages) {
  Scope scope(*this);
  MessageList& list = ListOf(conversation_id);
  if (messages.empty()) {
    list.Clear();
  } else {
    list.Assign(std::move(messages), own_id_);
  }
}

void ChatStorage::ReplaceMessages(const std::string& conversation_id,
                                  std::vector<MessageEntry> messages) {
  Scope scope(*this);
  StoreMessagesQuietly(conversation_id, std::move(messages));
  // The argument has been moved from, so the event's copy comes from what the list now holds.
  Queue([this, id = conversation_id, copy = Messages(conversation_id)] {
    MessagesChanged.Raise(id, copy);
  });
}

// Participants -------------------------------------------------------------------

std::vector<UserResource> ChatStorage::Participants(const std::string& conversation_id) const {
  Scope scope(*this);
  auto it = participants_.find(conversation_id);
  if (it == participants_.end()) return {};
  return it->second;
}

bool ChatStorage::HasParticipantList(const std::string& conversation_id) const {
  Scope scope(*this);
  return participants_.count(conversation_id) != 0;
}

void ChatStorage::StoreParticipantsQuietly(const std::string& conversation_id,
                                           std::vector<UserResource> participants) {
  Scope scope(*this);
  participants_[conversation_id] = std::move(participants);
}

// Adds or updates an occupant by id. False means that the list is full and the occupant is new to
// it; somebody already listed is updated even then. With `announce` off the change is stored
// without an event.
bool ChatStorage::PutParticipant(const std::string& conversation_id,
                                 const UserResource& participant, bool announce) {
  Scope scope(*this);
  // The lookup creates a missing list, after which HasParticipantList answers true.
  std::vector<UserResource>& list = participants_[conversation_id];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const UserResource& u) { return u.id == participant.id; });
  bool added = it == list.end();
  if (added && list.size() >= kMaxParticipants) {
    ReportNotHeld("participants:" + conversation_id, conversation_id, "participants-not-listed",
                  "occupants past the " + std::to_string(kMaxParticipants) +
                      " listed of conversation " + conversation_id);
    return false;
  }
  if (added) {
    list.push_back(participant);
  } else {
    *it = participant;
  }
  if (!announce) return true;
  Queue([this, id = conversation_id, added, copy = participant] {
    if (added) {
      ParticipantAdded.Raise(id, copy);
    } else {
      ParticipantChanged.Raise(id, copy);
    }
  });
  return true;
}

// Updates an occupant only where one is already listed; unlike PutParticipant it creates neither a
// list nor an entry, and false says that there was nothing to refresh.
bool ChatStorage::RefreshParticipant(const std::string& conversation_id,
                                     const UserResource& participant, bool publish) {
  Scope scope(*this);
  auto list = participants_.find(conversation_id);
  if (list == participants_.end()) return false;
  auto it = std::find_if(list->second.begin(), list->second.end(),
                         [&](const UserResource& u) { return u.id == participant.id; });
  if (it == list->second.end()) return false;
  *it = participant;
  if (publish) {
    Queue([this, id = conversation_id, copy = participant] { ParticipantChanged.Raise(id, copy); });
  }
  return true;
}

UserResource ChatStorage::ParticipantOf(const Orvo::Client::Api::FriendResource& f) {
  // Filled by position, so this order has to follow the members of UserResource; a change in their
  // order there needs the same change here.
  return {f.id, f.name, f.icon, f.availability, f.statusMessage, f.lastSeenOnlineTimestamp, f.arx};
}

bool ChatStorage::RemoveParticipant(const std::string& conversation_id, uint64_t participant_id) {
  Scope scope(*this);
  auto found = participants_.find(conversation_id);
  if (found == participants_.end()) return false;
  std::vector<UserResource>& list = found->second;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const UserResource& u) { return u.id == participant_id; });
  if (it == list.end()) return false;
  // A list that loses its last occupant stays, empty, and still counts for HasParticipantList.
  list.erase(it);
  Queue([this, id = conversation_id, participant_id] {
    ParticipantRemoved.Raise(id, participant_id);
  });
  return true;
}

// Muted, closed and active conversations -----------------------------------------

std::set<std::string> ChatStorage::MutedConversations() const {
  Scope scope(*this);
  return muted_;
}

bool ChatStorage::IsMuted(const std::string& conversation_id) const {
  Scope scope(*this);
  return muted_.count(conversation_id) != 0;
}

void ChatStorage::SetMuted(const std::string& conversation_id, bool muted) {
  Scope scope(*this);
  // Both branches tell whether the set really changed, so muting a muted conversation or unmuting
  // an unmuted one raises nothing. The event carries the whole set, not the one id.
  bool changed = muted ? muted_.insert(conversation_id).second : muted_.erase(conversation_id) != 0;
  if (!changed) return;
  Queue([this, copy = muted_] { MutedConversationsChanged.Raise(copy); });
}

// Fills the set without an event, unlike SetMuted; LoadClosedConversations does the same for
// closing times.
void ChatStorage::LoadMutedConversations(std::set<std::string> muted) {
  Scope scope(*this);
  muted_ = std::move(muted);
}

std::map<std::string, uint64_t> ChatStorage::ClosedConversations() const {
  Scope scope(*this);
  return closed_;
}

void ChatStorage::SetClosed(const std::string& conversation_id, uint64_t closed_at_ms) {
  Scope scope(*this);
  // Closing again overwrites the time and is announced each time, whereas ClearClosed stays silent
  // when there was no entry to remove.
  closed_[conversation_id] = closed_at_ms;
  Queue([this, copy = closed_] { ClosedConversationsChanged.Raise(copy); });
}

void ChatStorage::ClearClosed(const std::string& conversation_id) {
  Scope scope(*this);
  if (closed_.erase(conversation_id) == 0) return;
  Queue([this, copy = closed_] { ClosedConversationsChanged.Raise(copy); });
}

void ChatStorage::LoadClosedConversations(std::map<std::string, uint64_t> closed) {
  Scope scope(*this);
  closed_ = std::move(closed);
}

std::optional<std::string> ChatStorage::ActiveConversation() const {
  Scope scope(*this);
  return active_conversation_;
}

void ChatStorage::SetActiveConversation(const std::string& id) {
  Scope scope(*this);
  active_conversation_ = id;
  Queue([this, id] { ActiveConversationSet.Raise(id); });
}

void ChatStorage::ClearActiveConversation() {
  Scope scope(*this);
  if (!active_conversation_) return;
  active_conversation_.reset();
  Queue([this] { ActiveConversationCleared.Raise(); });
}

// Clears the active conversation only if it is still `id`: with "a" active, asking for "b" returns
// false and leaves "a". An empty optional equals no string, so having none active gives false too.
// Comparing and clearing in one scope keeps another thread from activating a different
// conversation in between.
bool ChatStorage::ClearActiveConversation(const std::string& id) {
  Scope scope(*this);
  if (active_conversation_ != id) return false;
  ClearActiveConversation();
  return true;
}

// Session end --------------------------------------------------------------------

void ChatStorage::ClearSessionTables() {
  Scope scope(*this);
  // The ids are gathered before the tables are cleared, because the notice needs them when the
  // entries are gone. By the time the first removal is raised, all the tables have been emptied,
  // not just the friends.
  std::vector<uint64_t> friends;
  for (const auto& [id, entry] : friends_) friends.push_back(id);
  std::vector<uint32_t> groups;
  for (const auto& [name, group] : groups_) groups.push_back(group.id);
  std::vector<uint64_t> requests;
  for (const auto& [id, request] : friend_requests_) requests.push_back(id);
  std::vector<uint64_t> blocked;
  for (const BlockedPlayerResource& player : blocked_) blocked.push_back(player.id);
  friends_.clear();
  queued_presences_.clear();
  groups_.clear();
  friend_requests_.clear();
  blocked_.clear();
  roster_loaded_ = false;
  // Lets the next session report a full table again.
  reported_full_.clear();
  Queue([this, friends, groups, requests, blocked] {
    for (uint64_t id : friends) FriendRemoved.Raise(id);
    for (uint32_t id : groups) GroupRemoved.Raise(id);
    for (uint64_t id : requests) FriendRequestRemoved.Raise(id);
    for (uint64_t id : blocked) BlockedPlayerRemoved.Raise(id);
  });
}

// Errors -----------------------------------------------------------------------

uint64_t ChatStorage::NextErrorId() {
  Scope scope(*this);
  return next_error_id_++;
}

std::vector<ChatStorage::ErrorResource> ChatStorage::Errors() const {
  Scope scope(*this);
  std::vector<ErrorResource> list;
  list.reserve(errors_.size());
  for (const auto& [id, error] : errors_) list.push_back(error);
  return list;
}

// Files the error under its id and drops the smallest ids past the limit, announcing those
// removals before the addition.
void ChatStorage::AddError(const ErrorResource& error) {
  Scope scope(*this);
  errors_.insert_or_assign(error.id, error);
  // Ids grow with time, so the smallest ids are the oldest errors.
  std::vector<uint64_t> dropped;
  // If the limit were 3 with 4, 5, 6 held, adding 7 would drop 4, raise ErrorRemoved for 4 and
  // then ErrorAdded for 7. Adding 2 instead would drop 2 itself, and neither event would be
  // raised.
  while (errors_.size() > kMaxErrors) {
    dropped.push_back(errors_.begin()->first);
    errors_.erase(errors_.begin());
  }
  // An error older than every one it would displace is dropped at once and
  // never announced.
  bool kept = std::find(dropped.begin(), dropped.end(), error.id) == dropped.end();
  Queue([this, dropped, kept, error] {
    for (uint64_t id : dropped) {
      if (id != error.id) ErrorRemoved.Raise(id);
    }
    if (kept) ErrorAdded.Raise(error);
  });
}

// Fetching the id and filing the error are two separate edits unless the caller holds a Scope, so
// another thread's newer error may be filed first. The table sorts by id, so its order does not
// depend on that.
uint64_t ChatStorage::RecordError(const std::string& from, uint64_t code,
                                  const std::string& message, const std::string& text) {
  ErrorResource error;
  error.id = NextErrorId();
  error.from = from;
  error.code = code;
  error.message = message;
  error.text = text;
  AddError(error);
  return error.id;
}

// Takes the error's message from the name of its first child element: a first child called
// item-not-found gives "item-not-found", and an error without children gives an empty message. The
// result is logged and then recorded like any other error, and the new error's id is returned.
uint64_t ChatStorage::RecordStanzaError(const std::string& from, uint64_t code,
                                        const xmpp::XmlElement& error) {
  const xmpp::XmlElement* condition = error.FirstChildElement();
  std::string message = condition ? condition->Name().LocalPart() : std::string();
  // The element's own text is never the error's: that is the stanzas namespace's text child.
  std::string text = error.ChildText(xmpp::kQnStanzaText);
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "stanza error! code: %llu, message: %s, text: %s",
               static_cast<unsigned long long>(code), message.c_str(), text.c_str());
  return RecordError(from, code, message, text);
}

bool ChatStorage::RemoveError(uint64_t id) {
  Scope scope(*this);
  if (errors_.erase(id) == 0) return false;
  Queue([this, id] { ErrorRemoved.Raise(id); });
  return true;
}

}  // namespace arx::chat
