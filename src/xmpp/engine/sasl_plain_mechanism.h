// PLAIN: Base64 of a zero byte, the user name, a zero byte and the password.
#pragma once

#include <memory>

#include "xmpp/engine/crypt_string_impl.h"
#include "xmpp/engine/sasl_mechanism.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {

class SaslPlainMechanism final : public SaslMechanism {
 public:
  // Keeps its own clone of the password holder.
  SaslPlainMechanism(const Jid& user, const CryptStringImpl& password);

  std::string Name() const override { return "PLAIN"; }
  std::unique_ptr<XmlElement> BuildAuth() override;

 private:
  Jid user_;
  std::unique_ptr<CryptStringImpl> password_;
};

}  // namespace arx::xmpp
