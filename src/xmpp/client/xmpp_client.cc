#include "xmpp/client/xmpp_client.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <utility>

#include "net/message.h"
#include "net/message_handler.h"
#include "net/thread.h"
#include "runtime/log.h"
#include "xmpp/client/connection_settings.h"
#include "xmpp/client/xmpp_async_socket.h"
#include "xmpp/client/xmpp_socket.h"
#include "xmpp/engine/crypt_string_impl.h"
#include "xmpp/engine/pre_xmpp_auth.h"
#include "xmpp/engine/secure_memory.h"
#include "xmpp/engine/xmpp_engine_impl.h"
#include "xmpp/engine/xmpp_output_handler.h"
#include "xmpp/engine/xmpp_session_handler.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

constexpr size_t kReadChunk = 4096;

// Timers of the connection, posted to its own thread.
enum : uint32_t { kAckTimer = 1, kProbeDeadline = 2 };

using Clock = std::chrono::steady_clock;

// Jid() returns a reference, so the case without an engine needs an object that outlives the call.
const ::arx::xmpp::Jid& EmptyJid() {
  static const ::arx::xmpp::Jid empty;
  return empty;
}

}  // namespace

// Owns what the connection is made of, and is the engine's output and state listener.
class XmppClient::Private : public XmppOutputHandler,
                            public XmppSessionHandler,
                            public XmppIqHandler,
                            public net::MessageHandler,
                            public net::SignalReceiver {
 public:
  explicit Private(XmppClient* client)
      : client_(client), password_(std::make_unique<EmptyCryptStringImpl>()) {}

  ~Private() override {
    // The socket goes first and silently: its last events must not reach a dying engine.
    DisconnectAllSignals();
    socket_.reset();
    password_.reset();
    SecureWipe(token_);
    pre_auth_.reset();
    engine_.reset();
  }

  // Subscribes before the connection is started, so no event of the socket is missed.
  // XmppClient::Connect refuses a second socket, so the signals are connected once.
  void TakeSocket(std::unique_ptr<XmppAsyncSocket> socket) {
    socket_ = std::move(socket);
    socket_->Connected.Connect(this, &Private::OnSocketConnected);
    socket_->ReadReady.Connect(this, &Private::OnSocketRead);
    socket_->SocketClosed.Connect(this, &Private::OnSocketClosed);
    // Only our own socket reports transport failures.
    if (auto* xmpp_socket = dynamic_cast<XmppSocket*>(socket_.get())) {
      xmpp_socket->TransportClosed.Connect(this, &Private::OnTransportClosed);
    }
  }

  void OnSocketConnected() {
    // TLS from the first byte, checked against the configured server name. The handshake
    // can fail at once when the server's answer is already there; that is a transport
    // failure like any other, not a connection left waiting forever.
    if (!socket_->StartTls(server_address_.hostname(), allow_self_signed_)) {
      OnTransportClosed(0);
      return;
    }
    // The socket holds every byte back until the handshake is done.
    engine_->MarkTransportEncrypted();
    // Opened only after the engine has been told of the encryption, so that it knows about TLS
    // from its first output on.
    engine_->Open();
  }

  void OnSocketRead() {
    char bytes[kReadChunk];
    // The socket and the engine are tested again in each round because the listeners and the
    // engine run in between.
    while (socket_ != nullptr) {
      size_t length = 0;
      if (!socket_->Read(bytes, sizeof(bytes), &length) || length == 0) break;
      // Any input counts as a sign of life, whatever the probe asked for. Clearing the flag below
      // also disarms the deadline message already posted, which OnMessage then ignores.
      last_input_ = Clock::now();
      probe_pending_ = false;  // answered
      client_->RawInput.Raise(bytes, length);
      if (engine_ == nullptr) break;
      engine_->FeedInput(bytes, length);
    }
    // The stack buffer would otherwise keep the last of the decrypted input after the return.
    SecureWipe(bytes, sizeof(bytes));
  }

  void OnSocketClosed() {
    // This error goes to the engine and leaves error_ alone, so LastError takes it from the
    // engine.
    if (engine_ != nullptr) engine_->OnConnectionClosed(socket_->GetError());
  }

  // `error` is the socket's error when there was one (a refused connection, say), kept as the
  // subcode so that a caller can tell a service that is not there from a failed handshake.
  void OnTransportClosed(int error) {
    error_ = EngineError::SslFailure;
    subcode_ = error;
    client_->StateChanged.Raise(EngineState::Closed);
  }

  // XmppOutputHandler
  void Write(const char* bytes, size_t length) override { WriteWithSecrets(bytes, length, {}); }
  // Plain Write arrives here too, without ranges. Listeners get the output before the socket does,
  // so they also see bytes that the socket then refuses.
  void WriteWithSecrets(const char* bytes, size_t length,
                        std::span<const SecretRange> secrets) override {
    if (secrets.empty()) {
      client_->RawOutput.Raise(bytes, length);
    } else {
      // Listeners see the credentials masked; only the socket gets them.
      std::string masked(bytes, length);
      for (const SecretRange& secret : secrets) {
        // Ranges are clipped to the buffer: with length 10, a secret at offset 8 of length 5 masks
        // min(5, 2) = 2 bytes. An offset past the end must be skipped because std::string::replace
        // throws on it. The masked text keeps its length.
        if (secret.offset < length) {
          masked.replace(secret.offset, std::min(secret.length, length - secret.offset),
                         std::min(secret.length, length - secret.offset), '*');
        }
      }
      client_->RawOutput.Raise(masked.data(), masked.size());
    }
    // Without a socket the output counts as written. Any successful write may have carried
    // stanzas, so the acknowledgement timer is considered each time; ArmAckTimer decides whether
    // one is due.
    if (socket_ == nullptr || socket_->Write(bytes, length)) {
      ArmAckTimer();
      return;
    }
    // The socket refused (and logged) output past its bound: a server that leaves that
    // much unread is gone, and dropping stanzas from a live stream would lose them unseen.
    if (engine_ != nullptr) engine_->OnConnectionClosed(ENOBUFS);
  }
  void BeginTls(const std::string& domain) override {
    // Refused while TLS already runs; the stream then goes on over the existing layer.
    if (socket_ != nullptr) socket_->StartTls(domain, allow_self_signed_);
  }
  void CloseTransport() override {
    if (socket_ != nullptr) socket_->Close();
  }

  // XmppSessionHandler
  void OnStanzaSkipped(const SkippedStanza& skipped) override {
    client_->StanzaSkipped.Raise(skipped);
  }
  void OnStateChange(EngineState state) override {
    if (state == EngineState::Open) OnSessionOpen();
    if (state == EngineState::Closed) {
      client_->ReportClosed();
    } else {
      client_->StateChanged.Raise(state);
    }
    client_->Wake();
  }

  // Before Open is reported, so that its listeners find the features a resume carried.
  void OnSessionOpen() {
    // A resumed session takes over the old one's feature list and carbons state. With the features
    // known, discovery is skipped, and so is the carbons request that would follow its answer.
    if (engine_->GetResumeOutcome() == ResumeOutcome::kResumed && resumption_ != nullptr &&
        resumption_->server_features_known) {
      server_features_ = resumption_->server_features;
      features_known_ = true;
      carbons_ = resumption_->carbons_enabled ? CarbonsState::kEnabled : CarbonsState::kOff;
    }
    // A session resumed without a known feature list passes this check and asks like a fresh one.
    if (!discover_server_ || features_known_) return;
    XmlElement iq{QualifiedName(kQnIq)};
    iq.AppendAttribute(QualifiedName(kQnType), "get");
    // Ids of our own, apart from the engine's counter that the chat layer's ids come from.
    iq.AppendAttribute(QualifiedName(kQnId), "disco_" + std::to_string(++own_ids_));
    iq.AppendAttribute(QualifiedName(kQnTo), engine_->BoundJid().Domain());
    iq.AppendChild(std::make_unique<XmlElement>(QualifiedName(kQnDiscoInfoQuery), true));
    // A failed request must leave no cookie behind that a later answer could match; OnIqResponse
    // ignores null cookies.
    if (engine_->SendIqRequest(iq, this, &disco_cookie_) != XmppReturn::Ok) disco_cookie_ = nullptr;
  }

  // XmppIqHandler: the discovery's or the carbons' answer, or a ping's (any input answers a
  // probe).
  void OnIqResponse(XmppIqCookie cookie, const XmlElement& response) override {
    if (cookie == nullptr) return;
    if (cookie == carbons_cookie_) {
      // Cleared before the signal is raised, so listeners find the request settled.
      carbons_cookie_ = nullptr;
      if (response.GetAttribute(kQnType) == "result") {
        carbons_ = CarbonsState::kEnabled;
      } else {
        carbons_ = CarbonsState::kRefused;
        runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                     "XMPP server refused message carbons; going on without them");
      }
      client_->CarbonsSettled.Raise();
      return;
    }
    // A ping's answer ends here: its request kept no cookie, and the bytes that brought it already
    // cleared probe_pending_ in OnSocketRead.
    if (cookie != disco_cookie_) return;
    disco_cookie_ = nullptr;
    server_features_.clear();
    const XmlElement* query = response.FindChild(kQnDiscoInfoQuery);
    if (response.GetAttribute(kQnType) == "result" && query != nullptr) {
      for (const XmlElement* feature = query->FindChild(kQnDiscoFeature); feature != nullptr;
           feature = feature->NextSiblingNamed(kQnDiscoFeature)) {
        server_features_.push_back(feature->GetAttribute(kQnVar));
      }
    }
    // An error answer, or one without a query element, also settles discovery: the list is then
    // empty but known.
    features_known_ = true;
    client_->ServerFeaturesDiscovered.Raise();
    // Runs after the listeners of ServerFeaturesDiscovered, which therefore still see Carbons() as
    // kOff. The request needs both the setting and the server's offer.
    if (enable_carbons_ && HasServerFeature(kNsCarbons)) RequestCarbons();
  }

  // The state moves to kRequested only when the engine took the request. Otherwise it stays kOff,
  // and no CarbonsSettled follows.
  void RequestCarbons() {
    XmlElement iq{QualifiedName(kQnIq)};
    iq.AppendAttribute(QualifiedName(kQnType), "set");
    iq.AppendAttribute(QualifiedName(kQnId), "carbons_" + std::to_string(++own_ids_));
    iq.AppendChild(std::make_unique<XmlElement>(QualifiedName(kQnCarbonsEnable), true));
    if (engine_->SendIqRequest(iq, this, &carbons_cookie_) == XmppReturn::Ok) {
      carbons_ = CarbonsState::kRequested;
    } else {
      carbons_cookie_ = nullptr;
    }
  }

  // Compares whole strings, so "urn:xmpp:carbons:1" does not match "urn:xmpp:carbons:2". Before
  // discovery has answered the list is empty, and Probe then has no ping to choose.
  bool HasServerFeature(std::string_view feature) const {
    for (const std::string& offered : server_features_) {
      if (offered == feature) return true;
    }
    return false;
  }

  // Picks the cheapest useful sign of life. With a deadline of 10 s and input 4 s ago, a blank is
  // enough; with input 25 s ago the server is asked, by <r/> if stream management runs, else by a
  // ping if it lists that. A server with neither gets a blank and no deadline, since its silence
  // would prove nothing.
  LivenessProbe Probe(std::chrono::milliseconds deadline, Clock::time_point now) {
    // A second probe would raise probe_generation_ and so void the first one's deadline; frequent
    // ticks could then put off the close without end.
    if (probe_pending_) return LivenessProbe::kAwaitingAnswer;
    net::Thread* thread = net::Thread::Current();
    // Heard within the deadline: the link answered lately enough that a probe adds nothing.
    if (thread == nullptr || now - last_input_ < deadline) {
      engine_->SendText(" ");
      return LivenessProbe::kHeard;
    }
    LivenessProbe kind;
    if (engine_->StreamManagementEnabled()) {
      engine_->RequestAck();
      kind = LivenessProbe::kAckRequested;
    } else if (HasServerFeature(kNsPing)) {
      XmlElement iq{QualifiedName(kQnIq)};
      iq.AppendAttribute(QualifiedName(kQnType), "get");
      iq.AppendAttribute(QualifiedName(kQnId), "ping_" + std::to_string(++own_ids_));
      iq.AppendAttribute(QualifiedName(kQnTo), engine_->BoundJid().Domain());
      iq.AppendChild(std::make_unique<XmlElement>(QualifiedName(kQnPing), true));
      // No cookie is kept because the content of the answer does not matter, only that bytes
      // arrive.
      engine_->SendIqRequest(iq, this, nullptr);
      kind = LivenessProbe::kPingSent;
    } else {
      engine_->SendText(" ");
      return LivenessProbe::kBlankSent;
    }
    probe_pending_ = true;
    // Posted messages are not withdrawn, so each carries its probe's number. If probe 1 is
    // answered and probe 2 goes out before the first deadline fires, that message carries 1 while
    // probe_generation_ is 2, and it is ignored.
    thread->PostDelayed(deadline.count(), this, kProbeDeadline,
                        std::make_unique<net::TypedMessageData<uint64_t>>(++probe_generation_));
    return kind;
  }

  // Asks for an acknowledgement a while after stanzas went out without one.
  void ArmAckTimer() {
    // One timer serves all stanzas sent while it runs: with a delay of 100 ms, stanzas written at
    // 0, 30 and 60 ms share the request made at 100 ms. A count of zero means that no stanza is
    // waiting to be asked about.
    if (ack_timer_armed_ || engine_ == nullptr || engine_->UnrequestedStanzas() == 0) return;
    net::Thread* thread = net::Thread::Current();
    if (thread == nullptr) return;
    ack_timer_armed_ = true;
    thread->PostDelayed(ack_request_delay_ms_, this, kAckTimer);
  }

  // net::MessageHandler: the timers.
  void OnMessage(net::Message* message) override {
    if (engine_ == nullptr || engine_->State() != EngineState::Open) return;
    if (message->id == kAckTimer) {
      ack_timer_armed_ = false;
      if (engine_->StreamManagementEnabled()) {
        // The count can have dropped to zero since the timer was armed, when another request, such
        // as a probe's, covered the stanzas.
        if (engine_->UnrequestedStanzas() != 0) engine_->RequestAck();
      } else {
        ArmAckTimer();  // the answer to <enable> is still on its way
      }
    } else if (message->id == kProbeDeadline) {
      auto* generation = static_cast<net::TypedMessageData<uint64_t>*>(message->data.get());
      // A later probe's, or answered: any byte from the server answers.
      if (generation == nullptr || generation->data() != probe_generation_ || !probe_pending_) {
        return;
      }
      probe_pending_ = false;
      runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                   "XMPP server silent after a liveness probe; closing the connection");
      // Closing through the engine makes the timeout look like any other socket error to LastError
      // and the listeners.
      engine_->OnConnectionClosed(ETIMEDOUT);
    }
  }

  // Plain back pointer; the client owns this object through d_ and so outlives it.
  XmppClient* client_;
  std::unique_ptr<XmppAsyncSocket> socket_;
  std::unique_ptr<XmppEngineImpl> engine_;
  // Held here until it has authorized the login, then moved into the engine; null from then on.
  std::unique_ptr<PreXmppAuth> pre_auth_;
  std::unique_ptr<CryptStringImpl> password_;
  std::string mechanism_;
  SecureString token_;
  net::SocketAddress server_address_;
  bool allow_plain_ = false;
  bool allow_self_signed_ = false;
  // Stays None unless the client itself failed; LastError then asks the engine.
  EngineError error_ = EngineError::None;
  int subcode_ = 0;
  // Set by the first ReportClosed and not reset, since a client serves one connection.
  bool closed_reported_ = false;
  bool queue_full_logged_ = false;

  // Kept beside the engine's copy because OnSessionOpen takes the features and the carbons state
  // from it.
  std::shared_ptr<const StreamResumption> resumption_;
  bool discover_server_ = true;
  bool enable_carbons_ = true;
  CarbonsState carbons_ = CarbonsState::kOff;
  XmppIqCookie carbons_cookie_ = nullptr;
  int ack_request_delay_ms_ = 0;
  bool ack_timer_armed_ = false;
  // Ids of the client's own requests.
  uint64_t own_ids_ = 0;
  XmppIqCookie disco_cookie_ = nullptr;
  // Tells an empty list that was discovered from one that has not arrived yet.
  bool features_known_ = false;
  std::vector<std::string> server_features_;
  Clock::time_point last_input_{};
  // A probe is out and nothing has arrived since.
  bool probe_pending_ = false;
  uint64_t probe_generation_ = 0;
};

