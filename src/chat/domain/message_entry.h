// A chat message as the conversations keep it: the record served by the API
// plus what identifies it on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "xmpp/xml/jid.h"

namespace arx::chat {

struct MessageEntry {
  Orvo::Client::Api::ConversationMessageResource resource;
  // The stanza's id as the sender gave it; empty when it had none.
  std::string stanza_id;
  // The sender's bare address, "+", and the timestamp.
  std::string message_key;
  // The sender as the intake knows it: the bare address, or for a room
  // occupant whose real address is not known, the occupant's room address.
  std::string sender;
};

// A message from `sender`; the timestamp is normalised first, and the id is
// the message key.
MessageEntry BuildMessage(const xmpp::Jid& sender, std::string stanza_id, std::string timestamp,
                          std::string body, std::string type, bool historical);

// What tells messages apart, read in place from an entry or from a stored record.
struct MessageKeys {
  std::string_view message_key;
  std::string_view stanza_id;
  std::string_view sender;
  uint64_t from_id = 0;
};
MessageKeys KeysOf(const MessageEntry& entry);

// Two records of one message: from one sender with one timestamp, and with
// the same stanza id wherever both carry one. Clients may send twice within
// one stamp, so the stamp alone does not make two messages one.
bool SameMessage(const MessageKeys& a, const MessageKeys& b);
inline bool SameMessage(const MessageEntry& a, const MessageEntry& b) {
  return SameMessage(KeysOf(a), KeysOf(b));
}

// Whether `stored` is this client's own copy of `message`, both sent by the player `own`:
// the client keeps what it sent under its own clock until the service's copy, stamped by the
// service, comes back with the same stanza id.
bool IsLocalCopyOf(const MessageKeys& stored, const MessageKeys& message, uint64_t own);
inline bool IsLocalCopyOf(const MessageEntry& stored, const MessageEntry& message, uint64_t own) {
  return IsLocalCopyOf(KeysOf(stored), KeysOf(message), own);
}

// Whether `message` is another copy of `stored`: the same sender gave both the
// same stanza id. The service stamps every copy it relays anew (a copy sent
// again after a lost link, a carbon, an archive copy), so the stamp cannot
// tell them apart.
bool IsCopyOf(const MessageKeys& stored, const MessageKeys& message);
inline bool IsCopyOf(const MessageEntry& stored, const MessageEntry& message) {
  return IsCopyOf(KeysOf(stored), KeysOf(message));
}

// Gives `message` an id that no other entry of `list` has (`self`, when
// given, is the message's own place in the list): another message of the
// same sender and stamp keeps its own id, suffixed with its stanza id.
void MakeIdUnique(MessageEntry& message, const std::vector<MessageEntry>& list,
                  const MessageEntry* self = nullptr);
// The same, with `taken` saying whether an id is in use.
void MakeIdUnique(MessageEntry& message, const std::function<bool(const std::string&)>& taken);

// "m_" and two random 32-bit values as eight lower-case hexadecimal digits
// each.
std::string NewStanzaId();

// Only these count for the last message, unread counts, read state and
// notifications.
bool IsConversationTraffic(std::string_view type);

}  // namespace arx::chat
