#include "chat/domain/message_list.h"

#include <functional>
#include <utility>

namespace arx::chat {

MessageList::Digest MessageList::DigestOf(const MessageEntry& entry) {
  std::hash<std::string> hash;
  return Digest{hash(entry.message_key), hash(entry.resource.id), hash(entry.stanza_id)};
}

namespace {

bool IsNewerTraffic(const MessageEntry& entry, const std::string& newest) {
  const auto& m = entry.resource;
  return IsConversationTraffic(m.type) && !m.timestamp.empty() && newest < m.timestamp;
}

}  // namespace

std::string NewestTrafficTimestamp(const std::vector<MessageEntry>& entries) {
  const std::string* newest = nullptr;
  static const std::string kNone;
  for (const MessageEntry& entry : entries) {
    if (IsNewerTraffic(entry, newest ? *newest : kNone)) newest = &entry.resource.timestamp;
  }
  return newest ? *newest : std::string();
}

void MessageList::Assign(std::vector<MessageEntry> entries) {
  entries_ = std::move(entries);
  digests_.clear();
  digests_.reserve(entries_.size());
  for (const MessageEntry& entry : entries_) digests_.push_back(DigestOf(entry));
  newest_traffic_ = NewestTrafficTimestamp(entries_);
}

bool MessageList::IdTaken(const std::string& id, uint64_t digest) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (digests_[i].id == digest && entries_[i].resource.id == id) return true;
  }
  return false;
}

MessageList::Added MessageList::Add(MessageEntry message, uint64_t own) {
  const Digest digest = DigestOf(message);
  // Only entries whose digests match can be the same message; the full test decides.
  auto candidate = [&](const Digest& d) {
    return d.key == digest.key || (!message.stanza_id.empty() && d.stanza_id == digest.stanza_id);
  };
  auto replaces = [&](const MessageEntry& stored) {
    return SameMessage(stored, message) || IsLocalCopyOf(stored, message, own);
  };
  // A message is filed once: a copy under a new stamp is not a new message.
  if (!message.stanza_id.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (digests_[i].stanza_id == digest.stanza_id && IsCopyOf(entries_[i], message) &&
          !replaces(entries_[i]))
        return Added::kCopy;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Digest& d = digests_[i];
    if (candidate(d) && replaces(entries_[i])) continue;
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      digests_[kept] = d;
    }
    ++kept;
  }
  const bool replaced = kept != entries_.size();
  entries_.resize(kept);
  digests_.resize(kept);
  // The newest may have been among those that went.
  if (replaced) newest_traffic_ = NewestTrafficTimestamp(entries_);

  std::hash<std::string> hash;
  MakeIdUnique(message, [&](const std::string& id) { return IdTaken(id, hash(id)); });
  digests_.push_back(DigestOf(message));
  if (IsNewerTraffic(message, newest_traffic_)) newest_traffic_ = message.resource.timestamp;
  entries_.push_back(std::move(message));
  return replaced ? Added::kReplaced : Added::kNew;
}

}  // namespace arx::chat