XmppClient::XmppClient(TaskParent* parent)
    : XmppTaskParentInterface(parent), d_(std::make_unique<Private>(this)) {}

XmppClient::~XmppClient() {
  // Tasks leave the engine while it still exists.
  if (!IsDone()) Stop();
  d_.reset();
}

XmppReturn XmppClient::Connect(const ConnectionSettings& settings, const std::string& language,
                               std::unique_ptr<XmppAsyncSocket> socket,
                               std::unique_ptr<PreXmppAuth> pre_auth) {
  if (socket == nullptr) return XmppReturn::BadArgument;
  if (d_->socket_ != nullptr) return XmppReturn::BadState;
  d_->TakeSocket(std::move(socket));

  d_->engine_ = std::make_unique<XmppEngineImpl>();
  XmppEngineImpl* engine = d_->engine_.get();
  engine->AttachStateListener(d_.get());
  engine->AttachOutput(d_.get());
  if (!settings.resource.empty()) engine->SetResource(settings.resource);
  engine->SetTlsMode(settings.tlsMode);
  engine->SetStreamLanguage(language);
  engine->SetMaxStanzaSize(settings.maxStanzaSize);
  engine->SetMaxAnswerSize(settings.maxAnswerSize);
  engine->SetMaxOutboundStanzaSize(settings.maxOutboundStanzaSize);
  engine->SetAllowUnencryptedAuth(settings.allowUnencryptedAuth);
  engine->SetAccount(::arx::xmpp::Jid(settings.user, settings.domain, ""));
  engine->SetStreamManagement(settings.streamManagement);
  engine->SetResumption(settings.resumption);
  d_->resumption_ = settings.resumption;
  d_->discover_server_ = settings.discoverServer;
  d_->enable_carbons_ = settings.enableCarbons;
  d_->ack_request_delay_ms_ = settings.streamManagement.ack_request_delay_ms;
  if (auto* xmpp_socket = dynamic_cast<XmppSocket*>(d_->socket_.get())) {
    xmpp_socket->set_tcp_liveness(settings.tcpLiveness);
  }

  d_->password_ = settings.password->Clone();
  d_->mechanism_ = settings.mechanism;
  SecureWipe(d_->token_);
  d_->token_.assign(settings.token.data(), settings.token.size());
  d_->server_address_ = settings.serverAddress;
  d_->allow_plain_ = settings.allowPlain;
  d_->allow_self_signed_ = settings.allowSelfSigned;
  d_->pre_auth_ = std::move(pre_auth);
  return XmppReturn::Ok;
}

