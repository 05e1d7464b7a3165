// The one in-memory store of the chat model, shared by the plugin and the
// domain managers. It owns every table behind one re-entrant lock and alone
// raises its signals.
//
// Thread and lock contract: every operation takes the lock for its duration;
// a change of several steps (or reads that must agree) holds it across the
// steps with an EditScope. A change copies what changed while the lock is
// held and queues its signal; the queued signals are raised, in order, once
// the outermost scope of the changing thread has released the lock. So no
// receiver ever runs with the store held, and receivers may call back into
// the store or wait for another thread that reads it. Readers and writers
// come from the session's thread, the plugin thread and timer callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "chat/domain/message_list.h"
#include "net/signal.h"
#include "xmpp/xml/jid.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat {

// One inbound presence of a friend (or of a room occupant).
struct PresenceInfo {
  // What one sender's presences may hold: its resources, and the size of the game data its
  // status text carries (in bytes of the text and in keys). A payload past them is not read.
  static constexpr size_t kMaxResources = 16;
  static constexpr size_t kMaxGameDataBytes = 16384;
  static constexpr size_t kMaxGameDataKeys = 128;

  uint64_t player_id = 0;
  std::string type;
  std::string show = "chat";
  std::string status_message;
  std::optional<std::string> last_online;
  std::map<std::string, std::string> game_data;
  // False when the status text is not a payload: the game data that the same
  // resource showed before then stands.
  bool game_data_read = true;
  // The status text was a payload past the bounds: not read (game_data_read is false).
  bool game_data_too_large = false;
  std::string address;
  // What a standard client says beside it: the `priority`, the text of `status` when that is
  // no game payload, and the game data of our own element when the presence has one.
  int32_t priority = 0;
  std::string status_text;
  std::optional<std::map<std::string, std::string>> tagged_game_data;
};

// A friend as served, plus its presences by XMPP resource.
struct FriendEntry {
  Orvo::Client::Api::FriendResource resource;
  std::map<std::string, PresenceInfo> presences;
};

// The meta groups, shown beside the player's own groups when the player's
// settings switch them on.
inline constexpr uint32_t kOfflineGroupId = 10000;
inline constexpr uint32_t kMobileGroupId = 10001;
inline constexpr char kOfflineGroupName[] = "OFFLINE";
inline constexpr char kMobileGroupName[] = "MOBILE";

// A signal of the store: anyone connects to it, only the store raises it.
template <class... Args>
class StoreSignal {
 public:
  template <class Receiver>
  void Connect(Receiver* receiver, void (Receiver::*method)(Args...)) {
    signal_.Connect(receiver, method);
  }
  void Connect(net::SignalReceiver* receiver, std::function<void(Args...)> callback) {
    signal_.Connect(receiver, std::move(callback));
  }
  void Disconnect(net::SignalReceiver* receiver) { signal_.Disconnect(receiver); }

 private:
  friend class ChatStorage;
  void Raise(Args... args) { signal_.Raise(args...); }

  net::Signal<net::LocalMultiThreaded, Args...> signal_;
};

// A conversation as served, plus what is never serialised.
struct ConversationEntry {
  Orvo::Client::Api::ConversationResource resource;
  std::string address;
  bool history_loaded = false;
  std::string last_read_timestamp;
  std::string last_ack_timestamp;
  std::optional<int32_t> room_status;
  // The nickname the room was joined under, which its exit names again.
  std::string nickname;
};

class ChatStorage {
 public:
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
  // Friend requests come from other players; past this many, new ones are not held (the
  // service keeps them) and the player learns so through the errors.
  static constexpr size_t kMaxFriendRequests = 1000;
  // Rooms are joined on other players' invitations too: past this many group conversations
  // an invitation is not followed, and the player is told.
  static constexpr size_t kMaxGroupConversations = 200;
  // Occupants of one room listed as its participants; those past it are not listed.
  static constexpr size_t kMaxParticipants = 1000;
  // Messages kept of each conversation: the newest, enough for a catch-up page of the
  // archive (ConversationHistory::kCatchUpCount) and the longest history fetch.
  static constexpr size_t kDefaultMessagesPerConversation = 1000;
  // And at most this many bytes of their texts (bodies, ids, stamps), however many that is.
  static constexpr size_t kMaxTextBytesPerConversation = 4 << 20;

