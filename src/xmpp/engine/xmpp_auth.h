// The authenticator of every login: it has nothing to do before the login and
// offers the token mechanism when one is configured, PLAIN otherwise.
#pragma once

#include <memory>

#include "xmpp/engine/pre_xmpp_auth.h"
#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

class XmppAuth final : public PreXmppAuth {
 public:
  XmppAuth();
  ~XmppAuth() override;

  std::string ChooseMechanism(const std::vector<std::string>& offered, bool encrypted) override;
  std::unique_ptr<SaslMechanism> CreateMechanism(const std::string& name) override;

  // Keeps the account, a clone of the password, the mechanism and the token,
  // and reports done at once.
  void StartPreAuth(const Jid& user, std::string_view server_address,
                    const CryptStringImpl& password, const std::string& mechanism,
                    std::string_view token) override;
  bool IsDone() const override { return done_; }
  bool IsAuthorized() const override { return true; }
  bool HadError() const override { return false; }
  int ErrorCode() const override { return 0; }
  PreXmppAuthChallenge ChallengeData() const override { return PreXmppAuthChallenge(); }
  std::string MechanismName() const override { return mechanism_; }
  std::string_view Token() const override { return std::string_view(token_); }

 private:
  Jid user_;
  std::unique_ptr<CryptStringImpl> password_;
  std::string mechanism_;
  SecureString token_;
  bool done_ = false;
};

}  // namespace arx::xmpp
