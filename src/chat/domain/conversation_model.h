// The conversation and message model: conversations with their messages,
// unread counts, read state, muted and closed state, the active conversation
// and the notify timestamp, kept in the chat storage by the rules of the
// conversations. It sends nothing. Rooms, history and direct messages go
// through it for those rules (adding messages, read state, creating and
// deleting conversations); what is theirs alone (a room's state and
// occupants, an archive merge) they change in the storage themselves.
//
// Thread contract: called on the plugin thread (endpoints, settings) and the
// session's thread (arriving messages and answers); every change is one edit
// scope of the storage, and its signals go out after that scope.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/chat_result.h"
#include "chat/domain/message_entry.h"
#include "chat/domain/message_list.h"
#include "net/signal.h"
#include "runtime/time_text.h"

namespace arx::chat {

class ChatStorage;
struct ConversationEntry;

// The closed table's rule, for the model and for those who delete a conversation without it
// (a friend's removal): see ConversationModel::Close and ConversationModel::DeleteLocally.
// `now_ms` is the closing time.
bool CloseConversation(ChatStorage& storage, const ConversationEntry& conversation, int64_t now_ms);
void DeleteConversationLocally(ChatStorage& storage, const std::string& id, int64_t now_ms,
                               bool close = true);

class ConversationModel {
 public:
  using ConversationResource = Orvo::Client::Api::ConversationResource;
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;

  // `now_millis` is the model's clock (see ChatModelServices::NowMillis).
  explicit ConversationModel(
      std::shared_ptr<ChatStorage> storage,
      std::function<int64_t()> now_millis = &runtime::TimeText::NowUnixMillis);
  ConversationModel(const ConversationModel&) = delete;
  ConversationModel& operator=(const ConversationModel&) = delete;

  // The one-to-one conversation with the friend whose id is `id` in its one
  // decimal spelling, with the player and the friend as its participants:
  // true when it was created, false when it was there already; kConflict
  // "Not valid friend" when the id names no friend.
  ChatResult<bool> CreateOneToOne(const std::string& id, uint64_t unread);
  // Removes the conversation with its messages and participants, closing it
  // first (unless `close` is false, while the closed table loads) and
  // clearing it as the active one.
  void DeleteLocally(const std::string& id, bool close = true);
  // The closed table's rule: a "chat" or "club" conversation closes with the
  // current time, any other is opened; false when there was nothing to open.
  bool Close(const ConversationEntry& conversation);

  // Adds a message to the conversation `id`; nothing when it is gone. With
  // `publish` the conversation's Update, the message's Create and any
  // notification follow.
  void AddMessage(const std::string& id, MessageEntry message, bool publish);
  // Marks the conversation read up to its newest message; its Update follows
  // when the unread count changed.
  void MarkReadAndPublish(const std::string& id);
  // Applies a read time of the service (a read mark, the archive's reader):
  // the read and acknowledged times move up to it and, unless the
  // conversation is active, the unread count follows. Only for a stored
  // conversation of `type` at `address`; the Update follows.
  void ApplyReadTime(const std::string& address, const std::string& type, const std::string& read);
  // The conversation lost its messages: none to show as the last, none
  // unread.
  void ClearMessages(const std::string& id);
  // Mutes or unmutes the conversation, and the friend of a one-to-one one.
  void SetMuted(const std::string& id, bool muted);
  // Makes the conversation the active one (Update at the active path when it
  // changes) and marks it read.
  void Activate(const std::string& id);

  // The player's saved muted and closed conversations, as they load.
  void ApplyMutedConversations(const std::set<std::string>& muted);
  void ApplyClosedConversations(const std::map<std::string, uint64_t>& closed);

  // The rules of read state, for merges that hold an edit scope of the
  // storage. MarkRead moves the read time to the newest conversation traffic
  // of `list` and clears the unread count (true when it was not 0);
  // CountUnread counts the traffic after the read time, stopping at the
  // player's own; RaiseReadTime moves the read and acknowledged times up to
  // `read` (true when either moved).
  static bool MarkRead(ConversationEntry& conversation, const std::vector<MessageEntry>& list);
  // The same with the list's newest traffic timestamp at hand.
  static bool MarkRead(ConversationEntry& conversation,
                       const std::string& newest_traffic_timestamp);
  // `dropped` is what fell out of the conversation's list before `list`.
  static uint64_t CountUnread(const ConversationEntry& conversation,
                              const std::vector<MessageEntry>& list, uint64_t own,
                              const DroppedTraffic& dropped = {});
  static bool RaiseReadTime(ConversationEntry& conversation, const std::string& read);

  std::string notify_timestamp() const;

  // The notify timestamp changed; raised after the storage's edit scope ends.
  net::Signal1<const std::string&, net::LocalMultiThreaded> NotifyChanged;

  // The model's clock, as milliseconds and as a timestamp text.
  int64_t NowMillis() const { return now_millis_(); }
  std::string NowTimestamp() const;

 private:
  // The new notify timestamp when `message` notifies; empty otherwise.
  std::string NotifyFor(const ConversationResource& conversation, const MessageResource& message);

  std::shared_ptr<ChatStorage> storage_;
  std::function<int64_t()> now_millis_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string notify_timestamp_;
  // One-to-one conversations notify once per run of the plugin.
  std::set<std::string> notified_;
};

// The friend id a one-to-one conversation id names, in its one decimal
// spelling; 0 for anything else.
uint64_t FriendIdOfConversation(const std::string& id);

}  // namespace arx::chat
