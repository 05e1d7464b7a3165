// Answers the IQ requests that no manager handled, at the lowest handler
// level: pings (XEP-0199) with a result, service discovery (XEP-0030) with
// what this client is and handles, and any other request from another entity
// with service-unavailable (RFC 6120 requires an answer). The chat service's
// own requests (from the player's server or the player's bare address) that
// nobody handles are taken without an answer, as the service expects.
//
// Thread contract: runs on the connection's thread, inside the engine's
// dispatch, and answers through the engine it is registered with.
#pragma once

#include "xmpp/tasks/xmpp_module_impl.h"

namespace arx::chat {

class IqResponder : public xmpp::XmppModuleImpl {
 public:
  static constexpr xmpp::StanzaHandlerLevel kLevel = 5;
  // What service discovery says this client is.
  static constexpr char kIdentityName[] = "arx-chat";

  bool HandleStanza(const xmpp::XmlElement& stanza) override;
};

}  // namespace arx::chat