EngineError XmppClient::LastError(int* subcode) const {
  int unused = 0;
  // Gives the code below a valid target, so callers may pass null when they do not want the
  // subcode.
  int* out = subcode != nullptr ? subcode : &unused;
  if (d_->engine_ == nullptr) {
    *out = 0;
    return EngineError::None;
  }
  if (d_->error_ != EngineError::None) {
    *out = d_->subcode_;
    return d_->error_;
  }
  return d_->engine_->LastError(out);
}

const XmlElement* XmppClient::StreamErrorElement() const {
  return d_->engine_ != nullptr ? d_->engine_->StreamErrorElement() : nullptr;
}

XmppEngine* XmppClient::Engine() const { return d_->engine_.get(); }

XmppClient::LivenessProbe XmppClient::ProbeLiveness(std::chrono::milliseconds deadline,
                                                    std::chrono::steady_clock::time_point now) {
  if (d_->engine_ == nullptr || d_->engine_->State() != EngineState::Open) {
    return LivenessProbe::kNotOpen;
  }
  return d_->Probe(deadline, now);
}

bool XmppClient::ServerFeaturesKnown() const { return d_->features_known_; }

const std::vector<std::string>& XmppClient::ServerFeatures() const { return d_->server_features_; }

bool XmppClient::HasServerFeature(std::string_view feature) const {
  return d_->HasServerFeature(feature);
}

