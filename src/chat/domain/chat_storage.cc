#include "chat/domain/chat_storage.h"

#include <algorithm>
#include <utility>

namespace arx::chat {

using Orvo::Client::Api::UserResource;

void ChatStorage::SetIdentity(const xmpp::Jid& address, uint64_t id, const std::string& name) {
  Lock lock(mutex_);
  own_address_ = address;
  own_id_ = id;
  own_name_ = name;
}

xmpp::Jid ChatStorage::OwnAddress() const {
  Lock lock(mutex_);
  return own_address_;
}

uint64_t ChatStorage::OwnId() const {
  Lock lock(mutex_);
  return own_id_;
}

std::string ChatStorage::OwnName() const {
  Lock lock(mutex_);
  return own_name_;
}

OwnRecord ChatStorage::GetMe() const {
  Lock lock(mutex_);
  return me_;
}

void ChatStorage::StoreMe(const OwnRecord& me) {
  Lock lock(mutex_);
  me_ = me;
  MeCreated(me_);
}

OwnRecord ChatStorage::UpdateMe(const UserResource& update, bool notify) {
  Lock lock(mutex_);
  if (!MergeOwnRecord(me_, update)) return me_;
  if (notify) MeChanged(me_);
  // The player's entries in conversations show the player's own presence.
  std::vector<std::pair<std::string, UserResource>> refreshed;
  for (auto& [conversation_id, participants] : participants_) {
    for (UserResource& participant : participants) {
      if (participant.id != me_.id) continue;
      participant.icon = me_.icon;
      participant.availability = me_.availability;
      participant.statusMessage = me_.statusMessage;
      participant.lastSeenOnlineTimestamp = me_.lastSeenOnlineTimestamp;
      participant.arx = me_.arx;
      refreshed.emplace_back(conversation_id, participant);
    }
  }
  OwnRecord result = me_;
  lock.unlock();
  for (const auto& [conversation_id, participant] : refreshed) {
    ParticipantChanged(conversation_id, participant);
  }
  return result;
}

bool ChatStorage::potato_mode() const {
  Lock lock(mutex_);
  return potato_mode_;
}

void ChatStorage::set_potato_mode(bool enabled) {
  Lock lock(mutex_);
  potato_mode_ = enabled;
}

bool ChatStorage::offline_group_enabled() const {
  Lock lock(mutex_);
  return offline_group_enabled_;
}

void ChatStorage::set_offline_group_enabled(bool enabled) {
  Lock lock(mutex_);
  offline_group_enabled_ = enabled;
}

bool ChatStorage::mobile_group_enabled() const {
  Lock lock(mutex_);
  return mobile_group_enabled_;
}

void ChatStorage::set_mobile_group_enabled(bool enabled) {
  Lock lock(mutex_);
  mobile_group_enabled_ = enabled;
}

// Friends ----------------------------------------------------------------------

std::vector<FriendEntry> ChatStorage::Friends() const {
  Lock lock(mutex_);
  std::vector<FriendEntry> list;
  list.reserve(friends_.size());
  for (const auto& [id, entry] : friends_) list.push_back(entry);
  return list;
}

std::vector<ChatStorage::FriendResource> ChatStorage::FriendResources() const {
  Lock lock(mutex_);
  std::vector<FriendResource> list;
  list.reserve(friends_.size());
  for (const auto& [id, entry] : friends_) list.push_back(entry.resource);
  return list;
}

std::optional<FriendEntry> ChatStorage::FindFriend(uint64_t id) const {
  Lock lock(mutex_);
  auto it = friends_.find(id);
  if (it == friends_.end()) return std::nullopt;
  return it->second;
}

void ChatStorage::PutFriend(const FriendEntry& entry) {
  Lock lock(mutex_);
  auto [it, added] = friends_.insert_or_assign(entry.resource.id, entry);
  FriendResource copy = it->second.resource;
  lock.unlock();
  if (added) {
    FriendAdded(copy);
  } else {
    FriendChanged(copy);
  }
}

bool ChatStorage::RemoveFriend(uint64_t id) {
  Lock lock(mutex_);
  if (friends_.erase(id) == 0) return false;
  lock.unlock();
  FriendRemoved(id);
  return true;
}

void ChatStorage::StoreFriendQuietly(const FriendEntry& entry) {
  Lock lock(mutex_);
  auto it = friends_.find(entry.resource.id);
  if (it != friends_.end()) it->second = entry;
}

void ChatStorage::ReplaceFriends(std::vector<FriendEntry> friends) {
  Lock lock(mutex_);
  friends_.clear();
  for (FriendEntry& entry : friends) {
    uint64_t id = entry.resource.id;
    friends_.insert_or_assign(id, std::move(entry));
  }
  std::vector<FriendResource> copy = FriendResources();
  lock.unlock();
  FriendListCreated(copy);
}

bool ChatStorage::roster_loaded() const {
  Lock lock(mutex_);
  return roster_loaded_;
}

void ChatStorage::set_roster_loaded(bool loaded) {
  Lock lock(mutex_);
  roster_loaded_ = loaded;
}

void ChatStorage::QueuePresence(const PresenceInfo& presence) {
  Lock lock(mutex_);
  // The address carries the resource, so one sender's desktop and phone keep
  // one entry each.
  auto same = std::find_if(
      queued_presences_.begin(), queued_presences_.end(), [&](const PresenceInfo& queued) {
        return queued.player_id == presence.player_id && queued.address == presence.address;
      });
  if (same != queued_presences_.end()) queued_presences_.erase(same);
  queued_presences_.push_back(presence);
  while (queued_presences_.size() > kMaxQueuedPresences) queued_presences_.pop_front();
}

size_t ChatStorage::queued_presence_count() const {
  Lock lock(mutex_);
  return queued_presences_.size();
}

std::vector<PresenceInfo> ChatStorage::TakeQueuedPresences() {
  Lock lock(mutex_);
  std::vector<PresenceInfo> taken(std::make_move_iterator(queued_presences_.begin()),
                                  std::make_move_iterator(queued_presences_.end()));
  queued_presences_.clear();
  return taken;
}

// Friend groups ------------------------------------------------------------------

std::vector<ChatStorage::GroupResource> ChatStorage::Groups() const {
  Lock lock(mutex_);
  std::vector<GroupResource> list;
  list.reserve(groups_.size());
  for (const auto& [name, group] : groups_) list.push_back(group);
  return list;
}

std::optional<ChatStorage::GroupResource> ChatStorage::FindGroup(const std::string& name) const {
  Lock lock(mutex_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

std::optional<ChatStorage::GroupResource> ChatStorage::FindGroupById(uint32_t id) const {
  Lock lock(mutex_);
  for (const auto& [name, group] : groups_) {
    if (group.id == id) return group;
  }
  return std::nullopt;
}

uint32_t ChatStorage::NextGroupId() {
  Lock lock(mutex_);
  return next_group_id_++;
}

void ChatStorage::PutGroup(const GroupResource& group) {
  Lock lock(mutex_);
  auto [it, added] = groups_.insert_or_assign(group.name, group);
  GroupResource copy = it->second;
  lock.unlock();
  if (added) {
    GroupAdded(copy);
  } else {
    GroupChanged(copy);
  }
}

bool ChatStorage::RemoveGroup(const std::string& name) {
  Lock lock(mutex_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return false;
  uint32_t id = it->second.id;
  groups_.erase(it);
  lock.unlock();
  GroupRemoved(id);
  return true;
}

bool ChatStorage::RemoveGroupQuietly(const std::string& name) {
  Lock lock(mutex_);
  return groups_.erase(name) != 0;
}

void ChatStorage::PutGroupAsChanged(const GroupResource& group) {
  Lock lock(mutex_);
  groups_.insert_or_assign(group.name, group);
  lock.unlock();
  GroupChanged(group);
}

// Friend requests ----------------------------------------------------------------

std::vector<ChatStorage::FriendRequestResource> ChatStorage::FriendRequests() const {
  Lock lock(mutex_);
  std::vector<FriendRequestResource> list;
  list.reserve(friend_requests_.size());
  for (const auto& [id, request] : friend_requests_) list.push_back(request);
  return list;
}

std::optional<ChatStorage::FriendRequestResource> ChatStorage::FindFriendRequest(
    uint64_t id) const {
  Lock lock(mutex_);
  auto it = friend_requests_.find(id);
  if (it == friend_requests_.end()) return std::nullopt;
  return it->second;
}

void ChatStorage::PutFriendRequest(const FriendRequestResource& request) {
  Lock lock(mutex_);
  auto [it, added] = friend_requests_.insert_or_assign(request.id, request);
  FriendRequestResource copy = it->second;
  lock.unlock();
  if (added) {
    FriendRequestAdded(copy);
  } else {
    FriendRequestChanged(copy);
  }
}

bool ChatStorage::RemoveFriendRequest(uint64_t id) {
  Lock lock(mutex_);
  if (friend_requests_.erase(id) == 0) return false;
  lock.unlock();
  FriendRequestRemoved(id);
  return true;
}

void ChatStorage::ReplaceFriendRequests(std::vector<FriendRequestResource> requests) {
  Lock lock(mutex_);
  friend_requests_.clear();
  for (FriendRequestResource& request : requests) {
    uint64_t id = request.id;
    friend_requests_.insert_or_assign(id, std::move(request));
  }
  std::vector<FriendRequestResource> copy = FriendRequests();
  lock.unlock();
  FriendRequestListCreated(copy);
}

// Blocked players ----------------------------------------------------------------

std::vector<ChatStorage::BlockedPlayerResource> ChatStorage::BlockedPlayers() const {
  Lock lock(mutex_);
  return blocked_;
}

bool ChatStorage::IsBlocked(uint64_t id) const {
  Lock lock(mutex_);
  return std::any_of(blocked_.begin(), blocked_.end(),
                     [id](const BlockedPlayerResource& p) { return p.id == id; });
}

bool ChatStorage::AddBlockedPlayer(const BlockedPlayerResource& player) {
  Lock lock(mutex_);
  if (IsBlocked(player.id)) return false;
  blocked_.push_back(player);
  lock.unlock();
  BlockedPlayerAdded(player);
  return true;
}

bool ChatStorage::RemoveBlockedPlayer(uint64_t id) {
  Lock lock(mutex_);
  auto it = std::find_if(blocked_.begin(), blocked_.end(),
                         [id](const BlockedPlayerResource& p) { return p.id == id; });
  if (it == blocked_.end()) return false;
  blocked_.erase(it);
  lock.unlock();
  BlockedPlayerRemoved(id);
  return true;
}

void ChatStorage::ReplaceBlockedPlayers(std::vector<BlockedPlayerResource> players) {
  Lock lock(mutex_);
  blocked_ = std::move(players);
  std::vector<BlockedPlayerResource> copy = blocked_;
  lock.unlock();
  BlockedListChanged(copy);
}

// Conversations ------------------------------------------------------------------

std::vector<ConversationEntry> ChatStorage::Conversations() const {
  Lock lock(mutex_);
  return conversations_;
}

std::vector<ChatStorage::ConversationResource> ChatStorage::ConversationResources() const {
  Lock lock(mutex_);
  std::vector<ConversationResource> list;
  list.reserve(conversations_.size());
  for (const ConversationEntry& entry : conversations_) list.push_back(entry.resource);
  return list;
}

std::optional<ConversationEntry> ChatStorage::FindConversation(const std::string& id) const {
  Lock lock(mutex_);
  for (const ConversationEntry& entry : conversations_) {
    if (entry.resource.id == id) return entry;
  }
  return std::nullopt;
}

std::optional<ConversationEntry> ChatStorage::FindConversationByAddress(
    const std::string& address) const {
  Lock lock(mutex_);
  for (const ConversationEntry& entry : conversations_) {
    if (entry.address == address) return entry;
  }
  return std::nullopt;
}

void ChatStorage::PutConversation(const ConversationEntry& entry) {
  Lock lock(mutex_);
  bool added = InsertConversationQuietly(entry);
  ConversationResource copy = entry.resource;
  lock.unlock();
  if (added) {
    ConversationAdded(copy);
  } else {
    ConversationChanged(copy);
  }
}

bool ChatStorage::InsertConversationQuietly(const ConversationEntry& entry) {
  Lock lock(mutex_);
  auto it =
      std::find_if(conversations_.begin(), conversations_.end(),
                   [&](const ConversationEntry& c) { return c.resource.id == entry.resource.id; });
  bool added = it == conversations_.end();
  if (!added) conversations_.erase(it);
  conversations_.push_back(entry);
  return added;
}

bool ChatStorage::StoreConversationQuietly(const ConversationEntry& entry) {
  Lock lock(mutex_);
  for (ConversationEntry& stored : conversations_) {
    if (stored.resource.id != entry.resource.id) continue;
    stored = entry;
    return true;
  }
  return false;
}

bool ChatStorage::RemoveConversation(const std::string& id) {
  if (!RemoveConversationQuietly(id)) return false;
  ConversationRemoved(id);
  return true;
}

bool ChatStorage::RemoveConversationQuietly(const std::string& id) {
  Lock lock(mutex_);
  auto it = std::find_if(conversations_.begin(), conversations_.end(),
                         [&](const ConversationEntry& c) { return c.resource.id == id; });
  if (it == conversations_.end()) return false;
  conversations_.erase(it);
  messages_.erase(id);
  participants_.erase(id);
  return true;
}

void ChatStorage::ReplaceConversations(std::vector<ConversationEntry> conversations) {
  Lock lock(mutex_);
  conversations_ = std::move(conversations);
  std::vector<ConversationResource> copy = ConversationResources();
  lock.unlock();
  ConversationListCreated(copy);
}

std::vector<ChatStorage::MessageResource> ChatStorage::Messages(
    const std::string& conversation_id) const {
  Lock lock(mutex_);
  std::vector<MessageResource> list;
  auto it = messages_.find(conversation_id);
  if (it == messages_.end()) return list;
  list.reserve(it->second.size());
  for (const MessageEntry& entry : it->second) list.push_back(entry.resource);
  return list;
}

std::vector<MessageEntry> ChatStorage::MessageEntries(const std::string& conversation_id) const {
  Lock lock(mutex_);
  auto it = messages_.find(conversation_id);
  if (it == messages_.end()) return {};
  return it->second;
}

std::vector<MessageEntry>& ChatStorage::MessageEntriesInPlace(const std::string& conversation_id) {
  return messages_[conversation_id];
}

bool ChatStorage::HasMessageList(const std::string& conversation_id) const {
  Lock lock(mutex_);
  return messages_.count(conversation_id) != 0;
}

void ChatStorage::AddMessage(const std::string& conversation_id, const MessageEntry& message) {
  Lock lock(mutex_);
  messages_[conversation_id].push_back(message);
  lock.unlock();
  MessageAdded(conversation_id, message.resource);
}

void ChatStorage::StoreMessagesQuietly(const std::string& conversation_id,
                                       std::vector<MessageEntry> messages) {
  Lock lock(mutex_);
  messages_[conversation_id] = std::move(messages);
}

void ChatStorage::ReplaceMessages(const std::string& conversation_id,
                                  std::vector<MessageEntry> messages) {
  Lock lock(mutex_);
  StoreMessagesQuietly(conversation_id, std::move(messages));
  std::vector<MessageResource> copy = Messages(conversation_id);
  lock.unlock();
  MessagesChanged(conversation_id, copy);
}

std::vector<UserResource> ChatStorage::Participants(const std::string& conversation_id) const {
  Lock lock(mutex_);
  auto it = participants_.find(conversation_id);
  if (it == participants_.end()) return {};
  return it->second;
}

bool ChatStorage::HasParticipantList(const std::string& conversation_id) const {
  Lock lock(mutex_);
  return participants_.count(conversation_id) != 0;
}

void ChatStorage::StoreParticipantsQuietly(const std::string& conversation_id,
                                           std::vector<UserResource> participants) {
  Lock lock(mutex_);
  participants_[conversation_id] = std::move(participants);
}

void ChatStorage::PutParticipant(const std::string& conversation_id,
                                 const UserResource& participant) {
  Lock lock(mutex_);
  std::vector<UserResource>& list = participants_[conversation_id];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const UserResource& u) { return u.id == participant.id; });
  bool added = it == list.end();
  if (added) {
    list.push_back(participant);
  } else {
    *it = participant;
  }
  lock.unlock();
  if (added) {
    ParticipantAdded(conversation_id, participant);
  } else {
    ParticipantChanged(conversation_id, participant);
  }
}

bool ChatStorage::RefreshParticipant(const std::string& conversation_id,
                                     const UserResource& participant, bool publish) {
  Lock lock(mutex_);
  auto list = participants_.find(conversation_id);
  if (list == participants_.end()) return false;
  auto it = std::find_if(list->second.begin(), list->second.end(),
                         [&](const UserResource& u) { return u.id == participant.id; });
  if (it == list->second.end()) return false;
  *it = participant;
  lock.unlock();
  if (publish) ParticipantChanged(conversation_id, participant);
  return true;
}

UserResource ChatStorage::ParticipantOf(const Orvo::Client::Api::FriendResource& f) {
  return {f.id, f.name, f.icon, f.availability, f.statusMessage, f.lastSeenOnlineTimestamp, f.arx};
}

bool ChatStorage::RemoveParticipant(const std::string& conversation_id, uint64_t participant_id) {
  Lock lock(mutex_);
  auto found = participants_.find(conversation_id);
  if (found == participants_.end()) return false;
  std::vector<UserResource>& list = found->second;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const UserResource& u) { return u.id == participant_id; });
  if (it == list.end()) return false;
  list.erase(it);
  lock.unlock();
  ParticipantRemoved(conversation_id, participant_id);
  return true;
}

