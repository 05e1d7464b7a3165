#include "xmpp/engine/login_sequence.h"

#include "xmpp/engine/sasl_token_mechanism.h"
#include "xmpp/engine/xmpp_engine_impl.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {

LoginSequence::LoginSequence(XmppEngineImpl* engine) : engine_(engine) {}

LoginSequence::~LoginSequence() = default;

// Takes one element, or null to run steps that need no input. A check that returns true lets the
// loop go on to the next step; false ends this call.
void LoginSequence::Advance(const XmlElement* element, bool is_header) {
  // Steps without input run on at once; waiting steps return when no element is left.
  for (;;) {
    switch (step_) {
      case Step::StartStream:
        engine_->StartStream();
        // The offer belongs to the stream that was just replaced; the new stream sends its own.
        features_.reset();
        step_ = Step::AwaitHeader;
        return;
      case Step::AwaitHeader:
        if (element == nullptr) return;
        if (!CheckHeader(*element, is_header)) return;
        // The header is used up, and the features come as a separate element in a later call.
        return;
      case Step::AwaitFeatures:
        if (element == nullptr) return;
        if (!CheckFeatures(*element)) return;
        // The element is used up; without this the next waiting step would take it for its own
        // input.
        element = nullptr;
        break;
      case Step::StartTls:
        engine_->WriteElement(XmlElement(QualifiedName(kQnTlsStartTls), true));
        step_ = Step::AwaitProceed;
        return;
      case Step::AwaitProceed:
        if (element == nullptr) return;
        if (!CheckProceed(*element)) return;
        element = nullptr;
        break;
      case Step::Authenticate:
        SendAuth();
        return;
      case Step::AwaitSaslReply:
        if (element == nullptr) return;
        if (!CheckSaslReply(*element)) return;
        element = nullptr;
        break;
      case Step::Bind:
        // Runs again after a refused resumption; StartResume then returns false and binding
        // follows.
        engine_->KeepStreamFeatures(*features_);
        if (StartResume()) return;
        SendBind();
        return;
      case Step::AwaitResumed:
        if (element == nullptr) return;
        if (!CheckResumeAnswer(*element)) return;
        element = nullptr;
        break;
      case Step::AwaitBindResult:
        if (element == nullptr) return;
        CheckBindResult(*element);
        return;
      case Step::AwaitSessionResult:
        if (element == nullptr) return;
        CheckSessionResult(*element);
        return;
      case Step::Done:
        return;
    }
  }
}

// Done is set before the engine is told, so an Advance made from within RecordError returns at
// once. The mechanism is destroyed here, so callers must be finished with it.
void LoginSequence::Fail(EngineError error) {
  step_ = Step::Done;
  mechanism_.reset();
  engine_->RecordError(error, 0);
}

bool LoginSequence::CheckHeader(const XmlElement& element, bool is_header) {
  // The version must be exactly "1.0", and the id must be present but may be empty. Whatever is
  // wrong, the error is VersionMismatch.
  if (!is_header || !(element.Name() == kQnStreamStream) ||
      element.GetAttribute(kQnXmlns) != kNsClient || element.GetAttribute(kQnVersion) != "1.0" ||
      !element.HasAttribute(kQnId)) {
    Fail(EngineError::VersionMismatch);
    return false;
  }
  stream_id_ = element.GetAttribute(kQnId);
  step_ = Step::AwaitFeatures;
  return true;
}

bool LoginSequence::CheckFeatures(const XmlElement& element) {
  if (!(element.Name() == kQnStreamFeatures)) {
    Fail(EngineError::VersionMismatch);
    return false;
  }
  // A copy is kept because later steps read the offer after this element has been handled.
  features_ = std::make_unique<XmlElement>(element);
  bool offers_tls = features_->FindChild(kQnTlsStartTls) != nullptr;
  TlsMode mode = engine_->GetTlsMode();
  if (mode == TlsMode::Required && !offers_tls) {
    Fail(EngineError::TlsNegotiation);
    return false;
  }
  if (mode != TlsMode::Off && offers_tls) {
    step_ = Step::StartTls;
  } else {
    // The first feature list without a TLS step leads to authentication, and the one after SASL
    // success leads to binding.
    step_ = authenticated_ ? Step::Bind : Step::Authenticate;
  }
  return true;
}

