// The one in-memory store of the chat model, shared by the plugin and the
// domain managers, behind one re-entrant lock. Every change copies what
// changed under the lock and raises its signal after the lock is released, so
// receivers may call back into the store; the own-record signals are the
// exception and are raised while the lock is still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/own_record.h"
#include "chat/domain/message_entry.h"
#include "net/signal.h"
#include "xmpp/xml/jid.h"

namespace arx::chat {

// One inbound presence of a friend (or of a room occupant).
struct PresenceInfo {
  uint64_t player_id = 0;
  std::string type;
  std::string show = "chat";
  std::string status_message;
  std::optional<std::string> last_online;
  std::map<std::string, std::string> game_data;
  // False when the status text is not a payload: the game data that the same
  // resource showed before then stands.
  bool game_data_read = true;
  std::string address;
};

// A friend as served, plus its presences by XMPP resource.
struct FriendEntry {
  Orvo::Client::Api::FriendResource resource;
  std::map<std::string, PresenceInfo> presences;
};

// A conversation as served, plus what is never serialised.
struct ConversationEntry {
  Orvo::Client::Api::ConversationResource resource;
  std::string address;
  bool history_loaded = false;
  std::string last_read_timestamp;
  std::string last_ack_timestamp;
  std::optional<int32_t> room_status;
};

class ChatStorage {
 public:
  using Multi = net::LocalMultiThreaded;
  using FriendResource = Orvo::Client::Api::FriendResource;
  using GroupResource = Orvo::Client::Api::GroupResource;
  using FriendRequestResource = Orvo::Client::Api::FriendRequestResource;
  using BlockedPlayerResource = Orvo::Client::Api::BlockedPlayerResource;
  using ConversationResource = Orvo::Client::Api::ConversationResource;
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;
  using UserResource = Orvo::Client::Api::UserResource;
  using ErrorResource = Orvo::Client::Api::ErrorResource;
  // Errors come from the network (room errors); only the newest are kept.
  static constexpr size_t kMaxErrors = 200;
  static constexpr size_t kMaxQueuedPresences = 4096;

  ChatStorage() = default;
  ChatStorage(const ChatStorage&) = delete;
  ChatStorage& operator=(const ChatStorage&) = delete;

  std::recursive_mutex& mutex() const { return mutex_; }

  // Who the player is in this chat session.
  void SetIdentity(const xmpp::Jid& address, uint64_t id, const std::string& name);
  xmpp::Jid OwnAddress() const;
  uint64_t OwnId() const;
  std::string OwnName() const;

  // The player's own record. A store replaces it and announces it as
  // created; an update merges into it (MergeOwnRecord) and, when that changed
  // anything, announces it as changed (only with `notify`) and refreshes the
  // player's participant entries. Both announce before the lock is released.
  OwnRecord GetMe() const;
  void StoreMe(const OwnRecord& me);
  OwnRecord UpdateMe(const UserResource& update, bool notify);

  bool potato_mode() const;
  void set_potato_mode(bool enabled);
  bool offline_group_enabled() const;
  void set_offline_group_enabled(bool enabled);
  bool mobile_group_enabled() const;
  void set_mobile_group_enabled(bool enabled);

  // Friends, by id; lists come in table order.
  std::vector<FriendEntry> Friends() const;
  std::vector<FriendResource> FriendResources() const;
  std::optional<FriendEntry> FindFriend(uint64_t id) const;
  // Inserts (FriendAdded) or replaces (FriendChanged).
  void PutFriend(const FriendEntry& entry);
  bool RemoveFriend(uint64_t id);
  // Stores a change of a known friend without announcing it.
  void StoreFriendQuietly(const FriendEntry& entry);
  // The first roster of a session: the table is replaced as a whole.
  void ReplaceFriends(std::vector<FriendEntry> friends);

  // Whether this session's first roster result has been merged. Until then
  // presences are queued rather than applied.
  bool roster_loaded() const;
  void set_roster_loaded(bool loaded);
  // Presences that came before the first roster: only the newest per sender
  // and resource is kept, and past kMaxQueuedPresences the oldest go, so a
  // flood before the roster cannot grow the queue without bound.
  void QueuePresence(const PresenceInfo& presence);
  std::vector<PresenceInfo> TakeQueuedPresences();
  size_t queued_presence_count() const;

