// The messages of one conversation in the order they were filed, the newest `capacity` of
// them, within a budget of text bytes: past either the oldest fall out at the front (the
// service's archive still has them), though the newest always stays. A new
// message is checked against the earlier ones (is it one of them again? is its id taken?)
// through indexes of the messages' keys and ids and of their stanza ids, so adding a message costs
// the same in a long conversation as in a short one; only a message that takes the place of earlier
// records costs a pass over the list.
//
// A long conversation is most of what the plugin holds, so each message is kept lean: its
// texts one after the other in one allocation, its id only where it differs from its key.
// Readers get records of their own (Entry, Resource), built on demand.
//
// Not locked: ChatStorage keeps one per conversation under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/domain/message_entry.h"
#include "chat/domain/position_index.h"

namespace arx::chat {

// The latest timestamp of conversation traffic (IsConversationTraffic, stamped) in `entries`;
// empty without any.
std::string NewestTrafficTimestamp(const std::vector<MessageEntry>& entries);

// What fell out of a bounded list: the others' conversation traffic since the player's own
// last message that fell out (it may still be unread), with the newest stamp among it, and the
// id of the last conversation traffic that fell out, the player's own too.
struct DroppedTraffic {
  uint64_t count = 0;
  std::string newest;
  std::string last_id;
};

class MessageList {
 public:
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;

  // Without a capacity (or a budget) the list keeps every message.
  MessageList() = default;
  explicit MessageList(size_t capacity, size_t byte_budget = 0)
      : capacity_(capacity), byte_budget_(byte_budget) {}
  MessageList(MessageList&&) = default;
  MessageList& operator=(MessageList&&) = default;

  size_t capacity() const { return capacity_; }
  // Keeps at most `capacity` messages (0: any number), letting the oldest fall out now;
  // `own` is the player's id.
  void set_capacity(size_t capacity, uint64_t own);
  // How many messages fell out at the front since the list began, and what of that may be
  // unread.
  uint64_t dropped() const { return dropped_; }
  const DroppedTraffic& dropped_traffic() const { return dropped_traffic_; }

  size_t size() const { return stored_.size(); }
  // The bytes of the messages' texts, which the budget bounds.
  size_t text_bytes() const { return text_bytes_; }
  // The message at `index` (below size()) as a record of its own.
  MessageEntry Entry(size_t index) const;
  // What the API serves of the message at `index`.
  MessageResource Resource(size_t index) const;
  std::vector<MessageEntry> Entries() const;
  std::vector<MessageResource> Resources() const;
  // Calls `visit` with what the API serves of each message in filed order, one record reused
  // for all of them: a long list is read without a copy of each.
  void ForEachResource(const std::function<void(const MessageResource&)>& visit) const;
  // The last conversation traffic (IsConversationTraffic) in filed order; none without any.
  std::optional<MessageResource> LastTraffic() const;
  // Whether a message passes `test`; the messages are read in turn into one record.
  bool AnyOf(const std::function<bool(const MessageEntry&)>& test) const;
  // Whether a message is held under `id`.
  bool HoldsId(std::string_view id) const;
  // The latest timestamp of the conversation traffic among the entries (IsConversationTraffic,
  // stamped); empty without any.
  const std::string& newest_traffic_timestamp() const { return newest_traffic_; }

  // Replaces the messages with `entries`, of which the newest `capacity` stay; what fell out
  // before counts on. `own` is the player's id.
  void Assign(std::vector<MessageEntry> entries, uint64_t own);
  // No messages, and none fell out.
  void Clear();

  enum class Added {
    kNew,       // filed at the end
    kReplaced,  // filed at the end, in place of earlier records of it
    kCopy,      // not filed: another copy of a message held already (IsCopyOf)
  };
  // Files `message` unless it is another copy of one held (IsCopyOf, under a new stamp):
  // earlier records of it (SameMessage) and the player's own local copy of it
  // (IsLocalCopyOf with `own`) go, its id is made unique as MakeIdUnique makes it, and it
  // goes to the end.
  Added Add(MessageEntry message, uint64_t own);

 private:
  // One message as kept: the texts in one buffer, each field ending where `ends_` says.
  class Stored {
   public:
    explicit Stored(const MessageEntry& entry);
    std::string_view id() const { return id_is_key_ ? Text(kKey) : Text(kId); }
    std::string_view type() const { return Text(kType); }
    std::string_view timestamp() const { return Text(kTimestamp); }
    MessageKeys Keys() const {
      return MessageKeys{Text(kKey), Text(kStanzaId), Text(kSender), from_id_};
    }
    uint64_t from_id() const { return from_id_; }
    size_t text_bytes() const { return ends_[kFields - 1]; }
    // Writes the message into `out`, reusing the capacity of its strings.
    void Fill(MessageEntry& out) const;
    void FillResource(MessageResource& out) const;

   private:
    enum Field { kType, kBody, kTimestamp, kStanzaId, kKey, kSender, kId, kFields };
    std::string_view Text(Field field) const {
      uint32_t begin = field == 0 ? 0 : ends_[field - 1];
      return std::string_view(texts_.get() + begin, ends_[field] - begin);
    }

    std::unique_ptr<char[]> texts_;
    std::array<uint32_t, kFields> ends_{};
    uint64_t from_id_ = 0;
    bool historical_ = false;
    bool id_is_key_ = false;
  };
  struct Digest {
    uint64_t key;
    uint64_t id;
    uint64_t stanza_id;
  };
  static Digest DigestOf(const MessageKeys& keys, std::string_view id);
  // Positions in the indexes count from the first message ever filed; `first_` is the
  // position of the front.
  size_t IndexOf(uint32_t position) const { return position - first_; }
  void Index(size_t at);
  void Reindex();
  // Lets the front message fall out.
  void DropFront(uint64_t own);
  void Trim(uint64_t own);
  void UpdateNewestTraffic();
  void NoteTraffic(std::string_view type, std::string_view timestamp);

  size_t capacity_ = 0;
  size_t byte_budget_ = 0;
  size_t text_bytes_ = 0;
  std::deque<Stored> stored_;
  std::deque<Digest> digests_;  // one per message, in the same order
  // Each message under its key, and under its id too where that differs.
  PositionIndex by_key_;
  PositionIndex by_stanza_id_;  // messages with a stanza id only
  uint32_t first_ = 0;
  std::string newest_traffic_;
  // How many of the stored traffic carry newest_traffic_: the newest is looked for again
  // only when the last of them falls out.
  size_t newest_traffic_count_ = 0;
  uint64_t dropped_ = 0;
  DroppedTraffic dropped_traffic_;
};

}  // namespace arx::chat
