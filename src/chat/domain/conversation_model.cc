#include "chat/domain/conversation_model.h"

#include <algorithm>
#include <charconv>

#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/friend_address.h"
#include "runtime/time_text.h"

namespace arx::chat {

using Orvo::Client::Api::UserResource;
using Scope = ChatStorage::EditScope;

uint64_t FriendIdOfConversation(const std::string& id) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (error != std::errc() || end != id.data() + id.size() || std::to_string(value) != id) return 0;
  return value;
}

ConversationModel::ConversationModel(std::shared_ptr<ChatStorage> storage,
                                     std::function<int64_t()> now_millis)
    : storage_(std::move(storage)), now_millis_(std::move(now_millis)) {}

std::string ConversationModel::NowTimestamp() const {
  return runtime::TimeText::FromUnixMillis(NowMillis());
}

std::string ConversationModel::notify_timestamp() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return notify_timestamp_;
}

// Conversations -------------------------------------------------------------------

ChatResult<bool> ConversationModel::CreateOneToOne(const std::string& id, uint64_t unread) {
  const ChatFailure not_friend{ChatError::kConflict, "Not valid friend"};
  uint64_t friend_id = FriendIdOfConversation(id);
  xmpp::Jid address = FriendAddress(friend_id);
  if (!address.IsValid()) return not_friend;
  Scope scope(*storage_);
  if (storage_->FindConversation(id)) return false;
  std::optional<FriendEntry> buddy = storage_->FindFriend(friend_id);
  if (!buddy) return not_friend;
  ConversationEntry entry;
  ConversationResource& r = entry.resource;
  r.id = id;
  r.name = buddy->resource.name;
  r.type = "chat";
  r.isMuted = storage_->IsMuted(id);
  r.unreadMessageCount = unread;
  entry.address = address.ToString();
  if (!storage_->HasMessageList(id)) storage_->StoreMessagesQuietly(id, {});
  UserResource player = storage_->GetMe();
  player.id = storage_->OwnId();
  if (player.name.empty()) player.name = storage_->OwnName();
  storage_->StoreParticipantsQuietly(id, {player, ChatStorage::ParticipantOf(buddy->resource)});
  storage_->PutConversation(entry);
  return true;
}

bool CloseConversation(ChatStorage& storage, const ConversationEntry& conversation,
                       int64_t now_ms) {
  const std::string& id = conversation.resource.id;
  const std::string& type = conversation.resource.type;
  if (type == "chat" || type == "club") {
    storage.SetClosed(id, static_cast<uint64_t>(now_ms));
    return true;
  }
  Scope scope(storage);
  if (storage.ClosedConversations().count(id) == 0) return false;
  storage.ClearClosed(id);
  return true;
}

void DeleteConversationLocally(ChatStorage& storage, const std::string& id, int64_t now_ms,
                               bool close) {
  Scope scope(storage);
  std::optional<ConversationEntry> conversation = storage.FindConversation(id);
  if (!conversation) return;
  // Whether the conversation was open is of no interest here.
  if (close) (void)CloseConversation(storage, *conversation, now_ms);
  storage.RemoveConversation(id);
  storage.ClearActiveConversation(id);
}

bool ConversationModel::Close(const ConversationEntry& conversation) {
  return CloseConversation(*storage_, conversation, NowMillis());
}

void ConversationModel::DeleteLocally(const std::string& id, bool close) {
  DeleteConversationLocally(*storage_, id, NowMillis(), close);
}

void ConversationModel::SetMuted(const std::string& id, bool muted) {
  Scope scope(*storage_);
  storage_->SetMuted(id, muted);
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return;
  conversation->resource.isMuted = muted;
  storage_->UpdateConversation(*conversation);
  if (conversation->resource.type != "chat") return;
  std::optional<FriendEntry> buddy =
      storage_->FindFriend(FriendIdOf(xmpp::Jid(conversation->address)));
  if (!buddy) return;
  buddy->resource.isP2PConversationMuted = muted;
  storage_->PutFriend(*buddy);
}

void ConversationModel::Activate(const std::string& id) {
  if (storage_->ActiveConversation() != id) storage_->SetActiveConversation(id);
  MarkReadAndPublish(id);
}

// Settings -----------------------------------------------------------------------

void ConversationModel::ApplyMutedConversations(const std::set<std::string>& muted) {
  Scope scope(*storage_);
  storage_->LoadMutedConversations(muted);
  // The conversations change first, then their friends.
  std::vector<FriendEntry> friends;
  for (ConversationEntry conversation : storage_->Conversations()) {
    ConversationResource& r = conversation.resource;
    if (muted.count(r.id) == 0 || r.isMuted) continue;
    r.isMuted = true;
    storage_->UpdateConversation(conversation);
    if (r.type != "chat") continue;
    std::optional<FriendEntry> buddy = storage_->FindFriend(FriendIdOfConversation(r.id));
    if (!buddy || buddy->resource.isP2PConversationMuted) continue;
    buddy->resource.isP2PConversationMuted = true;
    friends.push_back(*buddy);
  }
  for (const FriendEntry& buddy : friends) storage_->PutFriend(buddy);
}

void ConversationModel::ApplyClosedConversations(const std::map<std::string, uint64_t>& closed) {
  storage_->LoadClosedConversations(closed);
  std::optional<std::string> active = storage_->ActiveConversation();
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    const ConversationResource& r = conversation.resource;
    auto entry = closed.find(r.id);
    if (entry == closed.end() || r.id == active || !r.lastMessage) continue;
    std::optional<int64_t> last = TimestampMillis(r.lastMessage->timestamp);
    if (last && static_cast<int64_t>(entry->second) > *last) DeleteLocally(r.id, false);
  }
}

