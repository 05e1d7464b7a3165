#include "xmpp/xml/xml_attribute.h"

namespace arx::xmpp {

// Unlinks the rest of the list one node at a time, so a long list cannot exhaust the stack.
XmlAttribute::~XmlAttribute() {
  std::unique_ptr<XmlAttribute> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

}  // namespace arx::xmpp