// Muted, closed and active conversations -----------------------------------------

std::set<std::string> ChatStorage::MutedConversations() const {
  Lock lock(mutex_);
  return muted_;
}

bool ChatStorage::IsMuted(const std::string& conversation_id) const {
  Lock lock(mutex_);
  return muted_.count(conversation_id) != 0;
}

void ChatStorage::SetMuted(const std::string& conversation_id, bool muted) {
  Lock lock(mutex_);
  bool changed = muted ? muted_.insert(conversation_id).second : muted_.erase(conversation_id) != 0;
  if (!changed) return;
  std::set<std::string> copy = muted_;
  lock.unlock();
  MutedConversationsChanged(copy);
}

void ChatStorage::LoadMutedConversations(std::set<std::string> muted) {
  Lock lock(mutex_);
  muted_ = std::move(muted);
}

std::map<std::string, uint64_t> ChatStorage::ClosedConversations() const {
  Lock lock(mutex_);
  return closed_;
}

void ChatStorage::SetClosed(const std::string& conversation_id, uint64_t closed_at_ms) {
  Lock lock(mutex_);
  closed_[conversation_id] = closed_at_ms;
  std::map<std::string, uint64_t> copy = closed_;
  lock.unlock();
  ClosedConversationsChanged(copy);
}

