// A mechanism that carries a single-sign-on token: Base64 of the token bytes.
#pragma once

#include <string>
#include <string_view>

#include "xmpp/engine/sasl_mechanism.h"
#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

inline constexpr char kTokenMechanismName[] = "X-Orvo-OSA";

class SaslTokenMechanism final : public SaslMechanism {
 public:
  SaslTokenMechanism(std::string name, std::string_view token);
  ~SaslTokenMechanism() override;

  std::string Name() const override { return name_; }
  std::unique_ptr<XmlElement> BuildAuth() override;

 private:
  std::string name_;
  SecureString token_;
};

}  // namespace arx::xmpp
