// The game data that players' presences carry in their status text: a small
// XML document whose root holds one child element per key, the value as its
// text.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace arx::chat {

// Whether `key` can name a child of the payload: a name made of ASCII letters,
// digits, '_', '-' and '.', starting with a letter or '_'. That is a name to
// every XML parser, with or without namespace processing.
bool IsPayloadKey(std::string_view key);

// Reads `text` and, for every child element of its root in document order,
// sets the entry of its local name to its text when that text is not empty.
// Attributes, deeper elements and the root's own name are ignored. False, with
// `out` unchanged, when the text is not XML.
bool ParsePresencePayload(std::string_view text, std::map<std::string, std::string>& out);

// Whether `text` begins as the game clients write the payload, with a root
// element named "body" (whether it parses is ParsePresencePayload's to say).
// A status text that a player wrote in a standard client does not.
bool IsPayloadDocument(std::string_view text);

}  // namespace arx::chat
