/*
 * Sends a stored token as the initial SASL response, keeping both the token and its encoded form
 * in strings that are wiped after use.
 */
#include "xmpp/engine/sasl_token_mechanism.h"

#include "xmpp/engine/base64.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {

SaslTokenMechanism::SaslTokenMechanism(std::string name, std::string_view token)
    : name_(std::move(name)) {
  token_.reserve(token.size());
  token_.append(token.data(), token.size());
}

// A short token may sit in the string's inline buffer, which the wiping allocator never sees.
SaslTokenMechanism::~SaslTokenMechanism() { SecureWipe(token_); }

std::unique_ptr<XmlElement> SaslTokenMechanism::BuildAuth() {
  auto auth = SaslMechanism::BuildAuth();
  auth->AppendAttribute(QualifiedName(kQnMechanism), name_);
  SecureString encoded = Base64::EncodeSecret(token_);
  auth->AppendText(std::string_view(encoded));
  SecureWipe(encoded);
  return auth;
}

}  // namespace arx::xmpp