  // Holds the store for a change of several steps, or for reads that must
  // agree: no other thread reads or changes it meanwhile, and the signals of
  // the changes made inside go out once the outermost scope of this thread
  // has ended. Scopes nest. Nothing that waits for another thread, and no
  // stanza, belongs inside one.
  class EditScope {
   public:
    [[nodiscard]] explicit EditScope(const ChatStorage& storage) : storage_(storage) {
      storage_.Enter();
    }
    ~EditScope() { storage_.Leave(); }
    EditScope(const EditScope&) = delete;
    EditScope& operator=(const EditScope&) = delete;

   private:
    const ChatStorage& storage_;
  };

  ChatStorage() = default;
  ChatStorage(const ChatStorage&) = delete;
  ChatStorage& operator=(const ChatStorage&) = delete;

  // Runs `action` after the outermost edit scope of this thread ends, in
  // order with the store's signals queued so far: a manager's own signal
  // about a change made in the scope goes out after the store's. Outside a
  // scope it runs at once.
  void AfterRelease(std::function<void()> action);

  // Who the player is in this chat session; the name is the one the service gave with the
  // session, empty when it gave none.
  void SetIdentity(const xmpp::Jid& address, uint64_t id, const std::string& name);
  xmpp::Jid OwnAddress() const;
  uint64_t OwnId() const;
  std::string OwnName() const;

  // The player's own record. A store replaces it and announces it as
  // created; an update merges into it (MergeOwnRecord) and, when that changed
  // anything, announces it as changed (only with `notify`) and refreshes the
  // player's participant entries.
  OwnRecord GetMe() const;
  // One value of the own record's game data, read in place; none when the key is absent.
  std::optional<std::string> OwnGameData(const std::string& key) const;
  void StoreMe(const OwnRecord& me);
  OwnRecord UpdateMe(const UserResource& update, bool notify);

  bool potato_mode() const;
  void set_potato_mode(bool enabled);

  // Whether the session's server is a standard one, which knows nothing of the service's own
  // protocol: the player's presence goes out and friends' presences are read in the standard
  // form there.
  bool standard_server() const;
  void set_standard_server(bool standard);

  // Friends, by id; lists come in table order.
  std::vector<FriendEntry> Friends() const;
  std::vector<FriendResource> FriendResources() const;
  // Calls `count` with the number of friends, then `visit` with each as served, in table
  // order, all under the lock and without a copy: for answers written straight from the
  // table. Neither may call back into the store.
  void VisitFriendResources(const std::function<void(size_t)>& count,
                            const std::function<void(const FriendResource&)>& visit) const;
  std::optional<FriendEntry> FindFriend(uint64_t id) const;
  // Inserts (FriendAdded) or replaces (FriendChanged).
  void PutFriend(FriendEntry entry);
  bool RemoveFriend(uint64_t id);
  // Stores a change of a known friend without announcing it.
  void StoreFriendQuietly(const FriendEntry& entry);
  // Changes the stored friend `id` in its place: `change(FriendEntry&)` edits it under the
  // lock and says whether the friend as served changed; with `announce` such a change goes
  // out as FriendChanged with the friend as it then stands. False when there is no such
  // friend. No copy of the friend is made but the one the signal carries.
  template <class Change>
  bool UpdateFriend(uint64_t id, Change&& change, bool announce) {
    EditScope scope(*this);
    FriendEntry* entry = StoredFriend(id);
    if (entry == nullptr) return false;
    if (change(*entry) && announce) QueueFriendChanged(entry->resource);
    return true;
  }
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
  // A rename moves the group to its new name, announced once as changed.
  bool RenameGroup(const std::string& old_name, const GroupResource& renamed);

  // The meta groups (offline, mobile), switched by the player's settings: a
  // switch announces the group's appearance or removal, a collapse of a
  // shown group its change.
  bool offline_group_enabled() const;
  bool mobile_group_enabled() const;
  bool MetaGroupEnabled(uint32_t id) const;
  bool MetaGroupCollapsed(uint32_t id) const;
  // The group as served; none while it is switched off.
  std::optional<GroupResource> MetaGroup(uint32_t id) const;
  void SwitchMetaGroup(uint32_t id, bool enabled, bool collapsed);
  void SetMetaGroupCollapsed(uint32_t id, bool collapsed);