// Messages -----------------------------------------------------------------------

void ConversationModel::AddMessage(const std::string& id, MessageEntry message, bool publish) {
  Scope scope(*storage_);
  const uint64_t own = storage_->OwnId();
  const bool active = storage_->ActiveConversation() == id;
  std::optional<MessageEntry> added = storage_->AddMessage(
      id, std::move(message),
      [&](ConversationEntry& conversation, const MessageList& list, bool replaced) {
        const MessageResource m = list.Resource(list.size() - 1);
        ConversationResource& r = conversation.resource;
        bool traffic = IsConversationTraffic(m.type);
        if (traffic) {
          r.lastMessage = m;
        } else if (replaced && r.lastMessage) {
          // What came may have taken the last message's place (under the same id, too): the
          // last message is the newest traffic still stored, or none. A last message that fell
          // out of the list earlier is still the conversation's last when none is stored.
          std::optional<MessageResource> last = list.LastTraffic();
          if (last || r.lastMessage->id != list.dropped_traffic().last_id)
            r.lastMessage = std::move(last);
        }
        if (active || m.fromId == own) {
          r.unreadMessageCount = 0;
          // The count is cleared either way.
          (void)MarkRead(conversation, list.newest_traffic_timestamp());
        } else if (traffic && !replaced) {
          // A copy delivered again was counted when it first came (or read since).
          r.unreadMessageCount += 1;
        }
        if (replaced) {
          // Earlier records went: the count cannot stay above the others' traffic still stored,
          // and what fell out of the list since the player's own last message did.
          uint64_t stored = list.dropped_traffic().count;
          for (size_t i = 0; i < list.size(); ++i) {
            const MessageResource kept = list.Resource(i);
            if (IsConversationTraffic(kept.type) && kept.fromId != own) ++stored;
          }
          r.unreadMessageCount = std::min<uint64_t>(r.unreadMessageCount, stored);
        }
      },
      publish);
  if (!added || !publish) return;
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  std::string notify = conversation ? NotifyFor(conversation->resource, added->resource) : "";
  if (!notify.empty()) storage_->AfterRelease([this, notify] { NotifyChanged(notify); });
}

std::string ConversationModel::NotifyFor(const ConversationResource& conversation,
                                         const MessageResource& message) {
  if (!IsConversationTraffic(message.type) || message.fromId == storage_->OwnId() ||
      conversation.isMuted) {
    return {};
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (conversation.type == "chat" && !notified_.insert(conversation.id).second) return {};
  notify_timestamp_ = NowTimestamp();
  return notify_timestamp_;
}

void ConversationModel::MarkReadAndPublish(const std::string& id) {
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return;
  // The stamp is read in place: a copy of every message would hold the host for a long
  // conversation.
  if (MarkRead(*conversation, storage_->NewestTrafficTimestamp(id))) {
    storage_->UpdateConversation(*conversation);
  } else {
    storage_->StoreConversationQuietly(*conversation);
  }
}

void ConversationModel::ApplyReadTime(const std::string& address, const std::string& type,
                                      const std::string& read) {
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(address);
  if (!conversation || conversation->resource.type != type) return;
  const std::string& id = conversation->resource.id;
  if (storage_->ActiveConversation() == id) return;
  // The Update follows whether or not the times moved.
  (void)RaiseReadTime(*conversation, read);
  conversation->resource.unreadMessageCount =
      CountUnread(*conversation, storage_->MessageEntries(id), storage_->OwnId(),
                  storage_->DroppedTrafficOf(id));
  storage_->UpdateConversation(*conversation);
}

void ConversationModel::ClearMessages(const std::string& id) {
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return;
  conversation->resource.lastMessage.reset();
  conversation->resource.unreadMessageCount = 0;
  storage_->UpdateConversation(*conversation);
  storage_->ReplaceMessages(id, {});
}

bool ConversationModel::MarkRead(ConversationEntry& conversation,
                                 const std::vector<MessageEntry>& list) {
  // The newest message is the one with the latest stamp, wherever it was
  // filed; read state only moves forward, since a read mark of another
  // client may be ahead of what this one holds.
  return MarkRead(conversation, NewestTrafficTimestamp(list));
}

bool ConversationModel::MarkRead(ConversationEntry& conversation,
                                 const std::string& newest_traffic_timestamp) {
  if (conversation.last_read_timestamp < newest_traffic_timestamp)
    conversation.last_read_timestamp = newest_traffic_timestamp;
  if (conversation.resource.unreadMessageCount == 0) return false;
  conversation.resource.unreadMessageCount = 0;
  return true;
}

uint64_t ConversationModel::CountUnread(const ConversationEntry& conversation,
                                        const std::vector<MessageEntry>& list, uint64_t own,
                                        const DroppedTraffic& dropped) {
  uint64_t count = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const MessageResource& m = it->resource;
    if (m.timestamp <= conversation.last_read_timestamp) return count;
    bool traffic = IsConversationTraffic(m.type);
    if (traffic && m.fromId == own) return count;
    if (traffic) ++count;
  }
  // Every stored message is unread: so is what fell out before them, unless it was read. Its
  // stamps are gone, so it counts whole once its newest is past the read time.
  if (conversation.last_read_timestamp < dropped.newest) count += dropped.count;
  return count;
}

bool ConversationModel::RaiseReadTime(ConversationEntry& conversation, const std::string& read) {
  std::string normal = NormalizeTimestamp(read);
  bool raised = false;
  if (conversation.last_ack_timestamp < normal) {
    conversation.last_ack_timestamp = normal;
    raised = true;
  }
  if (conversation.last_read_timestamp < normal) {
    conversation.last_read_timestamp = normal;
    raised = true;
  }
  return raised;
}

}  // namespace arx::chat
