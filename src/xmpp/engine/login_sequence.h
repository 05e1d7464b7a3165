// The login of one engine: stream headers, STARTTLS, SASL, resource binding and
// session establishment, or the resume of an earlier session (XEP-0198) in place
// of the bind. It sees every element the server sends until the session is up or
// an error ends it.
#pragma once

#include <memory>
#include <string>

#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/sasl_mechanism.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {

class XmlElement;
class XmppEngineImpl;

class LoginSequence {
 public:
  enum class Step : int {
    StartStream = 0,
    AwaitHeader = 1,
    AwaitFeatures = 2,
    StartTls = 3,
    Authenticate = 4,
    Bind = 5,
    AwaitProceed = 6,
    AwaitSaslReply = 7,
    AwaitBindResult = 8,
    AwaitSessionResult = 9,
    Done = 10,
    // <resume> sent in place of the bind; <resumed> or <failed> is awaited.
    AwaitResumed = 11,
  };

  explicit LoginSequence(XmppEngineImpl* engine);
  ~LoginSequence();

  LoginSequence(const LoginSequence&) = delete;
  LoginSequence& operator=(const LoginSequence&) = delete;

  // Starts the sequence; nothing has been received yet.
  void Start() { Advance(nullptr, false); }
  // One element from the server; `is_header` marks the stream header.
  void HandleElement(const XmlElement& element, bool is_header) { Advance(&element, is_header); }
  bool Finished() const { return step_ == Step::Done; }
  Step CurrentStep() const { return step_; }
  const std::string& StreamId() const { return stream_id_; }

 private:
  void Advance(const XmlElement* element, bool is_header);
  // Each returns false when it needs the next element from the server.
  bool CheckHeader(const XmlElement& element, bool is_header);
  bool CheckFeatures(const XmlElement& element);
  bool CheckProceed(const XmlElement& element);
  bool CheckSaslReply(const XmlElement& element);
  bool CheckBindResult(const XmlElement& element);
  bool CheckSessionResult(const XmlElement& element);
  bool CheckResumeAnswer(const XmlElement& element);
  // Sends <resume> when a resumption is pending and the server offers stream management;
  // false when the login binds instead (a pending resumption is then refused).
  bool StartResume();
  void SendAuth();
  void SendBind();
  void Fail(EngineError error);
  // Whether the element is the awaited IQ response, from the server; others are ignored.
  bool IsAwaitedIq(const XmlElement& element) const;

  XmppEngineImpl* engine_;
  Step step_ = Step::StartStream;
  bool authenticated_ = false;
  bool resume_tried_ = false;
  std::string stream_id_;
  std::unique_ptr<XmlElement> features_;
  std::unique_ptr<SaslMechanism> mechanism_;
  std::string awaited_id_;
  Jid bound_jid_;
};

}  // namespace arx::xmpp
