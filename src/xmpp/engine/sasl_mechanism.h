// One SASL mechanism as the login sees it: the "auth" element to send and the
// answer to a challenge.
#pragma once

#include <memory>
#include <string>

namespace arx::xmpp {

class XmlElement;

class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;
  virtual std::string Name() const = 0;
  // An empty "auth" element in the SASL namespace; mechanisms add their data.
  virtual std::unique_ptr<XmlElement> BuildAuth();
  // Null ends the login. The base aborts the exchange.
  virtual std::unique_ptr<XmlElement> AnswerChallenge(const XmlElement& challenge);
  virtual void OnSuccess(const XmlElement& success) {}
  virtual void OnFailure(const XmlElement& failure) {}
};

}  // namespace arx::xmpp