void ChatStorage::ClearClosed(const std::string& conversation_id) {
  Lock lock(mutex_);
  if (closed_.erase(conversation_id) == 0) return;
  std::map<std::string, uint64_t> copy = closed_;
  lock.unlock();
  ClosedConversationsChanged(copy);
}

void ChatStorage::LoadClosedConversations(std::map<std::string, uint64_t> closed) {
  Lock lock(mutex_);
  closed_ = std::move(closed);
}

std::optional<std::string> ChatStorage::ActiveConversation() const {
  Lock lock(mutex_);
  return active_conversation_;
}

void ChatStorage::SetActiveConversation(const std::string& id) {
  Lock lock(mutex_);
  active_conversation_ = id;
  lock.unlock();
  ActiveConversationSet(id);
}

bool ChatStorage::ClearActiveConversationQuietly(const std::string& id) {
  Lock lock(mutex_);
  if (active_conversation_ != id) return false;
  active_conversation_.reset();
  return true;
}

void ChatStorage::ClearActiveConversation() {
  Lock lock(mutex_);
  if (!active_conversation_) return;
  active_conversation_.reset();
  lock.unlock();
  ActiveConversationCleared();
}

// Session end --------------------------------------------------------------------

void ChatStorage::ClearSessionTables() {
  Lock lock(mutex_);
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
  lock.unlock();
  for (uint64_t id : friends) FriendRemoved(id);
  for (uint32_t id : groups) GroupRemoved(id);
  for (uint64_t id : requests) FriendRequestRemoved(id);
  for (uint64_t id : blocked) BlockedPlayerRemoved(id);
}

