/*
 * Builds message records and decides when two of them stand for one message. BuildMessage derives
 * the key from sender and stamp; KeysOf exposes the identifying fields, and the three comparisons
 * work on those alone, so they serve entries and stored records alike. MakeIdUnique then parts
 * messages that share a key without being the same.
 */
#include "chat/domain/message_entry.h"

#include <cstdio>
#include <functional>
#include <random>

#include "chat/domain/chat_timestamp.h"
#include "chat/domain/friend_address.h"

namespace arx::chat {

MessageEntry BuildMessage(const xmpp::Jid& sender, std::string stanza_id, std::string timestamp,
                          std::string body, std::string type, bool historical) {
  MessageEntry entry;
  auto& r = entry.resource;
  // The key and the id below contain the stamp, so it has to be normalised before they are built.
  r.timestamp = NormalizeTimestamp(std::move(timestamp));
  entry.sender = sender.Bare().ToString();
  entry.message_key = entry.sender + "+" + r.timestamp;
  r.id = entry.message_key;
  r.type = std::move(type);
  r.fromId = SenderIdOf(sender);
  r.body = std::move(body);
  r.isHistorical = historical;
  entry.stanza_id = std::move(stanza_id);
  return entry;
}

MessageKeys KeysOf(const MessageEntry& entry) {
  // The keys are views into `entry`: they hold as long as it lives and these strings stay
  // unchanged.
  return MessageKeys{entry.message_key, entry.stanza_id, entry.sender, entry.resource.fromId};
}

bool SameMessage(const MessageKeys& a, const MessageKeys& b) {
  if (a.message_key != b.message_key) return false;
  // A missing stanza id matches any. With one key, a record without an id matches both "a" and
  // "b", though those two do not match each other.
  return a.stanza_id.empty() || b.stanza_id.empty() || a.stanza_id == b.stanza_id;
}

bool IsLocalCopyOf(const MessageKeys& stored, const MessageKeys& message, uint64_t own) {
  // Senders that are no players have id 0 as well, so an unknown `own` must match nothing.
  return own != 0 && stored.from_id == own && message.from_id == own && !stored.stanza_id.empty() &&
         stored.stanza_id == message.stanza_id;
}

bool IsCopyOf(const MessageKeys& stored, const MessageKeys& message) {
  return !message.stanza_id.empty() && stored.stanza_id == message.stanza_id &&
         stored.sender == message.sender;
}

void MakeIdUnique(MessageEntry& message, const std::vector<MessageEntry>& list,
                  const MessageEntry* self) {
  MakeIdUnique(message, [&](const std::string& id) {
    for (const MessageEntry& entry : list) {
      if (&entry != self && entry.resource.id == id) return true;
    }
    return false;
  });
}

void MakeIdUnique(MessageEntry& message, const std::function<bool(const std::string&)>& taken) {
  if (!taken(message.resource.id)) return;
  std::string base = message.resource.id + "+" + message.stanza_id;
  std::string candidate = base;
  // With id K taken and stanza id "m1", the candidates are K+m1, K+m1+2, K+m1+3 and so on until
  // one is free.
  for (int n = 2; taken(candidate); ++n) candidate = base + "+" + std::to_string(n);
  message.resource.id = std::move(candidate);
}

std::string NewStanzaId() {
  thread_local std::random_device source;
  char text[32];
  snprintf(text, sizeof text, "m_%08x%08x", static_cast<unsigned>(source()),
           static_cast<unsigned>(source()));
  return text;
}

bool IsConversationTraffic(std::string_view type) { return type == "chat" || type == "groupchat"; }

}  // namespace arx::chat
