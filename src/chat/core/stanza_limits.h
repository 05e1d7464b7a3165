// What the player's texts may take, so that the stanzas carrying them stay within what the
// server takes from a client (xmpp::kMaxOutboundStanza): a longer stanza would make the server
// end the stream, so the chat API refuses the text before anything is queued.
#pragma once

#include <cstddef>
#include <string_view>

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

// Room kept in a message stanza around its body: the addresses (up to 3,071 bytes each), the
// id, the type, and what the client adds beside the body.
inline constexpr size_t kMessageEnvelope = 8 * 1024;

// Bytes `text` takes printed as XML text.
size_t PrintedTextSize(std::string_view text);
// Whether a message with this body stays within what the server takes.
bool BodyFitsInStanza(std::string_view body);
// Whether the stanza, as printed, stays within what the server takes.
bool FitsInStanza(const xmpp::XmlElement& stanza);

}  // namespace arx::chat
