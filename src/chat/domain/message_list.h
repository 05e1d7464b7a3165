// The messages of one conversation in the order they were filed, with a digest of
// each message's key, id and stanza id beside them. A new message is checked against
// every earlier one (is it one of them again? is its id taken?): over the digests that
// check reads a few words a message instead of comparing strings that share a long
// prefix, so a message costs about as much in a long conversation as in a short one.
//
// Not locked: ChatStorage keeps one per conversation under its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chat/domain/message_entry.h"

namespace arx::chat {

// The latest timestamp of conversation traffic (IsConversationTraffic, stamped) in `entries`;
// empty without any.
std::string NewestTrafficTimestamp(const std::vector<MessageEntry>& entries);

class MessageList {
 public:
  const std::vector<MessageEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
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
  struct Digest {
    uint64_t key;
    uint64_t id;
    uint64_t stanza_id;
  };
  static Digest DigestOf(const MessageEntry& entry);
  bool IdTaken(const std::string& id, uint64_t digest) const;

  std::vector<MessageEntry> entries_;
  std::vector<Digest> digests_;  // one per entry, in the same order
  std::string newest_traffic_;
};

}  // namespace arx::chat