// Errors -----------------------------------------------------------------------

uint64_t ChatStorage::NextErrorId() {
  Lock lock(mutex_);
  return next_error_id_++;
}

std::vector<ChatStorage::ErrorResource> ChatStorage::Errors() const {
  Lock lock(mutex_);
  std::vector<ErrorResource> list;
  list.reserve(errors_.size());
  for (const auto& [id, error] : errors_) list.push_back(error);
  return list;
}

void ChatStorage::AddError(const ErrorResource& error) {
  Lock lock(mutex_);
  errors_.insert_or_assign(error.id, error);
  // Ids grow with time, so the smallest ids are the oldest errors.
  std::vector<uint64_t> dropped;
  while (errors_.size() > kMaxErrors) {
    dropped.push_back(errors_.begin()->first);
    errors_.erase(errors_.begin());
  }
  lock.unlock();
  // An error older than every one it would displace is dropped at once and
  // never announced.
  bool kept = std::find(dropped.begin(), dropped.end(), error.id) == dropped.end();
  for (uint64_t id : dropped) {
    if (id != error.id) ErrorRemoved(id);
  }
  if (kept) ErrorAdded(error);
}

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

bool ChatStorage::RemoveError(uint64_t id) {
  Lock lock(mutex_);
  if (errors_.erase(id) == 0) return false;
  lock.unlock();
  ErrorRemoved(id);
  return true;
}

}  // namespace arx::chat
