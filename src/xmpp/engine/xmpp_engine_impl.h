// The engine behind XmppEngine. See xmpp_engine.h for the contract.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xmpp/engine/login_sequence.h"
#include "xmpp/engine/sasl_handler.h"
#include "xmpp/engine/secure_memory.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/xml/namespace_stack.h"
#include "xmpp/xml/skipped_stanza.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::xmpp {

class XmppEngineImpl final : public XmppEngine {
 public:
  XmppEngineImpl();
  ~XmppEngineImpl() override;

  XmppEngineImpl(const XmppEngineImpl&) = delete;
  XmppEngineImpl& operator=(const XmppEngineImpl&) = delete;

  XmppReturn AttachOutput(XmppOutputHandler* output) override;
  XmppReturn FeedInput(const char* bytes, size_t length) override;
  XmppReturn OnConnectionClosed(int subcode) override;
  XmppReturn SetAccount(const Jid& account) override;
  const Jid& Account() const override { return account_; }
  XmppReturn SetAuthenticator(std::unique_ptr<SaslHandler> handler) override;
  XmppReturn SetTlsMode(TlsMode mode) override;
  XmppReturn SetTlsPeerName(const std::string& host_name, const std::string& domain) override;
  TlsMode GetTlsMode() const override { return tls_mode_; }
  XmppReturn SetResource(const std::string& resource) override;
  const std::string& Resource() const override { return resource_; }
  void SetStreamLanguage(const std::string& language) override { language_ = language; }
  XmppReturn SetMaxStanzaSize(size_t bytes) override;
  XmppReturn SetMaxAnswerSize(size_t bytes) override;
  XmppReturn SetMaxOutboundStanzaSize(size_t bytes) override;
  XmppReturn SetLoginIdSource(std::function<std::string()> source) override;
  XmppReturn MarkTransportEncrypted() override;
  XmppReturn SetAllowUnencryptedAuth(bool allow) override;
  bool AllowUnencryptedAuth() const { return allow_unencrypted_auth_; }
  XmppReturn AttachStateListener(XmppSessionHandler* listener) override;
  XmppReturn SetStreamManagement(const StreamManagementSettings& settings) override;
  XmppReturn SetResumption(std::shared_ptr<const StreamResumption> resumption) override;
  XmppReturn Open() override;
  EngineState State() const override { return state_; }
  bool Encrypted() const override { return encrypted_; }
  EngineError LastError(int* subcode) const override;
  const XmlElement* StreamErrorElement() const override { return stream_error_.get(); }
  XmppReturn Close() override;
  std::string SessionValue(const std::string& key) const override;
  XmppReturn RegisterStanzaHandler(XmppStanzaHandler* handler, StanzaHandlerLevel level) override;
  XmppReturn UnregisterStanzaHandler(XmppStanzaHandler* handler) override;
  XmppReturn Send(const XmlElement& stanza) override;
  XmppReturn SendText(std::string_view text) override;
  XmppReturn SendIqRequest(const XmlElement& iq, XmppIqHandler* handler,
                           XmppIqCookie* cookie) override;
  XmppReturn CancelIqRequest(XmppIqCookie cookie, XmppIqHandler** handler) override;
  XmppReturn SendErrorReply(const XmlElement& stanza, StanzaErrorCondition condition,
                            std::string_view text) override;
  const Jid& BoundJid() const override { return bound_jid_; }
  std::string NewId() override;
  const XmlElement* StreamFeatures() const override { return stream_features_.get(); }
  bool StreamManagementEnabled() const override { return sm_.enabled(); }
  XmppReturn RequestAck() override;
  size_t UnrequestedStanzas() const override { return sm_.tracking() ? sm_.unrequested() : 0; }
  size_t UnackedStanzas() const override { return sm_.unacked().size(); }
  ResumeOutcome GetResumeOutcome() const override { return resume_outcome_; }
  std::vector<std::unique_ptr<XmlElement>> TakeReturnedStanzas() override;
  std::unique_ptr<StreamResumption> Resumption() const override;

  // The stream header for the current settings, as written at each stream start.
  std::string StreamHeader() const;

 private:
  friend class LoginSequence;
  class StreamHandler;
  class CallScope;

  struct PendingIq {
    std::string id;
    std::string to;
    XmppIqHandler* handler;
  };
  // What came behind the element that opened the session: an element, or a skipped stanza.
  struct Held {
    std::unique_ptr<XmlElement> element;
    SkippedStanza skipped;
  };

  // Called by the login sequence.
  void StartStream();
  void WriteElement(const XmlElement& element);
  // Writes an element that carries a secret, then wipes its text.
  void WriteSecretElement(XmlElement& element);
  void StartTls();
  void CompleteLogin(const Jid& bound);
  // An id for a request of the login's own.
  std::string NewLoginId();
  // Whether an answer the login waits for comes from the server: no sender, the domain or
  // the account's bare address.
  bool IsFromServer(const XmlElement& answer) const;
  SaslHandler* Authenticator() { return sasl_handler_.get(); }
  std::string TlsDomain() const;
  // The features of the stream the session runs on, once authenticated.
  void KeepStreamFeatures(const XmlElement& features);
  // The resumption given and not yet answered, or null.
  const StreamResumption* PendingResumption() const;
  void WriteResume();
  // The server resumed the session, having handled `h` of our stanzas; false when `h` does
  // not fit what was sent.
  bool CompleteResume(uint32_t h);
  // The server refused (or cannot offer) the resume; `h` when it said what it had handled.
  void RefuseResume(std::optional<uint32_t> h);

