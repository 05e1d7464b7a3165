/*
 * Keeps one conversation's messages in filed order, in two deques that run in step: the packed
 * texts and their digests. Add looks a message up by digest in the two indexes, confirms a hit on
 * the texts, then refuses it as a copy or files it at the end in place of earlier records. Trim
 * lets the oldest go through DropFront, which records what may still be unread. Indexes, text byte
 * count and newest traffic stamp are derived from the deques, so whatever changes those has to
 * bring them up to date too.
 */
#include "chat/domain/message_list.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace arx::chat {

namespace {

uint64_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }

// Stamps are compared as text, and an empty `newest` sorts before any stamp, so the first stamped
// traffic wins.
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
    // An empty view may have a null data pointer, as the one for an omitted id does, and memcpy
    // must not be given null even for zero bytes.
    if (!fields[i].empty()) std::memcpy(texts_.get() + at, fields[i].data(), fields[i].size());
    at += static_cast<uint32_t>(fields[i].size());
    // Each end is the next field's begin: type "chat" and body "hi" give ends 4 and 6, so the body
    // is read from bytes 4 to 6.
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
  // The next message overwrites this record, so a visitor has to copy what it wants to keep.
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

bool MessageList::HoldsId(std::string_view id) const {
  const uint64_t digest = Hash(id);
  return by_key_.Find(digest, [&](uint32_t position) {
    size_t at = IndexOf(position);
    // The index holds keys and ids together, so a hit may come from another message's key; the
    // text comparison also rules out two ids with one digest.
    return digests_[at].id == digest && stored_[at].id() == id;
  });
}

void MessageList::Index(size_t at) {
  // Positions survive a drop at the front: with first_ 5, index 2 is position 7; after one drop
  // first_ is 6 and position 7 is index 1.
  const uint32_t position = first_ + static_cast<uint32_t>(at);
  const Digest& d = digests_[at];
  by_key_.Insert(d.key, position);
  // One entry is enough where key and id share a digest. DropFront erases under the same
  // conditions, and the two must stay alike or stale positions remain.
  if (d.id != d.key) by_key_.Insert(d.id, position);
  if (!stored_[at].Keys().stanza_id.empty()) by_stanza_id_.Insert(d.stanza_id, position);
}

void MessageList::Reindex() {
  by_key_.Clear();
  by_stanza_id_.Clear();
  first_ = 0;
  by_key_.Reserve(stored_.size());
  for (size_t i = 0; i < stored_.size(); ++i) Index(i);
}

void MessageList::NoteTraffic(std::string_view type, std::string_view timestamp) {
  if (!IsConversationTraffic(type) || timestamp.empty()) return;
  // Stamps a, b, b leave the newest at b with a count of 2; a later a changes nothing.
  if (timestamp == newest_traffic_) {
    ++newest_traffic_count_;
  } else if (newest_traffic_ < timestamp) {
    newest_traffic_.assign(timestamp);
    newest_traffic_count_ = 1;
  }
}

void MessageList::UpdateNewestTraffic() {
  newest_traffic_.clear();
  newest_traffic_count_ = 0;
  for (const Stored& stored : stored_) NoteTraffic(stored.type(), stored.timestamp());
}

void MessageList::DropFront(uint64_t own) {
  // Both references point into the deques, so all that is needed from them is read before the pops
  // below.
  const Stored& front = stored_.front();
  const Digest& d = digests_.front();
  by_key_.Erase(d.key, first_);
  if (d.id != d.key) by_key_.Erase(d.id, first_);
  if (!front.Keys().stanza_id.empty()) by_stanza_id_.Erase(d.stanza_id, first_);
  ++dropped_;
  bool newest = false;
  if (IsConversationTraffic(front.type())) {
    dropped_traffic_.last_id.assign(front.id());
    if (own != 0 && front.from_id() == own) {
      // What the player answered was read: nothing before it counts as unread.
      dropped_traffic_.count = 0;
      dropped_traffic_.newest.clear();
    } else {
      // If two messages of others, one of the player's own and one more of another's fall out in
      // that order, the count ends at 1.
      ++dropped_traffic_.count;
      if (dropped_traffic_.newest < front.timestamp())
        dropped_traffic_.newest.assign(front.timestamp());
    }
    newest = !front.timestamp().empty() && front.timestamp() == newest_traffic_;
  }
  text_bytes_ -= front.text_bytes();
  stored_.pop_front();
  digests_.pop_front();
  ++first_;
  // The scan runs after the pop, or it would find the departed message again.
  if (newest && --newest_traffic_count_ == 0) UpdateNewestTraffic();
  // Positions count up from the first message ever filed; long before they could run out
  // they start again from the front.
  if (first_ > (1u << 31)) Reindex();
}