bool LoginSequence::CheckProceed(const XmlElement& element) {
  if (!(element.Name() == kQnTlsProceed)) {
    Fail(EngineError::TlsNegotiation);
    return false;
  }
  engine_->StartTls();
  // Once TLS begins, XMPP requires a new stream, and nothing learned from the clear-text one may
  // be kept.
  step_ = Step::StartStream;
  return true;
}

void LoginSequence::SendAuth() {
  const XmlElement* mechanisms = features_->FindChild(kQnSaslMechanisms);
  SaslHandler* handler = engine_->Authenticator();
  if (mechanisms == nullptr || handler == nullptr) {
    Fail(EngineError::AuthNegotiation);
    return;
  }
  std::vector<std::string> offered;
  for (const XmlElement* child = mechanisms->FindChild(kQnSaslMechanism); child != nullptr;
       child = child->NextSiblingNamed(kQnSaslMechanism)) {
    offered.push_back(child->GetText());
  }
  // The handler chooses from the server's list in the order offered. An empty choice creates no
  // mechanism and so ends as AuthNegotiation below.
  std::string choice = handler->ChooseMechanism(offered, engine_->Encrypted());
  // Both mechanisms of this client hand the secret over as it is: never in clear text.
  if ((choice == "PLAIN" || choice == kTokenMechanismName) && !engine_->Encrypted() &&
      !engine_->AllowUnencryptedAuth()) {
    Fail(EngineError::AuthNegotiation);
    return;
  }
  if (!choice.empty()) mechanism_ = handler->CreateMechanism(choice);
  std::unique_ptr<XmlElement> auth = mechanism_ ? mechanism_->BuildAuth() : nullptr;
  if (!auth) {
    Fail(EngineError::AuthNegotiation);
    return;
  }
  engine_->WriteSecretElement(*auth);
  // From here until the reply is settled mechanism_ is set, which CheckSaslReply relies on when it
  // uses it without a test.
  step_ = Step::AwaitSaslReply;
}

bool LoginSequence::CheckSaslReply(const XmlElement& element) {
  if (element.Name().Namespace() != kNsSasl) {
    Fail(EngineError::AuthNegotiation);
    return false;
  }
  if (element.Name() == kQnSaslChallenge) {
    std::unique_ptr<XmlElement> answer = mechanism_->AnswerChallenge(element);
    if (!answer) {
      Fail(EngineError::AuthNegotiation);
      return false;
    }
    engine_->WriteSecretElement(*answer);
    // False keeps the step at AwaitSaslReply, so the server may send further challenges, each
    // answered in turn.
    return false;
  }
  if (element.Name() == kQnSaslSuccess) {
    mechanism_->OnSuccess(element);
    mechanism_.reset();
    // Decides the branch in CheckFeatures once the restarted stream, which SASL requires after
    // success, has sent its features.
    authenticated_ = true;
    step_ = Step::StartStream;
    return true;
  }
  // Any other element of the SASL namespace counts as a refusal. The mechanism hears of it first,
  // because Fail destroys it.
  mechanism_->OnFailure(element);
  Fail(EngineError::NotAuthorized);
  return false;
}

void LoginSequence::SendBind() {
  if (features_->FindChild(kQnBindBind) == nullptr ||
      features_->FindChild(kQnSessionSession) == nullptr) {
    Fail(EngineError::BindNegotiation);
    return;
  }
  XmlElement iq{QualifiedName(kQnIq)};
  iq.AppendAttribute(QualifiedName(kQnType), "set");
  awaited_id_ = engine_->NewLoginId();
  iq.AppendAttribute(QualifiedName(kQnId), awaited_id_);
  auto bind = std::make_unique<XmlElement>(QualifiedName(kQnBindBind), true);
  if (!engine_->Resource().empty()) {
    auto resource = std::make_unique<XmlElement>(QualifiedName(kQnBindResource));
    resource->AppendText(engine_->Resource());
    bind->AppendChild(std::move(resource));
  }
  iq.AppendChild(std::move(bind));
  engine_->WriteElement(iq);
  step_ = Step::AwaitBindResult;
}