XmppClient::CarbonsState XmppClient::Carbons() const { return d_->carbons_; }

std::shared_ptr<const StreamResumption> XmppClient::Resumption() const {
  if (d_->engine_ == nullptr) return nullptr;
  std::unique_ptr<StreamResumption> resumption = d_->engine_->Resumption();
  if (resumption == nullptr) return nullptr;
  // Unknown features are left unmarked, so that the resuming client runs discovery itself.
  if (d_->features_known_) {
    resumption->server_features_known = true;
    resumption->server_features = d_->server_features_;
  }
  // A request still unanswered counts as not enabled.
  resumption->carbons_enabled = d_->carbons_ == CarbonsState::kEnabled;
  return resumption;
}

std::string XmppClient::StateName(int state) const {
  switch (state) {
    case STATE_PRE_XMPP_LOGIN:
      return "PRE_XMPP_LOGIN";
    case STATE_START_XMPP_LOGIN:
      return "START_XMPP_LOGIN";
    default:
      return Task::StateName(state);
  }
}

// The login passes from ProcessStart to STATE_PRE_XMPP_LOGIN, STATE_START_XMPP_LOGIN and then
// STATE_RESPONSE, where it stays blocked until the engine closes. States other than the two
// declared by this class go to the base.
int XmppClient::Process(int state) {
  switch (state) {
    case STATE_PRE_XMPP_LOGIN:
      return ProcessPreXmppLogin();
    case STATE_START_XMPP_LOGIN:
      return ProcessStartXmppLogin();
    default:
      return Task::Process(state);
  }
}