void MessageList::Trim(uint64_t own) {
  // The last message stays even when it exceeds the byte budget by itself.
  while (stored_.size() > 1 && ((capacity_ != 0 && stored_.size() > capacity_) ||
                                (byte_budget_ != 0 && text_bytes_ > byte_budget_))) {
    DropFront(own);
  }
}

void MessageList::set_capacity(size_t capacity, uint64_t own) {
  capacity_ = capacity;
  Trim(own);
}

void MessageList::Clear() {
  stored_.clear();
  text_bytes_ = 0;
  digests_.clear();
  // With nothing stored this empties both indexes and restarts positions at 0. The capacity and
  // the budget stay as they were.
  Reindex();
  newest_traffic_.clear();
  newest_traffic_count_ = 0;
  dropped_ = 0;
  dropped_traffic_ = DroppedTraffic();
}

void MessageList::Assign(std::vector<MessageEntry> entries, uint64_t own) {
  stored_.clear();
  digests_.clear();
  text_bytes_ = 0;
  for (const MessageEntry& entry : entries) {
    stored_.emplace_back(entry);
    text_bytes_ += stored_.back().text_bytes();
    digests_.push_back(DigestOf(stored_.back().Keys(), stored_.back().id()));
  }
  Reindex();
  // Before Trim, because DropFront counts down the newest stamp's tally and needs it to match the
  // stored messages.
  UpdateNewestTraffic();
  Trim(own);
}

MessageList::Added MessageList::Add(MessageEntry message, uint64_t own) {
  // These are views into `message`. MakeIdUnique below changes just its id, which is not among
  // them.
  const MessageKeys keys = KeysOf(message);
  const Digest digest = DigestOf(keys, message.resource.id);
  auto replaces = [&](const MessageKeys& stored) {
    return SameMessage(stored, keys) || IsLocalCopyOf(stored, keys, own);
  };
  // A message is filed once: a copy under a new stamp is not a new message.
  if (!keys.stanza_id.empty()) {
    bool copy = by_stanza_id_.Find(digest.stanza_id, [&](uint32_t position) {
      size_t at = IndexOf(position);
      if (digests_[at].stanza_id != digest.stanza_id) return false;
      const MessageKeys stored = stored_[at].Keys();
      // The player's local copy also shares stanza id and sender with the service's copy, but has
      // to give way to it, so what `replaces` accepts is no reason to refuse.
      return IsCopyOf(stored, keys) && !replaces(stored);
    });
    if (copy) return Added::kCopy;
  }
  // Earlier records of the message: the same key (SameMessage) or, for the player's local
  // copy, the same stanza id.
  std::vector<size_t> gone;
  auto collect = [&](uint64_t Digest::*field) {
    return [&, field](uint32_t position) {
      size_t at = IndexOf(position);
      if (digests_[at].*field == digest.*field && replaces(stored_[at].Keys())) gone.push_back(at);
      // Accepting no hit lets the search go on, so that all earlier records are gathered, not just
      // the first.
      return false;
    };
  };
  by_key_.Find(digest.key, collect(&Digest::key));
  if (!keys.stanza_id.empty()) by_stanza_id_.Find(digest.stanza_id, collect(&Digest::stanza_id));
  const bool replaced = !gone.empty();
  if (replaced) {
    // Both searches can find the same record. Without duplicates its bytes are subtracted once,
    // and the pass below relies on ascending order.
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    for (size_t at : gone) text_bytes_ -= stored_[at].text_bytes();
    size_t kept = 0;
    // Closes the gaps in one pass: of five messages with 1 and 3 gone, those at 0, 2 and 4 end up
    // at 0, 1 and 2, and `kept` is 3.
    for (size_t i = 0, next = 0; i < stored_.size(); ++i) {
      if (next < gone.size() && gone[next] == i) {
        ++next;
        continue;
      }
      if (kept != i) {
        stored_[kept] = std::move(stored_[i]);
        digests_[kept] = digests_[i];
      }
      ++kept;
    }
    stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(kept), stored_.end());
    digests_.resize(kept);
    // The survivors have moved, so the positions in the indexes no longer fit.
    Reindex();
    // The newest may have been among those that went.
    UpdateNewestTraffic();
  }

  // After the removal, so that the id of a replaced record is free for its successor.
  MakeIdUnique(message, [&](const std::string& id) { return HoldsId(id); });
  NoteTraffic(message.resource.type, message.resource.timestamp);
  stored_.emplace_back(message);
  text_bytes_ += stored_.back().text_bytes();
  // Computed anew because the id may just have been given a suffix; the earlier digest would index
  // the old one.
  digests_.push_back(DigestOf(KeysOf(message), message.resource.id));
  Index(stored_.size() - 1);
  Trim(own);
  return replaced ? Added::kReplaced : Added::kNew;
}

}  // namespace arx::chat
