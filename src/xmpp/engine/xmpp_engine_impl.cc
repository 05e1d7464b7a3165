#include "xmpp/engine/xmpp_engine_impl.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include "runtime/log.h"
#include "xmpp/xml/element_printer.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {

// Receives the parser's events and hands them to the engine.
class XmppEngineImpl::StreamHandler final : public XmppStanzaParseHandler {
 public:
  explicit StreamHandler(XmppEngineImpl* engine) : engine_(engine) {}
  void StartStream(const XmlElement& header) override { engine_->OnStreamHeader(header); }
  void Stanza(const XmlElement& stanza) override { engine_->OnStanza(stanza); }
  void EndStream() override { engine_->OnStreamEnd(); }
  void XmlError(int code) override { engine_->OnXmlError(); }
  Bounds StanzaBounds(const XmlElement& head) override { return engine_->AnswerBounds(head); }
  void StanzaSkipped(const SkippedStanza& skipped) override { engine_->OnStanzaSkipped(skipped); }

 private:
  XmppEngineImpl* engine_;
};

// Entry and exit bookkeeping of every call that can change the state or write:
// output leaves in one write when the outermost call ends, and the state
// listener hears of a change only after the engine has finished.
class XmppEngineImpl::CallScope {
 public:
  // Must be constructed before the call touches state_, because FinishCall finds a change by
  // comparing with the state saved here. Only the outermost scope sets outer_entry_state_, so
  // nested calls do not disturb what the listener's report is based on.
  explicit CallScope(XmppEngineImpl* engine) : engine_(engine), entry_state_(engine->state_) {
    if (engine_->nesting_++ == 0) engine_->outer_entry_state_ = entry_state_;
  }
  // A destructor, so that early returns such as QueueFull in Send also balance nesting_.
  ~CallScope() { engine_->FinishCall(entry_state_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  XmppEngineImpl* engine_;
  EngineState entry_state_;
};

namespace {

// Room for the tags and attributes around the text of an element that carries a secret.
constexpr size_t kSecretElementOverhead = 512;

bool IsIqRequestType(const std::string& type) { return type == "get" || type == "set"; }
bool IsIqResponseType(const std::string& type) { return type == "result" || type == "error"; }

// 16 hexadecimal digits from the system's random source.
std::string RandomLoginId() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = std::random_device{}();
    value = (value << 32) ^ std::random_device{}();
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The stanza-level errors for what was skipped: it did not meet what this client reads.
constexpr char kSkippedText[] = "beyond the bounds of what this client reads";

}  // namespace

XmppEngineImpl::XmppEngineImpl()
    : stream_handler_(std::make_unique<StreamHandler>(this)),
      parser_(std::make_unique<XmppStanzaParser>(*stream_handler_)),
      login_(std::make_unique<LoginSequence>(this)),
      login_ids_(&RandomLoginId) {
  namespaces_.Bind("stream", kNsStream);
  namespaces_.Bind("", kNsClient);
  parser_->SetMaxStanzaSize(max_stanza_size_);
  parser_->SetMaxStanzaNodes(kMaxInboundStanzaNodes);
}

// Output that was never flushed may still hold credentials.
XmppEngineImpl::~XmppEngineImpl() { SecureWipe(output_buffer_); }

XmppReturn XmppEngineImpl::AttachOutput(XmppOutputHandler* output) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  output_ = output;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::FeedInput(const char* bytes, size_t length) {
  // Input is refused before Open as well as after the close.
  if (state_ != EngineState::Opening && state_ != EngineState::Open) return XmppReturn::BadState;
  // The parser cannot be entered again from one of its own callbacks.
  if (parsing_) return XmppReturn::BadState;
  if (bytes == nullptr && length != 0) return XmppReturn::BadArgument;
  // The scope outlives the Parse call, so FinishCall runs when the parser has returned and may
  // then be reset.
  CallScope scope(this);
  parsing_ = true;
  parser_->Parse(bytes, length, false);
  parsing_ = false;
  // Ok means only that the input was taken. Malformed XML or a stream error shows in State and
  // LastError.
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::OnConnectionClosed(int subcode) {
  // A close that follows an earlier error or Close leaves the recorded error as it was.
  if (state_ == EngineState::Closed) return XmppReturn::Ok;
  CallScope scope(this);
  if (subcode != 0) {
    RecordError(EngineError::SocketError, subcode);
  } else {
    RecordError(EngineError::ClosedByOutputHandler, 0);
  }
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetAccount(const Jid& account) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  // Only node and domain name the account.
  account_ = Jid(account.Node(), account.Domain(), "");
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetAuthenticator(std::unique_ptr<SaslHandler> handler) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  sasl_handler_ = std::move(handler);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetTlsMode(TlsMode mode) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  tls_mode_ = mode;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetTlsPeerName(const std::string& host_name, const std::string& domain) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  tls_peer_host_ = host_name;
  tls_peer_domain_ = domain;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetMaxStanzaSize(size_t bytes) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  if (bytes == 0) return XmppReturn::BadArgument;
  max_stanza_size_ = bytes;
  parser_->SetMaxStanzaSize(bytes);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetMaxAnswerSize(size_t bytes) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  if (bytes == 0) return XmppReturn::BadArgument;
  max_answer_size_ = bytes;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetMaxOutboundStanzaSize(size_t bytes) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  if (bytes == 0) return XmppReturn::BadArgument;
  max_outbound_size_ = bytes;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetLoginIdSource(std::function<std::string()> source) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  if (!source) return XmppReturn::BadArgument;
  login_ids_ = std::move(source);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::MarkTransportEncrypted() {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  encrypted_ = true;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetAllowUnencryptedAuth(bool allow) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  allow_unencrypted_auth_ = allow;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetResource(const std::string& resource) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  resource_ = resource;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::AttachStateListener(XmppSessionHandler* listener) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  state_listener_ = listener;
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetStreamManagement(const StreamManagementSettings& settings) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  sm_settings_ = settings;
  // Rebuilt so that its bounds follow the new settings. No counts are lost, for nothing is sent in
  // the Initial state.
  sm_ = StreamManagement(settings);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SetResumption(std::shared_ptr<const StreamResumption> resumption) {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  resumption_ = std::move(resumption);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::Open() {
  if (state_ != EngineState::Initial) return XmppReturn::BadState;
  CallScope scope(this);
  state_ = EngineState::Opening;
  // login_ doubles as the sign that the login is not over: Send, SendText and OnStanza all test
  // it. It exists from construction, so stanzas sent before Open wait as well.
  if (login_) {
    login_->Start();
    if (login_->Finished()) login_.reset();
  }
  return XmppReturn::Ok;
}

EngineError XmppEngineImpl::LastError(int* subcode) const {
  if (subcode != nullptr) *subcode = error_subcode_;
  return error_;
}

XmppReturn XmppEngineImpl::Close() {
  if (state_ == EngineState::Closed) return XmppReturn::Ok;
  CallScope scope(this);
  // The end tag is written only on an open session; a login that is broken off just loses its
  // transport. LastError is left alone, so a deliberate close does not look like a failure.
  if (state_ == EngineState::Open) output_buffer_ += "</stream:stream>";
  state_ = EngineState::Closed;
  return XmppReturn::Ok;
}

std::string XmppEngineImpl::SessionValue(const std::string& key) const {
  auto it = session_values_.find(key);
  return it == session_values_.end() ? std::string() : it->second;
}

XmppReturn XmppEngineImpl::RegisterStanzaHandler(XmppStanzaHandler* handler,
                                                 StanzaHandlerLevel level) {
  if (state_ == EngineState::Closed) return XmppReturn::BadState;
  // The level indexes handlers_ directly, so it must be in range. Duplicates are not checked: a
  // handler registered twice on a level is listed twice there, and one unregister removes both.
  if (handler == nullptr || level < 0 || level >= kStanzaLevelCount) {
    return XmppReturn::BadArgument;
  }
  handlers_[level].push_back(handler);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::UnregisterStanzaHandler(XmppStanzaHandler* handler) {
  bool found = false;
  for (auto& level : handlers_) {
    for (auto& entry : level) {
      if (entry == handler && handler != nullptr) {
        // The slot is emptied rather than erased because DispatchToHandlers may be walking the
        // list by index. With A, B, C and B running at index 1, erasing A would move C to index 1,
        // and the walk would go on at index 2 and miss it. A null argument must not match such
        // emptied slots.
        entry = nullptr;
        found = true;
      }
    }
    if (dispatching_ == 0) std::erase(level, nullptr);
  }
  return found ? XmppReturn::Ok : XmppReturn::BadArgument;
}

XmppReturn XmppEngineImpl::Send(const XmlElement& stanza) {
  if (state_ == EngineState::Closed) return XmppReturn::BadState;
  CallScope scope(this);
  if (login_) {
    if (queued_.size() >= kMaxQueuedDuringLogin) return XmppReturn::QueueFull;
    // Measured now, so that the caller learns of it: after the login nobody would.
    ElementPrinter(namespaces_).Print(stanza, print_buffer_);
    size_t printed = print_buffer_.size();
    print_buffer_.clear();
    if (printed > max_outbound_size_) return XmppReturn::TooLarge;
    queued_.push_back(std::make_unique<XmlElement>(stanza));
    return XmppReturn::Ok;
  }
  return WriteStanza(stanza);
}

XmppReturn XmppEngineImpl::SendText(std::string_view text) {
  if (state_ == EngineState::Closed || login_) return XmppReturn::BadState;
  CallScope scope(this);
  // Raw text bypasses WriteStanza, so stream management neither counts nor keeps it, and a resume
  // cannot send it again.
  output_buffer_.append(text.data(), text.size());
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SendIqRequest(const XmlElement& iq, XmppIqHandler* handler,
                                         XmppIqCookie* cookie) {
  if (state_ == EngineState::Closed) return XmppReturn::BadState;
  if (handler == nullptr || !(iq.Name() == kQnIq) || !IsIqRequestType(iq.GetAttribute(kQnType)) ||
      !iq.HasAttribute(kQnId)) {
    return XmppReturn::BadArgument;
  }
  auto entry = std::make_unique<PendingIq>();
  entry->id = iq.GetAttribute(kQnId);
  entry->to = iq.GetAttribute(kQnTo);
  entry->handler = handler;
  PendingIq* pending = entry.get();
  pending_iqs_.push_back(std::move(entry));
  XmppReturn sent = Send(iq);
  if (sent != XmppReturn::Ok) {
    // Not sent: no answer will come for it.
    std::erase_if(pending_iqs_, [pending](const auto& e) { return e.get() == pending; });
    pending = nullptr;
  }
  if (cookie != nullptr) *cookie = pending;
  return sent;
}

XmppReturn XmppEngineImpl::CancelIqRequest(XmppIqCookie cookie, XmppIqHandler** handler) {
  auto it = std::find_if(pending_iqs_.begin(), pending_iqs_.end(),
                         [cookie](const auto& entry) { return entry.get() == cookie; });
  if (it == pending_iqs_.end()) return XmppReturn::BadArgument;
  if (handler != nullptr) *handler = (*it)->handler;
  // A response that arrives later matches no entry and goes to the stanza handlers like any other
  // stanza.
  pending_iqs_.erase(it);
  return XmppReturn::Ok;
}

XmppReturn XmppEngineImpl::SendErrorReply(const XmlElement& stanza, StanzaErrorCondition condition,
                                          std::string_view text) {
  if (state_ == EngineState::Closed) return XmppReturn::BadState;
  const StanzaErrorInfo* info = FindStanzaErrorInfo(condition);
  if (info == nullptr) return XmppReturn::BadArgument;

  // The reply is a copy of the stanza with its direction turned: "from" becomes "to", the old "to"
  // and "type" are left out, and the rest, the id above all, is kept so the sender can match it. A
  // get with id 7 goes back as an error with id 7, its original children first and the error
  // element last.
  XmlElement reply(stanza.Name());
  reply.AppendAttribute(QualifiedName(kQnType), "error");
  for (const XmlAttribute* attribute = stanza.FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next()) {
    if (attribute->Name() == kQnTo || attribute->Name() == kQnType) continue;
    if (attribute->Name() == kQnFrom) {
      reply.AppendAttribute(kQnTo, attribute->Value());
    } else {
      reply.AppendAttribute(attribute->Name(), attribute->Value());
    }
  }
  for (const XmlChild* child = stanza.FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    if (const XmlElement* element = child->AsElement()) {
      reply.AppendChild(std::make_unique<XmlElement>(*element));
    } else {
      reply.AppendText(child->AsText()->Text());
    }
  }
  auto error = std::make_unique<XmlElement>(QualifiedName(kQnError));
  error->AppendAttribute(QualifiedName(kQnCode), info->code);
  error->AppendAttribute(QualifiedName(kQnType), info->type);
  error->AppendChild(
      std::make_unique<XmlElement>(QualifiedName(kStanzaErrorNamespace, info->condition), true));
  if (!text.empty()) {
    auto text_element = std::make_unique<XmlElement>(QualifiedName(kQnStanzaText), true);
    text_element->AppendText(text);
    error->AppendChild(std::move(text_element));
  }
  reply.AppendChild(std::move(error));
  // Through Send, so the reply waits during a login and is tracked like other stanzas; QueueFull
  // can come back from here.
  return Send(reply);
}

std::string XmppEngineImpl::NewId() { return std::to_string(next_id_++); }

std::string XmppEngineImpl::NewLoginId() { return login_ids_(); }

bool XmppEngineImpl::IsFromServer(const XmlElement& answer) const {
  const std::string& from = answer.GetAttribute(kQnFrom);
  return from.empty() || IsOwnAccountAddress(from);
}

XmppReturn XmppEngineImpl::RequestAck() {
  // Sending the enable element is not enough; the server must have answered it.
  if (state_ == EngineState::Closed || !sm_.enabled()) return XmppReturn::BadState;
  CallScope scope(this);
  WriteAckRequest();
  return XmppReturn::Ok;
}

std::vector<std::unique_ptr<XmlElement>> XmppEngineImpl::TakeReturnedStanzas() {
  StreamResumption returned;
  returned.unacked.swap(returned_);
  return returned.UnackedStanzas();
}

std::unique_ptr<StreamResumption> XmppEngineImpl::Resumption() const {
  std::unique_ptr<StreamResumption> resumption;
  if (sm_.tracking()) {
    resumption = sm_.Snapshot();
    resumption->bound_jid = bound_jid_;
    resumption->session_values = session_values_;
    if (error_ == EngineError::XmlMalformed && sm_.enabled()) {
      uint32_t at = sm_.inbound_count();
      if (resume_outcome_ == ResumeOutcome::kResumed && resumption_ != nullptr &&
          resumption_->broken_at == at && resumption->resumable()) {
        runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                     "XMPP stream broke again at stanza %u from the server, where the session "
                     "it resumed broke; the next login starts afresh",
                     at + 1);
        resumption->id.clear();
      }
      resumption->broken_at = at;
    }
  } else if (resumption_ != nullptr && resume_outcome_ == ResumeOutcome::kNone) {
    // The resume never got its answer: the same session may still be resumed.
    resumption = std::make_unique<StreamResumption>(*resumption_);
  } else {
    resumption = std::make_unique<StreamResumption>();
  }
  // What was sent during a login that never finished has not left at all. After the old
  // session's stanzas it keeps their order, and a resume sends it as it sends them.
  if (!queued_.empty()) {
    NamespaceStack namespaces;
    namespaces.Bind("stream", kNsStream);
    namespaces.Bind("", kNsClient);
    ElementPrinter printer(namespaces);
    for (const auto& stanza : queued_) {
      std::string printed;
      printer.Print(*stanza, printed);
      resumption->unacked.push_back(std::move(printed));
    }
  }
  // Given back by a refused resume and not taken, for the session never came up or cannot be
  // resumed: they are still to be told, before what this session sent.
  if (!resumption->resumable()) {
    resumption->unacked.insert(resumption->unacked.begin(), returned_.begin(), returned_.end());
  }
  if (!resumption->resumable() && resumption->unacked.empty()) return nullptr;
  return resumption;
}

std::string XmppEngineImpl::StreamHeader() const {
  // Written by hand because the root element stays open for the life of the stream. Close and
  // FailAcknowledgement write its end tag.
  std::string header = "<stream:stream to=\"";
  ElementPrinter::EscapeAttribute(tls_peer_host_.empty() ? account_.Domain() : tls_peer_host_,
                                  header);
  header += "\" xml:lang=\"";
  // "*" is no language tag, and servers that check refuse the stream for it.
  ElementPrinter::EscapeAttribute(language_.empty() ? std::string_view("en") : language_, header);
  header +=
      "\" version=\"1.0\" xmlns:stream=\"http://etherx.jabber.org/streams\" "
      "xmlns=\"jabber:client\">\r\n";
  return header;
}

void XmppEngineImpl::StartStream() {
  // The parser cannot be reset from inside its own callback, so FinishCall does it. Until then
  // IgnoringInput drops whatever the current input still holds of the old stream.
  reset_pending_ = true;
  output_buffer_ += StreamHeader();
}

void XmppEngineImpl::WriteElement(const XmlElement& element) {
  ElementPrinter(namespaces_).Print(element, print_buffer_);
  output_buffer_.append(print_buffer_);
  // print_buffer_ is shared scratch space and has to be left empty: WriteStanza measures and keeps
  // its whole content as one stanza.
  print_buffer_.clear();
}

void XmppEngineImpl::WriteSecretElement(XmlElement& element) {
  // Room for the whole element up front, so printing never reallocates and
  // leaves a copy of the secret in a freed block.
  size_t text_size = element.GetText().size();
  print_buffer_.reserve(print_buffer_.size() + text_size + kSecretElementOverhead);
  output_buffer_.reserve(output_buffer_.size() + text_size + kSecretElementOverhead);
  ElementPrinter(namespaces_).Print(element, print_buffer_);
  if (text_size != 0) {
    // The text is the element's only content and comes just before its end tag.
    size_t end_tag = print_buffer_.rfind("</");
    if (end_tag != std::string::npos && end_tag >= text_size) {
      // The offset counts from the start of output_buffer_. With 100 bytes already waiting, a
      // 6-byte start tag and 4 bytes of text, the end tag is at 10 and the range starts at 100 +
      // 10 - 4 = 106. The text must print character for character, since escaping would change its
      // length.
      secret_ranges_.push_back(SecretRange{output_buffer_.size() + end_tag - text_size, text_size});
    }
  }
  output_buffer_.append(print_buffer_);
  SecureWipe(print_buffer_);
  // Overwrite the text in place so the element frees no clear copy.
  if (text_size != 0) element.SetText(std::string(text_size, '*'));
}

void XmppEngineImpl::StartTls() {
  // BeginTls runs at once, while output_buffer_ waits for the end of the call. A stream header
  // appended after this is therefore written once TLS has begun.
  if (output_ != nullptr) output_->BeginTls(TlsDomain());
  encrypted_ = true;
  tls_mode_ = TlsMode::Optional;
}

std::string XmppEngineImpl::TlsDomain() const {
  // Independent of the host name that StreamHeader uses: each falls back to the account's domain
  // on its own.
  return tls_peer_domain_.empty() ? account_.Domain() : tls_peer_domain_;
}

void XmppEngineImpl::CompleteLogin(const Jid& bound) {
  bound_jid_ = bound;
  state_ = EngineState::Open;
  // Elements behind this one in the same input are kept in held_ until the listener has heard of
  // Open.
  holding_ = true;
  // Enabled at once, without waiting for the answer: what follows counts from here, and a
  // refusal only stops the counting.
  if (sm_settings_.enable && stream_features_ != nullptr &&
      stream_features_->FindChild(kQnSmFeature) != nullptr) {
    XmlElement enable(QualifiedName(kQnSmEnable), true);
    if (sm_settings_.resume) enable.AppendAttribute(QualifiedName(kQnResume), "true");
    WriteElement(enable);
    sm_.OnEnableSent();
  }
  // After the enable element, so that the queued stanzas are counted from the first one on.
  WriteQueued();
}

void XmppEngineImpl::WriteQueued() {
  std::vector<std::unique_ptr<XmlElement>> queued;
  // Emptied before writing: Resumption adds queued_ to the tracked stanzas, and one found in both
  // would be listed twice.
  queued.swap(queued_);
  // They fit: the queue of unacknowledged stanzas is never smaller than this one.
  for (const auto& stanza : queued) WriteStanza(*stanza);
}

void XmppEngineImpl::KeepStreamFeatures(const XmlElement& features) {
  stream_features_ = std::make_unique<XmlElement>(features);
  // A server that says how much it takes (XEP-0478) is taken at its word when that is less.
  if (const XmlElement* limits = features.FindChild(kQnStreamLimits)) {
    const std::string& text = limits->ChildText(kQnStreamLimitsMaxBytes);
    size_t bytes = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error == std::errc() && end == text.data() + text.size() && bytes >= 1024 &&
        bytes < max_outbound_size_) {
      max_outbound_size_ = bytes;
    }
  }
}

const StreamResumption* XmppEngineImpl::PendingResumption() const {
  // Null once the server has answered, whether it resumed or refused, so the same resumption is
  // not tried twice on this engine.
  return resume_outcome_ == ResumeOutcome::kNone ? resumption_.get() : nullptr;
}

void XmppEngineImpl::WriteResume() {
  XmlElement resume(QualifiedName(kQnSmResume), true);
  // Tells the server how many of its stanzas the old session handled, so it knows which to send
  // again. Needs a resumption to be set.
  resume.AppendAttribute(QualifiedName(kQnH), std::to_string(resumption_->inbound_count));
  resume.AppendAttribute(QualifiedName(kQnPrevId), resumption_->id);
  WriteElement(resume);
}

bool XmppEngineImpl::CompleteResume(uint32_t h) {
  // Nothing of the engine's own state changes before the count is accepted, so after false the
  // login still stands where it was.
  if (!sm_.Resume(*resumption_, h)) return false;
  resume_outcome_ = ResumeOutcome::kResumed;
  bound_jid_ = resumption_->bound_jid;
  session_values_ = resumption_->session_values;
  state_ = EngineState::Open;
  holding_ = true;
  // The stanzas the server had not seen, in their order and with their count, then whatever
  // was sent during this login.
  for (const std::string& printed : sm_.unacked()) output_buffer_.append(printed);
  WriteQueued();
  if (sm_.unrequested() != 0) WriteAckRequest();
  return true;
}

void XmppEngineImpl::RefuseResume(std::optional<uint32_t> h) {
  resume_outcome_ = ResumeOutcome::kRefused;
  size_t handled = 0;
  if (h.has_value()) {
    // Unsigned subtraction keeps this right when the counter wraps. With 10 acknowledged before
    // and 5 stanzas kept, h = 12 gives 2 handled and 3 returned. An h of 9 wraps to 4294967295,
    // which is more than 5, so all 5 are returned.
    uint32_t count = *h - resumption_->outbound_acked;
    // A count outside what was sent says nothing: everything goes back.
    if (count <= resumption_->unacked.size()) handled = count;
  }
  returned_.assign(resumption_->unacked.begin() + static_cast<ptrdiff_t>(handled),
                   resumption_->unacked.end());
}

XmppReturn XmppEngineImpl::WriteStanza(const XmlElement& stanza) {
  ElementPrinter(namespaces_).Print(stanza, print_buffer_);
  if (print_buffer_.size() > max_outbound_size_) {
    runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                 "XMPP stanza refused: %zu bytes, beyond the %zu the server takes",
                 print_buffer_.size(), max_outbound_size_);
    print_buffer_.clear();
    return XmppReturn::TooLarge;
  }
  if (!sm_.tracking() || !IsCountedStanza(stanza)) {
    output_buffer_.append(print_buffer_);
    print_buffer_.clear();
    return XmppReturn::Ok;
  }
  if (!sm_.HasRoom(print_buffer_.size())) {
    print_buffer_.clear();
    return XmppReturn::QueueFull;
  }
  output_buffer_.append(print_buffer_);
  bool ask = sm_.OnStanzaSent(print_buffer_);
  print_buffer_.clear();
  if (ask) WriteAckRequest();
  return XmppReturn::Ok;
}

void XmppEngineImpl::WriteAckRequest() {
  output_buffer_ += "<r xmlns=\"urn:xmpp:sm:3\"/>";
  sm_.OnAckRequested();
}

void XmppEngineImpl::HandleStreamManagement(const XmlElement& element) {
  const QualifiedName& name = element.Name();
  if (name == kQnSmRequest) {
    // Inbound stanzas are counted only once the server has enabled stream management, so before
    // that there is no count to give.
    if (!sm_.enabled()) return;
    output_buffer_ += "<a xmlns=\"urn:xmpp:sm:3\" h=\"";
    output_buffer_ += std::to_string(sm_.inbound_count());
    output_buffer_ += "\"/>";
  } else if (name == kQnSmAck) {
    if (!sm_.tracking()) return;
    std::optional<uint32_t> h = StreamManagement::ParseCount(element.GetAttribute(kQnH));
    // A missing or unreadable count ends the stream just as an impossible one does, for the kept
    // stanzas can no longer be matched to the server's count.
    if (!h.has_value() || !sm_.OnAck(*h)) FailAcknowledgement(h);
  } else if (name == kQnSmEnabled) {
    sm_.OnEnabled(element);
    // Stanzas sent while the answer was on its way may already be enough to ask for.
    if (sm_.ShouldRequestAck()) WriteAckRequest();
  } else if (name == kQnSmFailed) {
    // Matters only while the enable request is unanswered; the session then goes on without stream
    // management.
    if (sm_.state() == StreamManagement::State::kRequested) sm_.OnEnableFailed();
  }
  // Anything else of the namespace means nothing after the login.
}

void XmppEngineImpl::FailAcknowledgement(std::optional<uint32_t> h) {
  runtime::Log(runtime::kLogWarn, runtime::kLogNet,
               "XMPP server acknowledged %s stanzas where %u were sent, %u of them acknowledged "
               "before; ending the stream",
               h.has_value() ? std::to_string(*h).c_str() : "an unreadable count of",
               sm_.outbound_sent(), sm_.outbound_acked());
  output_buffer_ += "<stream:error><undefined-condition xmlns=\"";
  output_buffer_ += kNsStreams;
  output_buffer_ += "\"/>";
  if (h.has_value()) {
    output_buffer_ += "<handled-count-too-high xmlns=\"urn:xmpp:sm:3\" h=\"";
    output_buffer_ += std::to_string(*h);
    output_buffer_ += "\" send-count=\"";
    output_buffer_ += std::to_string(sm_.outbound_sent());
    output_buffer_ += "\"/>";
  }
  output_buffer_ += "</stream:error></stream:stream>";
  // Only marks the engine closed. FinishCall still flushes the text above before it closes the
  // transport.
  RecordError(EngineError::StreamError, 0);
}

void XmppEngineImpl::RecordError(EngineError error, int subcode) {
  // The first error wins. Callers must be inside a CallScope, which does the flushing, the closing
  // and the report to the listener.
  if (state_ == EngineState::Closed) return;
  error_ = error;
  error_subcode_ = subcode;
  state_ = EngineState::Closed;
}

bool XmppEngineImpl::IgnoringInput() const {
  // One input can hold several elements, so the parser may go on reporting events after the engine
  // has failed, closed or restarted the stream.
  return error_ != EngineError::None || reset_pending_ || state_ == EngineState::Closed;
}

void XmppEngineImpl::OnStreamHeader(const XmlElement& header) {
  if (IgnoringInput()) return;
  // Stream headers belong to the login; one that comes after it is treated as malformed XML.
  if (!login_) {
    RecordError(EngineError::XmlMalformed, 0);
    return;
  }
  login_->HandleElement(header, true);
  if (login_->Finished()) login_.reset();
}

void XmppEngineImpl::OnStanza(const XmlElement& stanza) {
  if (IgnoringInput()) return;
  if (stanza.Name() == kQnStreamError) {
    stream_error_ = std::make_unique<XmlElement>(stanza);
    RecordError(EngineError::StreamError, 0);
    return;
  }
  if (login_) {
    login_->HandleElement(stanza, false);
    StoreSessionValues(stanza);
    if (login_->Finished()) login_.reset();
    return;
  }
  if (holding_) {
    held_.push_back(Held{std::make_unique<XmlElement>(stanza), {}});
    return;
  }
  HandleSessionElement(stanza);
}

XmppStanzaParseHandler::Bounds XmppEngineImpl::AnswerBounds(const XmlElement& head) const {
  if (pending_iqs_.empty() || !(head.Name() == kQnIq) ||
      !IsIqResponseType(head.GetAttribute(kQnType))) {
    return {};
  }
  bool answers =
      FindPendingIq(head.GetAttribute(kQnId), head.GetAttribute(kQnFrom)) != pending_iqs_.size();
  if (!answers) return {};
  return {max_answer_size_, kMaxInboundAnswerNodes};
}

void XmppEngineImpl::OnStanzaSkipped(const SkippedStanza& skipped) {
  if (IgnoringInput()) return;
  if (login_) {
    // Elements of the login are small; one that is not a stanza is what the login waits for,
    // and it cannot come any more. Stanzas mean nothing before the session is up.
    if (!IsCountedName(skipped.name)) RecordError(EngineError::XmlMalformed, 0);
    if (state_listener_ != nullptr) state_listener_->OnStanzaSkipped(skipped);
    return;
  }
  if (holding_) {
    held_.push_back(Held{nullptr, skipped});
    return;
  }
  HandleSkipped(skipped);
}

void XmppEngineImpl::HandleSkipped(const SkippedStanza& skipped) {
  // The server sent it and will not send it again once it counts as handled.
  if (sm_.enabled() && IsCountedName(skipped.name)) sm_.OnStanzaHandled();
  if (state_listener_ != nullptr) state_listener_->OnStanzaSkipped(skipped);
  if (!(skipped.name == kQnIq) || state_ == EngineState::Closed) return;
  if (IsIqResponseType(skipped.type)) {
    // The request's handler gets an error in its place, rather than no answer ever.
    if (FindPendingIq(skipped.id, skipped.from) == pending_iqs_.size()) return;
    XmlElement answer{QualifiedName(kQnIq)};
    answer.AppendAttribute(QualifiedName(kQnType), "error");
    answer.AppendAttribute(QualifiedName(kQnId), skipped.id);
    if (!skipped.from.empty()) answer.AppendAttribute(QualifiedName(kQnFrom), skipped.from);
    const StanzaErrorInfo* info = FindStanzaErrorInfo(StanzaErrorCondition::NotAcceptable);
    auto error = std::make_unique<XmlElement>(QualifiedName(kQnError));
    error->AppendAttribute(QualifiedName(kQnCode), info->code);
    error->AppendAttribute(QualifiedName(kQnType), info->type);
    error->AppendChild(
        std::make_unique<XmlElement>(QualifiedName(kStanzaErrorNamespace, info->condition), true));
    auto text = std::make_unique<XmlElement>(QualifiedName(kQnStanzaText), true);
    text->AppendText(kSkippedText);
    error->AppendChild(std::move(text));
    answer.AppendChild(std::move(error));
    DeliverIqResponse(answer);
  } else if (IsIqRequestType(skipped.type) && !skipped.from.empty()) {
    // A request gets its answer, as every request does; its content is not copied.
    XmlElement request{skipped.name};
    request.AppendAttribute(QualifiedName(kQnFrom), skipped.from);
    if (!skipped.id.empty()) request.AppendAttribute(QualifiedName(kQnId), skipped.id);
    SendErrorReply(request, StanzaErrorCondition::NotAcceptable, kSkippedText);
  }
}

void XmppEngineImpl::HandleSessionElement(const XmlElement& element) {
  // These elements are handled apart and are not counted as stanzas in either direction.
  if (element.Name().Namespace() == kNsStreamManagement) {
    HandleStreamManagement(element);
    return;
  }
  // Counted when taken, before any handler: a handler that ends the stream has handled it.
  if (sm_.enabled() && IsCountedStanza(element)) sm_.OnStanzaHandled();
  if (DeliverIqResponse(element)) return;
  DispatchToHandlers(element);
}

void XmppEngineImpl::ReleaseHeld() {
  holding_ = false;
  std::vector<Held> held;
  held.swap(held_);
  if (held.empty() || state_ != EngineState::Open) return;
  CallScope scope(this);
  for (const Held& entry : held) {
    if (IgnoringInput()) break;
    if (entry.element) {
      HandleSessionElement(*entry.element);
    } else {
      HandleSkipped(entry.skipped);
    }
  }
}

void XmppEngineImpl::OnStreamEnd() {
  if (IgnoringInput()) return;
  RecordError(EngineError::DocumentClosed, 0);
}

void XmppEngineImpl::OnXmlError() {
  if (IgnoringInput()) return;
  RecordError(EngineError::XmlMalformed, 0);
}

void XmppEngineImpl::StoreSessionValues(const XmlElement& stanza) {
  if (!(stanza.Name() == kQnIq) || stanza.GetAttribute(kQnType) != "result") return;
  const XmlElement* session = stanza.FindChild(kQnSessionSession);
  if (session == nullptr) return;
  for (const XmlElement* child = session->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    std::string text = child->GetText();
    // Keyed by local name without the namespace: a later child of the same name overwrites, and an
    // empty one leaves the older value.
    if (!text.empty()) session_values_[child->Name().LocalPart()] = std::move(text);
  }
}

bool XmppEngineImpl::IsOwnAccountAddress(const std::string& address) const {
  // The bound address is checked too because the server may bind another account name than the
  // configured one. Only the bare domain and the address without a resource match, by exact
  // comparison.
  if (address == account_.Domain() || address == account_.Bare().ToString()) return true;
  return bound_jid_.IsValid() &&
         (address == bound_jid_.Domain() || address == bound_jid_.Bare().ToString());
}

bool XmppEngineImpl::ResponseSenderMatches(const std::string& request_to,
                                           const std::string& from) const {
  if (from == request_to) return true;
  // Servers answer requests to the account itself without "from" and may name
  // the account or its domain when the request had no "to"; any other sender
  // is a third party and never matches.
  if (from.empty()) return IsOwnAccountAddress(request_to);
  if (request_to.empty()) return IsOwnAccountAddress(from);
  return false;
}

size_t XmppEngineImpl::FindPendingIq(const std::string& id, const std::string& from) const {
  for (size_t i = 0; i < pending_iqs_.size(); ++i) {
    if (pending_iqs_[i]->id == id && ResponseSenderMatches(pending_iqs_[i]->to, from)) return i;
  }
  return pending_iqs_.size();
}

bool XmppEngineImpl::DeliverIqResponse(const XmlElement& stanza) {
  if (pending_iqs_.empty() || !(stanza.Name() == kQnIq) ||
      !IsIqResponseType(stanza.GetAttribute(kQnType)) || !stanza.HasAttribute(kQnId)) {
    return false;
  }
  size_t found = FindPendingIq(stanza.GetAttribute(kQnId), stanza.GetAttribute(kQnFrom));
  if (found == pending_iqs_.size()) return false;
  auto it = pending_iqs_.begin() + static_cast<ptrdiff_t>(found);
  std::unique_ptr<PendingIq> entry = std::move(*it);
  pending_iqs_.erase(it);
  entry->handler->OnIqResponse(entry.get(), stanza);
  return true;
}

void XmppEngineImpl::DispatchToHandlers(const XmlElement& stanza) {
  ++dispatching_;
  bool consumed = false;
  // Indexes, not iterators: handlers may register or unregister while called.
  auto& observers = handlers_[kStanzaLevelObserve];
  for (size_t i = 0; i < observers.size(); ++i) {
    // Observers see each dispatched stanza, and their return value is ignored; only the levels
    // below can consume it.
    if (observers[i] != nullptr) observers[i]->HandleStanza(stanza);
  }
  for (int level = kStanzaLevelFirst; level <= kStanzaLevelLast && !consumed; ++level) {
    auto& handlers = handlers_[level];
    // The size is read again on each pass, so a handler added to this level during the walk still
    // gets this stanza.
    for (size_t i = 0; i < handlers.size() && !consumed; ++i) {
      if (handlers[i] != nullptr) consumed = handlers[i]->HandleStanza(stanza);
    }
  }
  // Handlers can cause a nested dispatch, so emptied slots are removed only when the last walk has
  // ended.
  if (--dispatching_ == 0) {
    for (auto& level : handlers_) std::erase(level, nullptr);
  }
  // A request that nobody consumed must still get an answer. Responses get none, or two sides
  // could answer each other's errors without end.
  if (!consumed && stanza.Name() == kQnIq && !IsIqResponseType(stanza.GetAttribute(kQnType)) &&
      state_ != EngineState::Closed) {
    SendErrorReply(stanza, StanzaErrorCondition::FeatureNotImplemented, "");
  }
}

void XmppEngineImpl::Flush() {
  if (output_buffer_.empty()) return;
  // Taken out first: a handler that calls back into the engine from Write
  // starts a fresh buffer instead of writing this one twice.
  SecureString pending;
  pending.swap(output_buffer_);
  std::vector<SecretRange> secrets;
  // Taken together with the buffer, because the ranges are offsets into exactly that text.
  secrets.swap(secret_ranges_);
  if (output_ != nullptr) {
    if (secrets.empty()) {
      output_->Write(pending.data(), pending.size());
    } else {
      output_->WriteWithSecrets(pending.data(), pending.size(), secrets);
    }
  }
  // The text may have held credentials. Only what was written needs wiping:
  // older bytes past it were wiped by earlier flushes.
  SecureWipe(pending.data(), pending.size());
  pending.clear();
  // Keep the storage for the next call unless a nested call started its own.
  if (output_buffer_.empty()) output_buffer_.swap(pending);
}

void XmppEngineImpl::FinishCall(EngineState entry_state) {
  --nesting_;
  // Closing does not wait for the outermost call. If a handler calls Close during FeedInput, the
  // inner call flushes, detaches the output and closes the transport. FeedInput then meets the
  // same condition, but output_ is null, so the transport is not closed again and later text is
  // discarded.
  if (entry_state != EngineState::Closed && state_ == EngineState::Closed) {
    Flush();
    XmppOutputHandler* output = output_;
    output_ = nullptr;
    if (output != nullptr) output->CloseTransport();
  } else if (nesting_ == 0) {
    Flush();
  }
  // A nested call stops here, for the parser or a handler may still be running further up the
  // stack.
  if (nesting_ != 0) return;
  if (reset_pending_) {
    parser_->Reset();
    reset_pending_ = false;
  }
  // Compared with the state at the start of the outermost call, so an Open that fails at once is
  // reported as Closed without Opening in between.
  if (state_ != outer_entry_state_ && state_listener_ != nullptr) {
    reporting_state_ = true;
    state_listener_->OnStateChange(state_);
    reporting_state_ = false;
  }
  // Not from calls the listener makes: it must have finished first.
  if (holding_ && !reporting_state_) ReleaseHeld();
}

}  // namespace arx::xmpp