int XmppClient::ProcessStart() {
  if (d_->socket_ == nullptr) return STATE_DONE;
  // Every login of this system brings a pre-authenticator; one without cannot log in.
  if (d_->pre_auth_ == nullptr) return FailLogin(EngineError::AuthNegotiation, 0);
  // Connected before StartPreAuth, so a result that comes during that call is not lost. The
  // wake-up leads to ProcessPreXmppLogin, which checks IsDone itself.
  d_->pre_auth_->AuthDone().Connect(static_cast<net::SignalReceiver*>(this), [this] { Wake(); });
  d_->pre_auth_->StartPreAuth(d_->engine_->Account(), d_->server_address_.ToString(),
                              *d_->password_, d_->mechanism_, d_->token_);
  // The pre-authenticator keeps its own copy.
  d_->password_ = std::make_unique<EmptyCryptStringImpl>();
  return STATE_PRE_XMPP_LOGIN;
}

int XmppClient::ProcessPreXmppLogin() {
  if (d_->socket_ == nullptr) return STATE_DONE;
  if (d_->pre_auth_ == nullptr) return FailLogin(EngineError::AuthNegotiation, 0);
  // Blocks until AuthDone wakes the task; a wake-up for another reason just ends here again.
  if (!d_->pre_auth_->IsDone()) return STATE_BLOCKED;
  if (d_->pre_auth_->IsAuthorized()) {
    // Disconnected while pre_auth_ is still set; the next line moves it into the engine, which
    // keeps it as the authenticator of the stream.
    d_->pre_auth_->AuthDone().Disconnect(this);
    d_->engine_->SetAuthenticator(std::move(d_->pre_auth_));
    return STATE_START_XMPP_LOGIN;
  }
  // Both values are read before the reset destroys their source. A failure with code 5 becomes
  // AuthNegotiation with subcode 5, while a refusal without an error becomes NotAuthorized with 0.
  bool had_error = d_->pre_auth_->HadError();
  int subcode = had_error ? d_->pre_auth_->ErrorCode() : 0;
  d_->pre_auth_.reset();
  return FailLogin(had_error ? EngineError::AuthNegotiation : EngineError::NotAuthorized, subcode);
}

