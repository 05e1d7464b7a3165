// The messages of one conversation in the order they were filed, with a digest of
// each message's key, id and stanza id beside them. A new message is checked against
// every earlier one (is it one of them again? is its id taken?): over the digests that
// check reads a few words a message instead of comparing strings that share a long
// prefix, so a message costs about as much in a long conversation as in a short one.
//
// A long conversation is most of what the plugin holds, so each message is kept lean: its
// texts one after the other in one allocation, its id only where it differs from its key.
// Readers get records of their own (Entry, Resource), built on demand.
//
// Not locked: ChatStorage keeps one per conversation under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/domain/message_entry.h"

namespace arx::chat {

// The latest timestamp of conversation traffic (IsConversationTraffic, stamped) in `entries`;
// empty without any.
std::string NewestTrafficTimestamp(const std::vector<MessageEntry>& entries);

class MessageList {
 public:
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;

  size_t size() const { return stored_.size(); }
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
  // The latest timestamp of the conversation traffic among the entries (IsConversationTraffic,
  // stamped); empty without any.
  const std::string& newest_traffic_timestamp() const { return newest_traffic_; }

  void Assign(std::vector<MessageEntry> entries);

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
  bool IdTaken(const std::string& id, uint64_t digest) const;
  void UpdateNewestTraffic();

  std::vector<Stored> stored_;
  std::vector<Digest> digests_;  // one per message, in the same order
  std::string newest_traffic_;
};

}  // namespace arx::chat