  std::vector<FriendRequestResource> FriendRequests() const;
  std::optional<FriendRequestResource> FindFriendRequest(uint64_t id) const;
  // Inserts (FriendRequestAdded) or replaces (FriendRequestChanged); false when a new request
  // finds kMaxFriendRequests held, which is reported.
  bool PutFriendRequest(const FriendRequestResource& request);
  bool RemoveFriendRequest(uint64_t id);
  // The first kMaxFriendRequests of `requests` are held; the rest are reported.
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
  // Changes a stored conversation in its place (ConversationChanged); false
  // when it is gone.
  bool UpdateConversation(const ConversationEntry& entry);
  // As UpdateConversation without a signal.
  bool StoreConversationQuietly(const ConversationEntry& entry);
  // Also drops the conversation's messages and participants.
  bool RemoveConversation(const std::string& id);
  // How many conversations are group conversations (rooms).
  size_t GroupConversationCount() const;
  // The recent conversations were loaded: the first load of the plugin's
  // life announces the list as created, later ones as changed.
  void ConversationListLoaded();

  // How many messages each conversation keeps, the newest (0: every one); a smaller number
  // lets the oldest of the longer conversations fall out now.
  size_t messages_per_conversation() const;
  void SetMessagesPerConversation(size_t count);
  // What fell out of the conversation's list that may still be unread.
  DroppedTraffic DroppedTrafficOf(const std::string& conversation_id) const;

  // Messages of a conversation in stored order.
  std::vector<MessageResource> Messages(const std::string& conversation_id) const;
  std::vector<MessageEntry> MessageEntries(const std::string& conversation_id) const;
  // As VisitFriendResources for the messages of a conversation, in stored order; false (and
  // nothing called) when it has no message list.
  bool VisitMessages(const std::string& conversation_id, const std::function<void(size_t)>& count,
                     const std::function<void(const MessageResource&)>& visit) const;
  bool HasMessageList(const std::string& conversation_id) const;
  // The latest timestamp of the conversation's traffic (NewestTrafficTimestamp of its
  // messages), read in place; empty without any.
  std::string NewestTrafficTimestamp(const std::string& conversation_id) const;
  // Whether a stored message of the conversation passes `test`, read in
  // place.
  bool AnyMessage(const std::string& conversation_id,
                  const std::function<bool(const MessageEntry&)>& test) const;
  // What a conversation's own rules make of a message added to it: given the
  // conversation, its stored list with the message last, and whether a
  // stored copy of the message was replaced, it updates the conversation.
  using MessageRule =
      std::function<void(ConversationEntry& conversation, const MessageList& list, bool replaced)>;
  // Adds `message` to the conversation `conversation_id`: a stored copy of
  // the same message (SameMessage, or the player's local copy) goes first,
  // and the message gets an id no other message of the list has. `rule`,
  // when given, then updates the conversation. With `announce`,
  // ConversationChanged and MessageAdded follow. The message as stored; none
  // when the conversation is gone, or when it holds another copy of the
  // message already (IsCopyOf), which is filed once.
  std::optional<MessageEntry> AddMessage(const std::string& conversation_id, MessageEntry message,
                                         const MessageRule& rule, bool announce);
  // Replaces the list (an empty list stays a list, and starts afresh) without a signal; of
  // `messages` the newest messages_per_conversation() stay.
  void StoreMessagesQuietly(const std::string& conversation_id, std::vector<MessageEntry> messages);
  // As StoreMessagesQuietly, announced with MessagesChanged.
  void ReplaceMessages(const std::string& conversation_id, std::vector<MessageEntry> messages);

  std::vector<UserResource> Participants(const std::string& conversation_id) const;
  bool HasParticipantList(const std::string& conversation_id) const;
  void StoreParticipantsQuietly(const std::string& conversation_id,
                                std::vector<UserResource> participants);
  // Inserts (ParticipantAdded) or replaces (ParticipantChanged) by id;
  // without `announce` the change is kept silently. False when a new participant finds
  // kMaxParticipants listed, which is reported once for the conversation and the session.
  bool PutParticipant(const std::string& conversation_id, const UserResource& participant,
                      bool announce = true);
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
  // Clears the active conversation when it is `id`; true when it was.
  bool ClearActiveConversation(const std::string& id);

  // The session ended: friends (with their presences), the presence queue,
  // friend groups, friend requests and the blocked list go, each with its
  // removal signal, and the next roster starts from nothing. What was not held in
  // the session is reported again in the next.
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
  // Records the stanza error element `error` with `code`: its condition (the local name of
  // its first child element) and the text of its `text` child in the stanzas namespace, after
  // the "stanza error!" log line.
  uint64_t RecordStanzaError(const std::string& from, uint64_t code, const xmpp::XmlElement& error);
  bool RemoveError(uint64_t id);
  // Records, once a session for each `key`, that something a peer sent was not held because a
  // bound was reached: a log line and an error from `from` with code 507, `condition` as its
  // message and `text`.
  void ReportNotHeld(const std::string& key, const std::string& from, const char* condition,
                     const std::string& text);

