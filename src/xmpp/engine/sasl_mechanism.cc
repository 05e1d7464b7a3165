/*
 * Defaults that a mechanism inherits; the PLAIN and token mechanisms override only BuildAuth here,
 * so a challenge to either is answered with an abort.
 */
#include "xmpp/engine/sasl_mechanism.h"

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {

std::unique_ptr<XmlElement> SaslMechanism::BuildAuth() {
  return std::make_unique<XmlElement>(QualifiedName(kQnSaslAuth), true);
}

std::unique_ptr<XmlElement> SaslMechanism::AnswerChallenge(const XmlElement& challenge) {
  return std::make_unique<XmlElement>(QualifiedName(kQnSaslAbort), true);
}

}  // namespace arx::xmpp
