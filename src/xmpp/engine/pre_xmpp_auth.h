// An authenticator that runs before the XMPP login and then serves as its SASL
// handler.
#pragma once

#include <string>
#include <string_view>

#include "net/signal.h"
#include "xmpp/engine/crypt_string_impl.h"
#include "xmpp/engine/sasl_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {

// An interactive challenge from pre-authentication; always empty here.
struct PreXmppAuthChallenge {
  int code = 0;
  std::string url;
  std::string text;
};

class PreXmppAuth : public SaslHandler {
 public:
  // `server_address` names the chat server ("host:port").
  virtual void StartPreAuth(const Jid& user, std::string_view server_address,
                            const CryptStringImpl& password, const std::string& mechanism,
                            std::string_view token) = 0;
  virtual bool IsDone() const = 0;
  virtual bool IsAuthorized() const = 0;
  virtual bool HadError() const = 0;
  virtual int ErrorCode() const = 0;
  virtual PreXmppAuthChallenge ChallengeData() const = 0;
  virtual std::string MechanismName() const = 0;
  // A view of the token held in wiped storage: valid while the authenticator lives, and
  // never copied into a plain string on the way.
  virtual std::string_view Token() const = 0;

  // Raised when the pre-authentication has finished.
  net::Signal0<>& AuthDone() { return auth_done_; }

 private:
  net::Signal0<> auth_done_;
};

}  // namespace arx::xmpp
