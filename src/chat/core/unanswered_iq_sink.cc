/*
 * Claims iq stanzas whose type is neither error nor result and does nothing more; answers are
 * passed on.
 */
#include "chat/core/unanswered_iq_sink.h"

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

bool UnansweredIqSink::HandleStanza(const xmpp::XmlElement& stanza) {
  if (stanza.Name().LocalPart() != "iq") return false;
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  return type != "error" && type != "result";
}

}  // namespace arx::chat