  // Friend groups, by name, and the id the next new group gets.
  std::vector<GroupResource> Groups() const;
  std::optional<GroupResource> FindGroup(const std::string& name) const;
  std::optional<GroupResource> FindGroupById(uint32_t id) const;
  uint32_t NextGroupId();
  void PutGroup(const GroupResource& group);
  bool RemoveGroup(const std::string& name);
  // A rename moves the group to a new key: the old entry goes without an
  // event and the new one is announced as changed.
  bool RemoveGroupQuietly(const std::string& name);
  void PutGroupAsChanged(const GroupResource& group);

  std::vector<FriendRequestResource> FriendRequests() const;
  std::optional<FriendRequestResource> FindFriendRequest(uint64_t id) const;
  void PutFriendRequest(const FriendRequestResource& request);
  bool RemoveFriendRequest(uint64_t id);
  void ReplaceFriendRequests(std::vector<FriendRequestResource> requests);

  std::vector<BlockedPlayerResource> BlockedPlayers() const;
  bool IsBlocked(uint64_t id) const;
  // False when the player was already blocked.
  bool AddBlockedPlayer(const BlockedPlayerResource& player);
  bool RemoveBlockedPlayer(uint64_t id);
  void ReplaceBlockedPlayers(std::vector<BlockedPlayerResource> players);

  // Conversations in insertion order; a replaced one moves to the end.
  std::vector<ConversationEntry> Conversations() const;
  std::vector<ConversationResource> ConversationResources() const;
  std::optional<ConversationEntry> FindConversation(const std::string& id) const;
  // The conversation kept under the bare address `address`.
  std::optional<ConversationEntry> FindConversationByAddress(const std::string& address) const;
  // Inserts (ConversationAdded) or replaces and moves to the end
  // (ConversationChanged); the messages and participants stay.
  void PutConversation(const ConversationEntry& entry);
  // As PutConversation without a signal; true when the conversation is new.
  bool InsertConversationQuietly(const ConversationEntry& entry);
  // Changes a stored conversation in its place without a signal; false when
  // it is gone.
  bool StoreConversationQuietly(const ConversationEntry& entry);
  // Also drops the conversation's messages and participants.
  bool RemoveConversation(const std::string& id);
  bool RemoveConversationQuietly(const std::string& id);
  void ReplaceConversations(std::vector<ConversationEntry> conversations);

  // Messages of a conversation in stored order.
  std::vector<MessageResource> Messages(const std::string& conversation_id) const;
  std::vector<MessageEntry> MessageEntries(const std::string& conversation_id) const;
  // The stored list itself, to change in place without copying it: the caller holds mutex()
  // for as long as it uses the reference. Creates an empty list when there is none.
  std::vector<MessageEntry>& MessageEntriesInPlace(const std::string& conversation_id);
  bool HasMessageList(const std::string& conversation_id) const;
  void AddMessage(const std::string& conversation_id, const MessageEntry& message);
  // Replaces the list (an empty list stays a list) without a signal.
  void StoreMessagesQuietly(const std::string& conversation_id, std::vector<MessageEntry> messages);
  void ReplaceMessages(const std::string& conversation_id, std::vector<MessageEntry> messages);

  std::vector<UserResource> Participants(const std::string& conversation_id) const;
  bool HasParticipantList(const std::string& conversation_id) const;
  void StoreParticipantsQuietly(const std::string& conversation_id,
                                std::vector<UserResource> participants);
  void PutParticipant(const std::string& conversation_id, const UserResource& participant);
  // Replaces the entry with the participant's id when the conversation has one, publishing
  // the change when `publish`; false when there was no such entry.
  bool RefreshParticipant(const std::string& conversation_id, const UserResource& participant,
                          bool publish);
  // A friend as a participant of the one-to-one conversation with them.
  static UserResource ParticipantOf(const Orvo::Client::Api::FriendResource& friend_resource);
  bool RemoveParticipant(const std::string& conversation_id, uint64_t participant_id);

  // Muted and closed conversations are persisted as settings: their changes
  // raise one signal with the whole table, and loading them from the settings
  // raises nothing.
  std::set<std::string> MutedConversations() const;
  bool IsMuted(const std::string& conversation_id) const;
  void SetMuted(const std::string& conversation_id, bool muted);
  void LoadMutedConversations(std::set<std::string> muted);
  std::map<std::string, uint64_t> ClosedConversations() const;
  void SetClosed(const std::string& conversation_id, uint64_t closed_at_ms);
  void ClearClosed(const std::string& conversation_id);
  void LoadClosedConversations(std::map<std::string, uint64_t> closed);

  std::optional<std::string> ActiveConversation() const;
  void SetActiveConversation(const std::string& id);
  void ClearActiveConversation();
  // Clears the active conversation without a signal when it is `id`; true
  // when it was.
  bool ClearActiveConversationQuietly(const std::string& id);