  // Raised after the outermost edit scope, with copies.
  StoreSignal<const UserResource&> MeCreated;
  StoreSignal<const UserResource&> MeChanged;
  StoreSignal<const FriendResource&> FriendAdded;
  StoreSignal<const FriendResource&> FriendChanged;
  StoreSignal<uint64_t> FriendRemoved;
  StoreSignal<const std::vector<FriendResource>&> FriendListCreated;
  StoreSignal<const GroupResource&> GroupAdded;
  StoreSignal<const GroupResource&> GroupChanged;
  StoreSignal<uint32_t> GroupRemoved;
  StoreSignal<const FriendRequestResource&> FriendRequestAdded;
  StoreSignal<const FriendRequestResource&> FriendRequestChanged;
  StoreSignal<uint64_t> FriendRequestRemoved;
  StoreSignal<const std::vector<FriendRequestResource>&> FriendRequestListCreated;
  StoreSignal<const BlockedPlayerResource&> BlockedPlayerAdded;
  StoreSignal<uint64_t> BlockedPlayerRemoved;
  StoreSignal<const std::vector<BlockedPlayerResource>&> BlockedListChanged;
  StoreSignal<const ConversationResource&> ConversationAdded;
  StoreSignal<const ConversationResource&> ConversationChanged;
  StoreSignal<const std::string&> ConversationRemoved;
  StoreSignal<const std::vector<ConversationResource>&> ConversationListCreated;
  StoreSignal<const std::vector<ConversationResource>&> ConversationListChanged;
  StoreSignal<const std::string&, const MessageResource&> MessageAdded;
  StoreSignal<const std::string&, const std::vector<MessageResource>&> MessagesChanged;
  StoreSignal<const std::string&, const UserResource&> ParticipantAdded;
  StoreSignal<const std::string&, const UserResource&> ParticipantChanged;
  StoreSignal<const std::string&, uint64_t> ParticipantRemoved;
  StoreSignal<const std::set<std::string>&> MutedConversationsChanged;
  StoreSignal<const std::map<std::string, uint64_t>&> ClosedConversationsChanged;
  StoreSignal<const std::string&> ActiveConversationSet;
  StoreSignal<> ActiveConversationCleared;
  StoreSignal<const ErrorResource&> ErrorAdded;
  StoreSignal<uint64_t> ErrorRemoved;

 private:
  // The lock, held by one thread at a time; Leave of the outermost scope
  // raises what was queued, after the lock is released.
  void Enter() const;
  void Leave() const;
  // Queues a signal; under the lock.
  void Queue(std::function<void()> notice);
  FriendEntry* StoredFriend(uint64_t id);
  void QueueFriendChanged(const FriendResource& changed);
  std::vector<ConversationEntry>::iterator FindStored(const std::string& id);
  // The conversation's list, made with the current capacity when there is none.
  MessageList& ListOf(const std::string& conversation_id);

  mutable std::recursive_mutex mutex_;
  // Guarded by mutex_.
  mutable int depth_ = 0;
  mutable std::vector<std::function<void()>> queued_;
  xmpp::Jid own_address_;
  uint64_t own_id_ = 0;
  std::string own_name_;
  OwnRecord me_;
  bool potato_mode_ = false;
  bool standard_server_ = false;
  bool offline_group_enabled_ = false;
  bool mobile_group_enabled_ = false;
  bool offline_group_collapsed_ = true;
  bool mobile_group_collapsed_ = true;
  std::unordered_map<uint64_t, FriendEntry> friends_;
  bool roster_loaded_ = false;
  std::deque<PresenceInfo> queued_presences_;
  std::map<std::string, GroupResource> groups_;
  uint32_t next_group_id_ = 0;
  std::map<uint64_t, FriendRequestResource> friend_requests_;
  std::vector<BlockedPlayerResource> blocked_;
  std::vector<ConversationEntry> conversations_;
  bool conversation_list_created_ = false;
  std::map<std::string, MessageList> messages_;
  size_t messages_per_conversation_ = kDefaultMessagesPerConversation;
  std::map<std::string, std::vector<UserResource>> participants_;
  std::set<std::string> muted_;
  std::map<std::string, uint64_t> closed_;
  std::optional<std::string> active_conversation_;
  std::map<uint64_t, ErrorResource> errors_;
  std::set<std::string> reported_full_;  // keys of ReportNotHeld this session
  uint64_t next_error_id_ = 0;
};

}  // namespace arx::chat