int XmppClient::FailLogin(EngineError error, int subcode) {
  // Stored before the report, so that a listener calling LastError on Closed finds the cause.
  d_->error_ = error;
  d_->subcode_ = subcode;
  ReportClosed();
  return STATE_ERROR;
}

int XmppClient::ProcessStartXmppLogin() {
  if (d_->socket_ == nullptr) return STATE_DONE;
  // Success only means that connecting has begun; the outcome arrives through the socket's signals
  // while the task waits in STATE_RESPONSE.
  if (d_->socket_->Connect(d_->server_address_)) return STATE_RESPONSE;
  ReportClosed();
  return STATE_ERROR;
}

int XmppClient::ProcessResponse() {
  // While listeners handle Closed the task must not finish, even if one of them makes it run: they
  // may still read the client, for instance its Resumption.
  if (!delivering_signal_ &&
      (d_->engine_ == nullptr || d_->engine_->State() == EngineState::Closed)) {
    return STATE_DONE;
  }
  return STATE_BLOCKED;
}

void XmppClient::ReportClosed() {
  if (d_->closed_reported_) return;
  // Set before the signal, so that a close reported again from within a listener returns at once.
  d_->closed_reported_ = true;
  delivering_signal_ = true;
  StateChanged.Raise(EngineState::Closed);
  delivering_signal_ = false;
}

