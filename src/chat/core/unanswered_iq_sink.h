// Takes every IQ request that no manager handled, at the lowest handler
// level, so the engine never answers the service's requests with an error.
#pragma once

#include "xmpp/tasks/xmpp_module_impl.h"

namespace arx::chat {

class UnansweredIqSink : public xmpp::XmppModuleImpl {
 public:
  static constexpr xmpp::StanzaHandlerLevel kLevel = 5;

  bool HandleStanza(const xmpp::XmlElement& stanza) override;
};

}  // namespace arx::chat