  // The session ended: friends (with their presences), the presence queue,
  // friend groups, friend requests and the blocked list go, each with its
  // removal signal, and the next roster starts from nothing.
  void ClearSessionTables();

  // Errors, by id.
  uint64_t NextErrorId();
  std::vector<ErrorResource> Errors() const;
  // Inserts or replaces under the error's id; past kMaxErrors the oldest ids
  // go, each with its ErrorRemoved.
  void AddError(const ErrorResource& error);
  // Gives the error the next id, adds it and returns that id.
  uint64_t RecordError(const std::string& from, uint64_t code, const std::string& message,
                       const std::string& text);
  bool RemoveError(uint64_t id);

  // Raised under the lock, on the thread that changed the record.
  net::Signal1<const UserResource&, Multi> MeCreated;
  net::Signal1<const UserResource&, Multi> MeChanged;

  // Raised after the lock is released, with copies.
  net::Signal1<const FriendResource&, Multi> FriendAdded;
  net::Signal1<const FriendResource&, Multi> FriendChanged;
  net::Signal1<uint64_t, Multi> FriendRemoved;
  net::Signal1<const std::vector<FriendResource>&, Multi> FriendListCreated;
  net::Signal1<const GroupResource&, Multi> GroupAdded;
  net::Signal1<const GroupResource&, Multi> GroupChanged;
  net::Signal1<uint32_t, Multi> GroupRemoved;
  net::Signal1<const FriendRequestResource&, Multi> FriendRequestAdded;
  net::Signal1<const FriendRequestResource&, Multi> FriendRequestChanged;
  net::Signal1<uint64_t, Multi> FriendRequestRemoved;
  net::Signal1<const std::vector<FriendRequestResource>&, Multi> FriendRequestListCreated;
  net::Signal1<const BlockedPlayerResource&, Multi> BlockedPlayerAdded;
  net::Signal1<uint64_t, Multi> BlockedPlayerRemoved;
  net::Signal1<const std::vector<BlockedPlayerResource>&, Multi> BlockedListChanged;
  net::Signal1<const ConversationResource&, Multi> ConversationAdded;
  net::Signal1<const ConversationResource&, Multi> ConversationChanged;
  net::Signal1<const std::string&, Multi> ConversationRemoved;
  net::Signal1<const std::vector<ConversationResource>&, Multi> ConversationListCreated;
  net::Signal1<const std::vector<ConversationResource>&, Multi> ConversationListChanged;
  net::Signal2<const std::string&, const MessageResource&, Multi> MessageAdded;
  net::Signal2<const std::string&, const std::vector<MessageResource>&, Multi> MessagesChanged;
  net::Signal2<const std::string&, const UserResource&, Multi> ParticipantAdded;
  net::Signal2<const std::string&, const UserResource&, Multi> ParticipantChanged;
  net::Signal2<const std::string&, uint64_t, Multi> ParticipantRemoved;
  net::Signal1<const std::set<std::string>&, Multi> MutedConversationsChanged;
  net::Signal1<const std::map<std::string, uint64_t>&, Multi> ClosedConversationsChanged;
  net::Signal1<const std::string&, Multi> ActiveConversationSet;
  net::Signal0<Multi> ActiveConversationCleared;
  net::Signal1<const ErrorResource&, Multi> ErrorAdded;
  net::Signal1<uint64_t, Multi> ErrorRemoved;

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  mutable std::recursive_mutex mutex_;
  xmpp::Jid own_address_;
  uint64_t own_id_ = 0;
  std::string own_name_;
  OwnRecord me_;
  bool potato_mode_ = false;
  bool offline_group_enabled_ = false;
  bool mobile_group_enabled_ = false;
  std::unordered_map<uint64_t, FriendEntry> friends_;
  bool roster_loaded_ = false;
  std::deque<PresenceInfo> queued_presences_;
  std::map<std::string, GroupResource> groups_;
  uint32_t next_group_id_ = 0;
  std::map<uint64_t, FriendRequestResource> friend_requests_;
  std::vector<BlockedPlayerResource> blocked_;
  std::vector<ConversationEntry> conversations_;
  std::map<std::string, std::vector<MessageEntry>> messages_;
  std::map<std::string, std::vector<UserResource>> participants_;
  std::set<std::string> muted_;
  std::map<std::string, uint64_t> closed_;
  std::optional<std::string> active_conversation_;
  std::map<uint64_t, ErrorResource> errors_;
  uint64_t next_error_id_ = 0;
};

}  // namespace arx::chat
