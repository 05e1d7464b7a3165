// What the managers need of the link to send their requests. The session
// implements it; tests put a recorder in its place.
#pragma once

#include <string>

#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/engine/xmpp_return.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class StanzaSender {
 public:
  virtual ~StanzaSender() = default;
  // The stream is open for stanzas.
  virtual bool IsOpen() = 0;
  virtual std::string NextId() = 0;
  [[nodiscard]] virtual xmpp::XmppReturn SendIq(const xmpp::XmlElement& stanza,
                                                xmpp::XmppIqHandler* handler,
                                                xmpp::XmppIqCookie* cookie) = 0;
  [[nodiscard]] virtual xmpp::XmppReturn Send(const xmpp::XmlElement& stanza) = 0;
};

}  // namespace arx::chat
