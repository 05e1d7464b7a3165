// The presence that carries the player's own record to the chat service.
#pragma once

#include <memory>

#include "chat/core/chat_api_types.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

// An available presence with priority 0, the availability as `show` (none
// when it is empty), and as `status` the printed payload: the record's game
// keys with "profileIcon" and "statusMsg" from its icon and status message.
// Every text passes ScrubXmlText, and keys that cannot name an element are
// left out, so nothing in the record can break the stream.
std::unique_ptr<xmpp::XmlElement> BuildPresenceStanza(const Orvo::Client::Api::UserResource& me);

}  // namespace arx::chat