bool LoginSequence::StartResume() {
  // Resumption gets one attempt per login sequence; this also stops the loop from returning to it
  // after a refusal.
  if (resume_tried_) return false;
  resume_tried_ = true;
  const StreamResumption* resumption = engine_->PendingResumption();
  if (resumption == nullptr) return false;
  if (!resumption->resumable() || features_->FindChild(kQnSmFeature) == nullptr) {
    // Reports the refusal without a count, as the server was never asked, and lets binding follow
    // in the same pass.
    engine_->RefuseResume(std::nullopt);
    return false;
  }
  engine_->WriteResume();
  step_ = Step::AwaitResumed;
  return true;
}

bool LoginSequence::CheckResumeAnswer(const XmlElement& element) {
  if (element.Name() == kQnSmResumed) {
    std::optional<uint32_t> h = StreamManagement::ParseCount(element.GetAttribute(kQnH));
    if (!h.has_value()) {
      Fail(EngineError::BindNegotiation);
      return false;
    }
    // A resumed session skips binding, so the sequence is over unless the engine cannot accept the
    // server's count.
    step_ = Step::Done;
    if (!engine_->CompleteResume(*h)) Fail(EngineError::BindNegotiation);
    return false;
  }
  if (element.Name() == kQnSmFailed) {
    // A missing or unreadable count does not fail the login here; the result is handed on as it
    // is, and the stream goes on to bind.
    engine_->RefuseResume(StreamManagement::ParseCount(element.GetAttribute(kQnH)));
    step_ = Step::Bind;
    return true;
  }
  // Nothing else belongs here; the answer is still awaited.
  return false;
}

bool LoginSequence::IsAwaitedIq(const XmlElement& element) const {
  if (!(element.Name() == kQnIq) || element.GetAttribute(kQnId) != awaited_id_) return false;
  const std::string& type = element.GetAttribute(kQnType);
  // Only the server answers: a peer that reaches the bound address first (the resource is
  // the same at every login) and guesses the id is ignored like any other stanza.
  return type != "get" && type != "set" && engine_->IsFromServer(element);
}

bool LoginSequence::CheckBindResult(const XmlElement& element) {
  if (!IsAwaitedIq(element)) return false;
  const XmlElement* bind = element.FirstChildElement();
  if (element.GetAttribute(kQnType) != "result" || bind == nullptr ||
      !(bind->Name() == kQnBindBind)) {
    Fail(EngineError::BindNegotiation);
    return false;
  }
  bound_jid_ = Jid(bind->ChildText(kQnBindJid));
  if (!bound_jid_.IsFull()) {
    Fail(EngineError::BindNegotiation);
    return false;
  }
  XmlElement iq{QualifiedName(kQnIq)};
  iq.AppendAttribute(QualifiedName(kQnType), "set");
  awaited_id_ = engine_->NewLoginId();
  iq.AppendAttribute(QualifiedName(kQnId), awaited_id_);
  iq.AppendChild(std::make_unique<XmlElement>(QualifiedName(kQnSessionSession), true));
  engine_->WriteElement(iq);
  step_ = Step::AwaitSessionResult;
  return true;
}

bool LoginSequence::CheckSessionResult(const XmlElement& element) {
  if (!IsAwaitedIq(element)) return false;
  if (element.GetAttribute(kQnType) != "result") {
    Fail(EngineError::BindNegotiation);
    return false;
  }
  step_ = Step::Done;
  // The address from the bind step is handed over only now, after the session was granted too.
  engine_->CompleteLogin(bound_jid_);
  return true;
}

}  // namespace arx::xmpp