  // Prints a stanza after the login; with stream management it is counted and kept, or
  // refused when the unacknowledged ones fill the bounds.
  XmppReturn WriteStanza(const XmlElement& stanza);
  void WriteQueued();
  void WriteAckRequest();
  void HandleStreamManagement(const XmlElement& element);
  // The server acknowledged what we never sent: the stream ends with our error.
  void FailAcknowledgement(std::optional<uint32_t> h);

  // Called by the stream parser.
  void OnStreamHeader(const XmlElement& header);
  void OnStanza(const XmlElement& stanza);
  void OnStreamEnd();
  void OnXmlError();
  // The bounds of a stanza that answers a request of ours; none for any other.
  XmppStanzaParseHandler::Bounds AnswerBounds(const XmlElement& head) const;
  void OnStanzaSkipped(const SkippedStanza& skipped);
  void HandleSkipped(const SkippedStanza& skipped);
  // The index of the pending request a response with this id and sender answers; the
  // number of pending requests when none.
  size_t FindPendingIq(const std::string& id, const std::string& from) const;

  void RecordError(EngineError error, int subcode);
  bool IgnoringInput() const;
  void StoreSessionValues(const XmlElement& stanza);
  bool DeliverIqResponse(const XmlElement& stanza);
  bool ResponseSenderMatches(const std::string& request_to, const std::string& from) const;
  bool IsOwnAccountAddress(const std::string& address) const;
  void DispatchToHandlers(const XmlElement& stanza);
  // What arrives once the session is up: stream management, IQ responses, stanzas.
  void HandleSessionElement(const XmlElement& element);
  // Hands on what arrived behind the element that opened the session.
  void ReleaseHeld();
  void Flush();
  void FinishCall(EngineState entry_state);

  std::unique_ptr<StreamHandler> stream_handler_;
  std::unique_ptr<XmppStanzaParser> parser_;
  int nesting_ = 0;
  EngineState outer_entry_state_ = EngineState::Initial;
  bool parsing_ = false;

  Jid account_;
  std::string resource_;
  std::string language_;
  TlsMode tls_mode_ = TlsMode::Required;
  std::string tls_peer_host_;
  std::string tls_peer_domain_;

  std::unique_ptr<LoginSequence> login_;
  std::map<std::string, std::string> session_values_;
  uint64_t next_id_ = 0;
  Jid bound_jid_;

  EngineState state_ = EngineState::Initial;
  bool encrypted_ = false;
  bool allow_unencrypted_auth_ = false;
  EngineError error_ = EngineError::None;
  int error_subcode_ = 0;
  std::unique_ptr<XmlElement> stream_error_;
  bool reset_pending_ = false;

  XmppOutputHandler* output_ = nullptr;
  XmppSessionHandler* state_listener_ = nullptr;
  NamespaceStack namespaces_;

  // Entries become null when a handler is removed during dispatch; they are
  // compacted once no dispatch runs.
  std::array<std::vector<XmppStanzaHandler*>, kStanzaLevelCount> handlers_;
  int dispatching_ = 0;

  std::vector<std::unique_ptr<PendingIq>> pending_iqs_;
  std::vector<std::unique_ptr<XmlElement>> queued_;
  std::unique_ptr<SaslHandler> sasl_handler_;
  std::function<std::string()> login_ids_;
  size_t max_answer_size_ = kMaxInboundAnswer;
  size_t max_stanza_size_ = kMaxInboundStanza;
  size_t max_outbound_size_ = kMaxOutboundStanza;

  StreamManagementSettings sm_settings_;
  StreamManagement sm_{StreamManagementSettings{}};
  std::shared_ptr<const StreamResumption> resumption_;
  ResumeOutcome resume_outcome_ = ResumeOutcome::kNone;
  // Of a refused resume, until taken.
  std::vector<std::string> returned_;
  std::unique_ptr<XmlElement> stream_features_;
  // From the element that opens the session until the state listener has heard of it, what
  // follows in the same input waits, so handlers added on Open see it (a resumed session's
  // server sends its unacknowledged stanzas right behind <resumed>).
  bool holding_ = false;
  bool reporting_state_ = false;
  std::vector<Held> held_;
  // Holds credentials for a moment, so its storage is wiped when released.
  SecureString output_buffer_;
  // Where credentials lie in the output buffer.
  std::vector<SecretRange> secret_ranges_;
  // One printed element on its way into the output buffer.
  std::string print_buffer_;
};

}  // namespace arx::xmpp
