/*
 * Stores the login's credentials and turns them into a SASL mechanism. StartPreAuth comes first;
 * ChooseMechanism then picks a name from the server's offer, and CreateMechanism builds the object
 * for it with its own copy of the token or password.
 */
#include "xmpp/engine/xmpp_auth.h"

#include <algorithm>

#include "xmpp/engine/sasl_plain_mechanism.h"
#include "xmpp/engine/sasl_token_mechanism.h"

namespace arx::xmpp {

// Never null, so CreateMechanism can dereference it even before StartPreAuth.
XmppAuth::XmppAuth() : password_(std::make_unique<EmptyCryptStringImpl>()) {}

XmppAuth::~XmppAuth() { SecureWipe(token_); }

void XmppAuth::StartPreAuth(const Jid& user, std::string_view server_address,
                            const CryptStringImpl& password, const std::string& mechanism,
                            std::string_view token) {
  user_ = user;
  password_ = password.Clone();
  mechanism_ = mechanism;
  SecureWipe(token_);
  token_.append(token.data(), token.size());
  done_ = true;
  // Raised last, so that a listener already finds the credentials stored and IsDone() true.
  AuthDone().Raise();
}

std::string XmppAuth::ChooseMechanism(const std::vector<std::string>& offered, bool encrypted) {
  auto is_offered = [&offered](std::string_view name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
  };
  // The encrypted flag plays no part: PLAIN is used on a plain stream too.
  if (mechanism_ == kTokenMechanismName && is_offered(kTokenMechanismName)) {
    // Needs both the configured name and the server's offer; otherwise PLAIN is tried next.
    return kTokenMechanismName;
  }
  if (is_offered("PLAIN")) return "PLAIN";
  return std::string();
}

std::unique_ptr<SaslMechanism> XmppAuth::CreateMechanism(const std::string& name) {
  if (name == kTokenMechanismName) {
    return std::make_unique<SaslTokenMechanism>(name, std::string_view(token_));
  }
  if (name == "PLAIN") return std::make_unique<SaslPlainMechanism>(user_, *password_);
  return nullptr;
}

}  // namespace arx::xmpp
