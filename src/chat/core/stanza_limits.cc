#include "chat/core/stanza_limits.h"

#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat {

size_t PrintedTextSize(std::string_view text) {
  size_t size = text.size();
  for (char c : text) {
    if (c == '&') {
      size += 4;  // &amp;
    } else if (c == '<' || c == '>') {
      size += 3;  // &lt; &gt;
    }
  }
  return size;
}

bool BodyFitsInStanza(std::string_view body) {
  return PrintedTextSize(body) + kMessageEnvelope <= xmpp::kMaxOutboundStanza;
}

bool FitsInStanza(const xmpp::XmlElement& stanza) {
  // Printed on its own it declares its namespace, which the stream spares: a little more.
  return stanza.ToString().size() <= xmpp::kMaxOutboundStanza;
}

}  // namespace arx::chat
