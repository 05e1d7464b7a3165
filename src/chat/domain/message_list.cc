#include "chat/domain/message_list.h"

#include <cstring>
#include <functional>
#include <utility>

namespace arx::chat {

namespace {

uint64_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }

bool IsNewerTraffic(std::string_view type, std::string_view timestamp, std::string_view newest) {
  return IsConversationTraffic(type) && !timestamp.empty() && newest < timestamp;
}

}  // namespace

std::string NewestTrafficTimestamp(const std::vector<MessageEntry>& entries) {
  const std::string* newest = nullptr;
  for (const MessageEntry& entry : entries) {
    const auto& m = entry.resource;
    if (IsNewerTraffic(m.type, m.timestamp, newest ? std::string_view(*newest) : "")) {
      newest = &m.timestamp;
    }
  }
  return newest ? *newest : std::string();
}

// Stored ----------------------------------------------------------------------------

MessageList::Stored::Stored(const MessageEntry& entry)
    : from_id_(entry.resource.fromId),
      historical_(entry.resource.isHistorical),
      id_is_key_(entry.resource.id == entry.message_key) {
  const auto& r = entry.resource;
  const std::string_view fields[kFields] = {
      r.type,
      r.body,
      r.timestamp,
      entry.stanza_id,
      entry.message_key,
      entry.sender,
      id_is_key_ ? std::string_view() : std::string_view(r.id)};
  size_t total = 0;
  for (std::string_view field : fields) total += field.size();
  texts_ = std::make_unique<char[]>(total);
  uint32_t at = 0;
  for (int i = 0; i < kFields; ++i) {
    if (!fields[i].empty()) std::memcpy(texts_.get() + at, fields[i].data(), fields[i].size());
    at += static_cast<uint32_t>(fields[i].size());
    ends_[i] = at;
  }
}

void MessageList::Stored::FillResource(MessageResource& out) const {
  out.id.assign(id());
  out.type.assign(Text(kType));
  out.fromId = from_id_;
  out.body.assign(Text(kBody));
  out.timestamp.assign(Text(kTimestamp));
  out.isHistorical = historical_;
}

void MessageList::Stored::Fill(MessageEntry& out) const {
  FillResource(out.resource);
  out.stanza_id.assign(Text(kStanzaId));
  out.message_key.assign(Text(kKey));
  out.sender.assign(Text(kSender));
}

// Reading ---------------------------------------------------------------------------

MessageEntry MessageList::Entry(size_t index) const {
  MessageEntry entry;
  stored_[index].Fill(entry);
  return entry;
}

MessageList::MessageResource MessageList::Resource(size_t index) const {
  MessageResource resource;
  stored_[index].FillResource(resource);
  return resource;
}

std::vector<MessageEntry> MessageList::Entries() const {
  std::vector<MessageEntry> entries(stored_.size());
  for (size_t i = 0; i < stored_.size(); ++i) stored_[i].Fill(entries[i]);
  return entries;
}

std::vector<MessageList::MessageResource> MessageList::Resources() const {
  std::vector<MessageResource> resources(stored_.size());
  for (size_t i = 0; i < stored_.size(); ++i) stored_[i].FillResource(resources[i]);
  return resources;
}

void MessageList::ForEachResource(const std::function<void(const MessageResource&)>& visit) const {
  MessageResource resource;
  for (const Stored& stored : stored_) {
    stored.FillResource(resource);
    visit(resource);
  }
}

std::optional<MessageList::MessageResource> MessageList::LastTraffic() const {
  for (size_t i = stored_.size(); i-- > 0;) {
    if (IsConversationTraffic(stored_[i].type())) return Resource(i);
  }
  return std::nullopt;
}

bool MessageList::AnyOf(const std::function<bool(const MessageEntry&)>& test) const {
  MessageEntry scratch;
  for (const Stored& stored : stored_) {
    stored.Fill(scratch);
    if (test(scratch)) return true;
  }
  return false;
}

// Filing ----------------------------------------------------------------------------

MessageList::Digest MessageList::DigestOf(const MessageKeys& keys, std::string_view id) {
  return Digest{Hash(keys.message_key), Hash(id), Hash(keys.stanza_id)};
}

void MessageList::UpdateNewestTraffic() {
  newest_traffic_.clear();
  for (const Stored& stored : stored_) {
    if (IsNewerTraffic(stored.type(), stored.timestamp(), newest_traffic_))
      newest_traffic_.assign(stored.timestamp());
  }
}

void MessageList::Assign(std::vector<MessageEntry> entries) {
  stored_.clear();
  digests_.clear();
  stored_.reserve(entries.size());
  digests_.reserve(entries.size());
  for (const MessageEntry& entry : entries) {
    stored_.emplace_back(entry);
    digests_.push_back(DigestOf(stored_.back().Keys(), stored_.back().id()));
  }
  UpdateNewestTraffic();
}

bool MessageList::IdTaken(const std::string& id, uint64_t digest) const {
  for (size_t i = 0; i < stored_.size(); ++i) {
    if (digests_[i].id == digest && stored_[i].id() == id) return true;
  }
  return false;
}

MessageList::Added MessageList::Add(MessageEntry message, uint64_t own) {
  const MessageKeys keys = KeysOf(message);
  const Digest digest = DigestOf(keys, message.resource.id);
  // Only entries whose digests match can be the same message; the full test decides.
  auto candidate = [&](const Digest& d) {
    return d.key == digest.key || (!keys.stanza_id.empty() && d.stanza_id == digest.stanza_id);
  };
  auto replaces = [&](const MessageKeys& stored) {
    return SameMessage(stored, keys) || IsLocalCopyOf(stored, keys, own);
  };
  // A message is filed once: a copy under a new stamp is not a new message.
  if (!keys.stanza_id.empty()) {
    for (size_t i = 0; i < stored_.size(); ++i) {
      if (digests_[i].stanza_id != digest.stanza_id) continue;
      const MessageKeys stored = stored_[i].Keys();
      if (IsCopyOf(stored, keys) && !replaces(stored)) return Added::kCopy;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < stored_.size(); ++i) {
    const Digest& d = digests_[i];
    if (candidate(d) && replaces(stored_[i].Keys())) continue;
    if (kept != i) {
      stored_[kept] = std::move(stored_[i]);
      digests_[kept] = d;
    }
    ++kept;
  }
  const bool replaced = kept != stored_.size();
  stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(kept), stored_.end());
  digests_.resize(kept);
  // The newest may have been among those that went.
  if (replaced) UpdateNewestTraffic();

  MakeIdUnique(message, [&](const std::string& id) { return IdTaken(id, Hash(id)); });
  if (IsNewerTraffic(message.resource.type, message.resource.timestamp, newest_traffic_))
    newest_traffic_ = message.resource.timestamp;
  stored_.emplace_back(message);
  digests_.push_back(DigestOf(KeysOf(message), message.resource.id));
  return replaced ? Added::kReplaced : Added::kNew;
}

}  // namespace arx::chat
