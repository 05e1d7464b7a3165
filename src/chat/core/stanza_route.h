// Hands the stanzas of one engine handler level to a manager's receiver.
#pragma once

#include <functional>
#include <utility>

#include "xmpp/tasks/xmpp_module_impl.h"

namespace arx::chat {

class StanzaRoute : public xmpp::XmppModuleImpl {
 public:
  using Receiver = std::function<bool(const xmpp::XmlElement&)>;
  explicit StanzaRoute(Receiver receiver) : receiver_(std::move(receiver)) {}

  bool HandleStanza(const xmpp::XmlElement& stanza) override { return receiver_(stanza); }

 private:
  Receiver receiver_;
};

}  // namespace arx::chat
