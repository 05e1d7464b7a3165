// The presence that carries the player's own record to the chat service.
#pragma once

#include <memory>
#include <string_view>

#include "chat/core/chat_api_types.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

// The game data beside a standard presence: an element `game` of this
// namespace, one child per key with the value as its text.
inline constexpr char kNsGameStatus[] = "urn:arx:game:0";

enum class PresenceForm {
  // The chat service's own: type "available", the availability as `show`,
  // and the game payload as the text of `status`.
  kService,
  // RFC 6121, for a standard server, whose contacts use any client: no type,
  // a `show` only for "away", "xa" and "dnd" ("mobile" shows as away, every
  // other availability as plain available), the status message as the text
  // of `status`, and the game data in our own element beside it.
  kStandard,
};

// An available presence with priority 0 in `form`. In the service's form:
// the availability as `show` (none when it is empty), and as `status` the
// printed payload: the record's game keys with "profileIcon" and "statusMsg"
// from its icon and status message. Every text passes ScrubXmlText, and keys
// that cannot name an element are left out, so nothing in the record can
// break the stream.
std::unique_ptr<xmpp::XmlElement> BuildPresenceStanza(const Orvo::Client::Api::UserResource& me,
                                                      PresenceForm form = PresenceForm::kService);

// The `show` of availability `availability` in the standard form; empty for
// none.
std::string_view StandardShow(std::string_view availability);

}  // namespace arx::chat
