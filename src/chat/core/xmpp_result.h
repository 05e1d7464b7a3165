// The chat service's answer to one request: what every request of the chat
// back end promises.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "xmpp/engine/xmpp_return.h"

namespace arx::xmpp {
class XmlElement;
}

namespace Orvo::Client {

struct [[nodiscard]] XmppResult {
  bool success = false;
  uint32_t code = 0;
  std::string type;
  std::string condition;
  std::string text;

  static XmppResult Success() { return {true, 0, "", "", ""}; }
  static XmppResult NotConnected() { return {false, 403, "auth", "forbidden", "Not connected"}; }
  // A request that could not be handed to the engine: the message, " - " and
  // the name of the return code.
  static XmppResult FromReturn(arx::xmpp::XmppReturn code, const std::string& message);
  // The error of an answered request; all fields empty when the stanza is not
  // an error or carries no error element.
  static XmppResult FromStanza(const arx::xmpp::XmlElement& stanza);

  bool operator==(const XmppResult&) const = default;
};

}  // namespace Orvo::Client

namespace arx::chat {

// A promise already kept: the answer of a request that never went out.
std::future<Orvo::Client::XmppResult> ReadyResult(Orvo::Client::XmppResult result);

}  // namespace arx::chat