EngineState XmppClient::State() const {
  return d_->engine_ != nullptr ? d_->engine_->State() : EngineState::Nonexistent;
}

const ::arx::xmpp::Jid& XmppClient::Jid() const {
  return d_->engine_ != nullptr ? d_->engine_->BoundJid() : EmptyJid();
}

// Ids come from the engine's counter, so there is none to give before Connect and the result is
// empty.
std::string XmppClient::NextId() {
  return d_->engine_ != nullptr ? d_->engine_->NewId() : std::string();
}

XmppReturn XmppClient::SendStanza(const XmlElement& stanza) {
  if (d_->engine_ == nullptr) return XmppReturn::BadState;
  XmppReturn result = d_->engine_->Send(stanza);
  // Logged once per client, because a full queue refuses stanza after stanza; the caller still
  // gets QueueFull each time.
  if (result == XmppReturn::QueueFull && !d_->queue_full_logged_) {
    d_->queue_full_logged_ = true;
    runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                 "XMPP stanza refused: %zu stanzas already wait for the login to finish",
                 kMaxQueuedDuringLogin);
  }
  return result;
}

XmppReturn XmppClient::SendErrorReply(const XmlElement& stanza, StanzaErrorCondition condition,
                                      std::string_view text) {
  if (d_->engine_ == nullptr) return XmppReturn::BadState;
  return d_->engine_->SendErrorReply(stanza, condition, text);
}

// Tasks can register only after Connect, which creates the engine that dispatches stanzas to them.
XmppReturn XmppClient::AddTask(XmppTask* task, StanzaHandlerLevel level) {
  if (d_->engine_ == nullptr) return XmppReturn::BadState;
  return d_->engine_->RegisterStanzaHandler(task, level);
}

XmppReturn XmppClient::RemoveTask(XmppTask* task) {
  if (d_->engine_ == nullptr) return XmppReturn::BadState;
  return d_->engine_->UnregisterStanzaHandler(task);
}

}  // namespace arx::xmpp
