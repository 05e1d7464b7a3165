/*
 * Turns login, send and close calls from any thread into messages for the one thread that runs the
 * XMPP engine, and turns engine state changes back into session signals and an answered login
 * promise. Login publishes a new connection under lock_ and starts it; sends pass through
 * PostLocked to OnMessage, which calls the engine, while OnEngineState moves link_state_ and
 * decides whether a lost link ends the session or suspends it. Undelivered stanzas wait in held_
 * for a resume or in returned_ for the owner. Tear-down has a fixed order: stop the thread, settle
 * state and promise, destroy the pump, then the thread.
 */
#include "chat/core/xmpp_session.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "chat/core/chat_plugin_services.h"
#include "chat/core/deployment.h"
#include "net/message.h"
#include "net/openssl_adapter.h"
#include "net/thread_manager.h"
#include "runtime/log.h"
#include "xmpp/client/connection_settings.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/client/xmpp_pump.h"
#include "xmpp/client/xmpp_socket.h"
#include "xmpp/client/xmpp_thread.h"
#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/xmpp_auth.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_parse_handler.h"
#include "xmpp/xml/xml_parser.h"

namespace arx::chat {

using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;
using xmpp::EngineState;
using xmpp::XmppReturn;

namespace {

// Stream error conditions are looked up by qualified name, so "conflict" and "resource-constraint"
// match only as children in this namespace.
constexpr char kNsStreams[] = "urn:ietf:params:xml:ns:xmpp-streams";
// Goes out as raw text through SendText, because a lone end tag cannot be expressed as an
// XmlElement.
constexpr char kEndOfStream[] = "</stream:stream>";

// Nonexistent and Closed both give kIdle, so whichever comes second equals the stored state and
// OnEngineState drops it. The nullopt states leave the link as it was. kClosing has no engine
// counterpart here: Logout and Close set it themselves.
std::optional<LinkState> MapEngineState(EngineState state) {
  switch (state) {
    case EngineState::Nonexistent:
    case EngineState::Closed:
      return LinkState::kIdle;
    case EngineState::Opening:
      return LinkState::kConnecting;
    case EngineState::Open:
      return LinkState::kOpen;
    default:
      return std::nullopt;
  }
}

// Watches the start elements of a chunk for the SASL failure and its first
// child, which names the condition.
class FailureWatcher : public xmpp::XmlParseHandler {
 public:
  // Prefixes are cut off before comparing, so "sasl:failure" counts as "failure". For
  // <chunk><failure><not-authorized/> the depths are 1, 2 and 3; failure_depth_ becomes 2, and the
  // element at 2 + 1 supplies "not-authorized".
  void StartElement(xmpp::XmlParseContext&, const char* name, const char**) override {
    std::string_view local(name);
    if (size_t colon = local.find(':'); colon != std::string_view::npos) {
      local.remove_prefix(colon + 1);
    }
    ++depth_;
    // Zero can stand for "not inside a failure" because depth_ was raised just before and is at
    // least 1 for an open element.
    if (failure_depth_ == 0) {
      if (local == "failure") {
        failure_depth_ = depth_;
        // An engaged but empty string records a failure that has named no condition yet. A later
        // failure in the same chunk starts over from here, so the last one wins.
        condition = std::string();
      }
    } else if (depth_ == failure_depth_ + 1 && condition && condition->empty()) {
      // The emptiness test lets the first child through and keeps its later siblings, such as a
      // descriptive text element, from overwriting it.
      condition = std::string(local);
    }
  }
  void EndElement(xmpp::XmlParseContext&, const char*) override {
    // Compared before the decrement, while depth_ still is the depth of the element being closed.
    if (depth_ == failure_depth_) failure_depth_ = 0;
    --depth_;
  }
  void CharacterData(xmpp::XmlParseContext&, const char*, int) override {}
  void Error(xmpp::XmlParseContext&, int) override {}

  std::optional<std::string> condition;

 private:
  int depth_ = 0;
  int failure_depth_ = 0;
};

}  // namespace

// Members are destroyed in reverse order of declaration, so with the thread declared first the
// pump goes before it even when a Connection is simply dropped. Keep this order.
struct XmppSession::Connection {
  std::unique_ptr<xmpp::XmppThread> thread;
  std::unique_ptr<xmpp::XmppPump> pump;
};

// Signalled by the connection's thread once the stream end was handled.
struct XmppSession::Completion {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;

  void Signal() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
    }
    signalled.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex);
    // The predicate covers a Signal that came before the wait as well as spurious wake-ups. The
    // result is false only if done is still unset when the timeout ends.
    return signalled.wait_for(guard, timeout, [this] { return done; });
  }
};

// One payload type serves all message kinds, and each kind fills just the fields it needs.
// OnMessage casts to it without a check, so data posted to this session must be of this type.
class XmppSession::PostedData : public net::MessageData {
 public:
  std::unique_ptr<xmpp::XmlElement> stanza;
  xmpp::XmppIqHandler* handler = nullptr;
  // Written later on the connection's thread, so the caller's variable has to live until the
  // request has been taken up.
  xmpp::XmppIqCookie* cookie_out = nullptr;
  xmpp::XmppIqCookie cookie = nullptr;
  std::string text;
  // Shared between Close and the message: if Close times out and returns, a message still in the
  // queue can signal a live object.
  std::shared_ptr<Completion> completion;
  std::chrono::milliseconds deadline{0};
};

namespace {

// Appends the printed stanzas of a closed session to `into`, oldest first.
void AppendUnacked(const xmpp::StreamResumption& resumption,
                   std::vector<std::unique_ptr<xmpp::XmlElement>>* into) {
  for (auto& stanza : resumption.UnackedStanzas()) into->push_back(std::move(stanza));
}

// The clear is needed because moving the pointers out leaves null entries behind in the source.
void AppendAll(std::vector<std::unique_ptr<xmpp::XmlElement>>* from,
               std::vector<std::unique_ptr<xmpp::XmlElement>>* into) {
  for (auto& stanza : *from) into->push_back(std::move(stanza));
  from->clear();
}

}  // namespace

XmppSession::XmppSession(ChatPluginServices& services,
                         std::shared_ptr<const Orvo::Client::Api::DebugResource> debug)
    : services_(services), debug_(std::move(debug)) {}

// Close can raise SessionClosed, so receivers still connected are called during destruction.
XmppSession::~XmppSession() {
  Close();
  // A login promise must never be left to break.
  if (login_promise_) login_promise_->set_value(Result::NotConnected());
}

// Needs lock_ held. True guarantees that the pump, its client and the engine exist, which is why
// callers dereference them unchecked; the thread is not covered, so senders test it separately.
// Connecting and closing links count as connected too.
bool XmppSession::IsConnectedLocked() const {
  if (link_state_.load() == LinkState::kIdle || !connection_ || !connection_->pump) return false;
  xmpp::XmppClient* client = connection_->pump->Client();
  return client != nullptr && client->Engine() != nullptr;
}

bool XmppSession::IsConnected() {
  std::lock_guard<std::mutex> guard(lock_);
  return IsConnectedLocked();
}

std::string XmppSession::NextId() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::to_string(next_stanza_id_++);
}

// Ok means queued, not sent: the engine's own result comes later and is seen in OnMessage. The
// caller holds lock_ and has checked the thread; the lock also keeps ShutDownConnection from
// taking connection_ away during the post.
XmppReturn XmppSession::PostLocked(uint32_t kind, std::unique_ptr<net::MessageData> data) {
  connection_->thread->Post(this, kind, std::move(data));
  return XmppReturn::Ok;
}

bool XmppSession::SendKeepAlive(std::chrono::milliseconds answer_deadline) {
  std::lock_guard<std::mutex> guard(lock_);
  if (link_state_.load() == LinkState::kOpen && IsConnectedLocked() && connection_->thread) {
    auto data = std::make_unique<PostedData>();
    data->text = " ";
    data->deadline = answer_deadline;
    // A deadline of 0 sends the blank as plain text. A positive one posts a probe, which uses the
    // deadline and ignores the text.
    PostLocked(answer_deadline.count() > 0 ? kProbeLiveness : kSendText, std::move(data));
    return true;
  }
  runtime::Log(kLogWarn, kLogDbg, "chat not connected & ready; can not send keep-alive!");
  return false;
}

// Stricter than Send: nothing is held for a suspended session, and a link that is still connecting
// is refused.
bool XmppSession::SendNonza(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (link_state_.load() != LinkState::kOpen || !IsConnectedLocked() || !connection_->thread)
    return false;
  auto data = std::make_unique<PostedData>();
  data->text = text;
  return PostLocked(kSendText, std::move(data)) == XmppReturn::Ok;
}

// An IQ is not held over a suspension: while the link is idle the caller gets BadState at once and
// the handler is never registered.
XmppReturn XmppSession::SendIq(const xmpp::XmlElement& stanza, xmpp::XmppIqHandler* handler,
                               xmpp::XmppIqCookie* cookie) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!IsConnectedLocked() || !connection_->thread) return XmppReturn::BadState;
  auto data = std::make_unique<PostedData>();
  // A copy, because the caller's element may be gone by the time the connection's thread takes the
  // message up.
  data->stanza = std::make_unique<xmpp::XmlElement>(stanza);
  data->handler = handler;
  data->cookie_out = cookie;
  return PostLocked(kSendIq, std::move(data));
}

XmppReturn XmppSession::Send(const xmpp::XmlElement& stanza) {
  std::lock_guard<std::mutex> guard(lock_);
  // Tested before the connection on purpose. During a resume attempt a connection exists, but a
  // new stanza must still queue behind the older held ones to keep their order. With 256 already
  // held, the next one is refused with QueueFull and not stored.
  if (suspended_.load()) {
    // Held until the session resumes, or given back when it cannot.
    if (held_.size() >= kMaxHeld) return XmppReturn::QueueFull;
    held_.push_back(std::make_unique<xmpp::XmlElement>(stanza));
    return XmppReturn::Ok;
  }
  if (!IsConnectedLocked() || !connection_->thread) return XmppReturn::BadState;
  auto data = std::make_unique<PostedData>();
  data->stanza = std::make_unique<xmpp::XmlElement>(stanza);
  return PostLocked(kSendStanza, std::move(data));
}

// The engine belongs to the connection's thread, so the cancellation is
// carried out there like every other engine call.
XmppReturn XmppSession::CancelIq(xmpp::XmppIqCookie cookie) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!IsConnectedLocked() || !connection_->thread) return XmppReturn::BadState;
  auto data = std::make_unique<PostedData>();
  data->cookie = cookie;
  return PostLocked(kCancelIq, std::move(data));
}

// Does its work once per connection: after the first call the state is kClosing and further calls
// return false. WaitForIdle relies on this when it calls in a loop.
bool XmppSession::Logout() {
  std::lock_guard<std::mutex> guard(lock_);
  LinkState state = link_state_.load();
  if (state == LinkState::kIdle || state == LinkState::kClosing || !IsConnectedLocked() ||
      !connection_->thread) {
    return false;
  }
  // Set before the stream end is posted, so that OnEngineState takes the coming close as asked for
  // and does not suspend the session.
  link_state_ = LinkState::kClosing;
  auto data = std::make_unique<PostedData>();
  data->text = kEndOfStream;
  PostLocked(kSendText, std::move(data));
  return true;
}

std::future<XmppSession::Result> XmppSession::Login(const std::string& host, uint16_t port,
                                                    bool allow_self_signed,
                                                    const LoginCredentials& credentials) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    LinkState state = link_state_.load();
    if (login_busy_ || state == LinkState::kConnecting) {
      return ReadyResult(Result{false, static_cast<uint32_t>(state), "error", "login failure",
                                "already connecting from previous login attempt"});
    }
    if (state == LinkState::kOpen) {
      runtime::Log(kLogWarn, kLogDbg, "already connected to chat!");
      return ReadyResult(Result{true, 2, "warning", "redundant login", "already connected"});
    }
    // Covers the stretch in which lock_ is released and link_state_ is still idle or closing.
    // Without it a second Login could pass the check above and build a connection of its own.
    login_busy_ = true;
    replaced_ = false;
  }
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();

  // What is left of the previous connection ends first, without the lock:
  // only the connection's thread, which needs it, can finish the old stream.
  if (!WaitForIdle(kTeardownMs)) {
    runtime::Log(kLogError, kLogDbg, "previous chat connection did not close in time");
  }
  // Runs even when the wait timed out, and then closes the old link by force. This login's promise
  // is not stored yet, so an answer given here can only go to an earlier login. A suspended
  // session keeps its resumption data for the settings below.
  StopConnection();

  xmpp::ConnectionSettings settings;
  // Either the user name and password are filled or the mechanism and token, and allowPlain is on
  // only for the password case.
  if (credentials.kind == LoginCredentials::Kind::kPlain) {
    settings.user = credentials.username;
    settings.password = std::make_unique<xmpp::SecretCryptStringImpl>(
        std::string_view(credentials.password.data(), credentials.password.size()));
    settings.allowPlain = true;
  } else {
    settings.mechanism = "X-Orvo-OSA";
    settings.token.assign(credentials.token.data(), credentials.token.size());
    settings.allowPlain = false;
  }
  settings.resource = kResource;
  settings.domain = deployment::kChatServiceBaseDomain;
  settings.tlsMode = xmpp::TlsMode::Optional;
  settings.allowSelfSigned = allow_self_signed;
  settings.serverAddress = net::SocketAddress(host, port);
  {
    std::lock_guard<std::mutex> guard(lock_);
    settings.streamManagement = stream_management_;
    // Null unless a session is suspended. When it is set this login is a resume attempt, whose
    // outcome OnEngineState reads once the engine opens.
    settings.resumption = resumption_;
  }

  auto connection = std::make_unique<Connection>();
  connection->thread = std::make_unique<xmpp::XmppThread>();
  connection->thread->SetName("arx-chat-xmpp", nullptr);
  // The client's first wake-up goes to the calling thread's current thread:
  // make that the connection's thread while the client starts.
  net::Thread* previous = net::ThreadManager::CurrentThread();
  net::ThreadManager::SetCurrent(connection->thread.get());
  connection->thread->Start();
  connection->pump = std::make_unique<xmpp::XmppPump>();
  xmpp::XmppClient* client = connection->pump->Client();
  // Connected before StartLogin, so that no early report is missed.
  client->StateChanged.Connect(this, &XmppSession::OnEngineState);
  client->RawInput.Connect(this, &XmppSession::OnRawInput);
  client->RawOutput.Connect(this, &XmppSession::OnRawOutput);
  // Taken now because the next block moves the connection into connection_.
  xmpp::XmppPump* pump = connection->pump.get();
  {
    // The state and the promise are in place before the client can report.
    std::lock_guard<std::mutex> guard(lock_);
    connection_ = std::move(connection);
    link_state_ = LinkState::kConnecting;
    failure_reason_.clear();
    login_promise_ = std::move(promise);
  }
  // Called without lock_: a state report raised from inside would lock it in OnEngineState, and
  // std::mutex is not recursive.
  pump->StartLogin(settings, std::make_unique<xmpp::XmppSocket>(true),
                   std::make_unique<xmpp::XmppAuth>());
  net::ThreadManager::SetCurrent(previous);
  {
    std::lock_guard<std::mutex> guard(lock_);
    login_busy_ = false;
  }
  return future;
}

// A link found open or idle is left alone. Giving up a resume attempt keeps the session suspended,
// so the next Login can try the resume again.
void XmppSession::AbandonLogin() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (link_state_.load() != LinkState::kConnecting) return;
  }
  StopConnection();
}

void XmppSession::StopConnection() {
  // The connection's thread stops first, so that nothing reports while the
  // session is closed here.
  xmpp::XmppThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_) thread = connection_->thread.get();
  }
  // Must run without lock_. A handler still busy on that thread may need the lock to finish, and
  // waiting for it with the lock held would block both.
  if (thread != nullptr) thread->Stop();
  std::optional<std::promise<Result>> promise;
  Result answer;
  std::string reason;
  bool closed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An idle link means OnEngineState has already reported the close; then nothing is raised
    // again and only the objects are destroyed.
    if (link_state_.load() != LinkState::kIdle) {
      // Must come before the state turns idle: the engine's error is readable only while
      // IsConnectedLocked holds.
      reason = CloseReasonLocked(&promise, &answer);
      link_state_ = LinkState::kIdle;
      // A resume attempt given up leaves the session suspended: only its
      // login is answered.
      closed = !suspended_.load();
    }
  }
  if (closed) {
    RaiseClosed(reason, std::move(promise), answer);
  } else if (promise) {
    promise->set_value(answer);
  }
  ShutDownConnection();
}

xmpp::XmppClient* XmppSession::Client() {
  std::lock_guard<std::mutex> guard(lock_);
  return IsConnectedLocked() ? connection_->pump->Client() : nullptr;
}

xmpp::XmppEngine* XmppSession::Engine() {
  std::lock_guard<std::mutex> guard(lock_);
  return IsConnectedLocked() ? connection_->pump->Client()->Engine() : nullptr;
}

// Idle is set by the engine's close report on the connection's thread, which needs lock_, so the
// caller must not hold it. The deadline is tested before Logout: with a timeout of 0 a busy link
// gives false and nothing is sent.
bool XmppSession::WaitForIdle(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (link_state_.load() != LinkState::kIdle) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Logout();
    services_.Yield();
  }
  return true;
}

void XmppSession::ShutDownConnection() {
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Once connection_ is null, senders on other threads fail their check under lock_ instead of
    // reaching objects that are being destroyed.
    connection = std::move(connection_);
  }
  if (!connection) return;
  if (connection->thread) {
    if (connection->pump) connection->thread->Post(connection->pump.get());
    connection->thread->Stop();
  }
  // The pump (client, engine, socket) goes before the thread whose socket
  // server its socket is registered with.
  connection->pump.reset();
  connection->thread.reset();
}

void XmppSession::Close() {
  // First, because StopConnection leaves a suspended session suspended. Here its undelivered
  // stanzas move to returned_ and its end is reported.
  DropResumption();
  std::shared_ptr<Completion> completion;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_ && connection_->thread) {
      completion = std::make_shared<Completion>();
      auto data = std::make_unique<PostedData>();
      data->completion = completion;
      // Posted whatever the link state is. On an idle link OnMessage finds no engine and signals
      // right away, so Close does not sit out the full timeout.
      PostLocked(kEndStream, std::move(data));
      LinkState state = link_state_.load();
      if (state != LinkState::kIdle && state != LinkState::kClosing) {
        // Marks the close as asked for, so it is not turned into a suspension. The Logout calls
        // inside WaitForIdle then find kClosing and send no further stream end.
        link_state_ = LinkState::kClosing;
      }
    }
  }
  if (completion && !completion->WaitFor(std::chrono::milliseconds(kTeardownMs))) {
    runtime::Log(kLogError, kLogDbg,
                 "Killing chat session failed!  Xmpp thread likely did not end the stream!");
  } else if (completion) {
    // The server's own end of the stream says it took ours (RFC 6120 4.4). A connection torn
    // down before it may lose our end on the way, and a server with stream management then
    // keeps the session for a resume: friends see the player online for its whole window, and
    // what they send meanwhile goes to a session nobody reads.
    (void)WaitForIdle(kStreamEndAnswerMs);
  }
  StopConnection();
}

// LoginThrottled is derived here, not passed on: an engine error with that value counts as no
// error, while a stream error that contains resource-constraint is reported as LoginThrottled. On
// false the outputs stay untouched, so callers set their defaults first.
bool XmppSession::GetErrorLocked(std::string* text, uint32_t* code) const {
  if (!IsConnectedLocked()) return false;
  xmpp::XmppClient* client = connection_->pump->Client();
  int subcode = 0;
  auto error = static_cast<uint32_t>(client->LastError(&subcode));
  uint32_t value = error == static_cast<uint32_t>(xmpp::EngineError::LoginThrottled) ? 0 : error;
  if (error == static_cast<uint32_t>(xmpp::EngineError::StreamError)) {
    if (const xmpp::XmlElement* stream_error = client->StreamErrorElement()) {
      if (stream_error->FindChild(xmpp::QualifiedName(kNsStreams, "resource-constraint"))) {
        value = static_cast<uint32_t>(xmpp::EngineError::LoginThrottled);
      }
    }
  }
  if (value == 0) return false;
  if (code != nullptr) *code = value;
  if (text != nullptr) *text = xmpp::EngineErrorText(static_cast<xmpp::EngineError>(value));
  return true;
}

bool XmppSession::GetError(std::string* text, uint32_t* code) {
  std::lock_guard<std::mutex> guard(lock_);
  return GetErrorLocked(text, code);
}

bool XmppSession::CanResume() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!suspended_.load() || !resumption_) return false;
  std::chrono::seconds window = resumption_->max_seconds > 0
                                    ? std::chrono::seconds(resumption_->max_seconds)
                                    : kDefaultResumeWindow;
  // Counted from the first loss of the link; failed resume attempts do not restart it. With
  // max_seconds 300 the answer is true at 299 seconds and false at 300; with 0 the limit is 60.
  return std::chrono::steady_clock::now() - suspended_at_ < window;
}

bool XmppSession::DropResumption() {
  std::string reason;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!suspended_.load()) return false;
    // Unacknowledged stanzas were sent before the held ones, so they are appended first to keep
    // returned_ oldest first.
    if (resumption_) AppendUnacked(*resumption_, &returned_);
    AppendAll(&held_, &returned_);
    resumption_.reset();
    suspended_ = false;
    reason = std::move(suspended_reason_);
  }
  // Raised after the state is cleared and the lock released: receivers see the session as no
  // longer suspended and may call back into it.
  SessionClosed(reason);
  return true;
}

std::vector<std::unique_ptr<xmpp::XmlElement>> XmppSession::TakeReturnedStanzas() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::move(returned_);
}

void XmppSession::SetStreamManagement(const xmpp::StreamManagementSettings& settings) {
  std::lock_guard<std::mutex> guard(lock_);
  stream_management_ = settings;
}

void XmppSession::InitTls() {
  services_.QueueJob("init-netkit-ssl", 0, [] { net::OpenSSLAdapter::InitializeSSL(); });
}

// Needs lock_ and a link that is not idle yet. The engine's error text replaces the general reason
// when there is one. The promise is handed out instead of answered here, so that the caller can
// settle it after unlocking.
std::string XmppSession::CloseReasonLocked(std::optional<std::promise<Result>>* promise,
                                           Result* answer) {
  if (!failure_reason_.empty()) {
    runtime::Log(kLogError, kLogDbg, "Chat service denied authentication with failure reason: '%s'",
                 failure_reason_.c_str());
  }
  std::string reason = "Xmpp Client state changed to closed!";
  std::string text;
  uint32_t code = 0;
  if (GetErrorLocked(&text, &code)) {
    reason = text;
    runtime::Log(kLogWarn, kLogDbg, "closed chat session with enum '%s'", text.c_str());
  }
  // A waiting login hears the server's own condition, such as "not-authorized", only when the
  // engine's error is NotAuthorized and a condition was seen; otherwise it gets the same reason as
  // SessionClosed.
  if (login_promise_) {
    *promise = std::move(login_promise_);
    // A moved-from optional still counts as engaged. Without the reset a later close would try to
    // answer through an empty promise.
    login_promise_.reset();
    *answer = Result{
        false, code, "", "",
        code == static_cast<uint32_t>(xmpp::EngineError::NotAuthorized) && !failure_reason_.empty()
            ? failure_reason_
            : reason};
  }
  // Cleared so that the next close does not inherit this login's condition.
  failure_reason_.clear();
  return reason;
}

// The signal comes before the promise, so a caller woken by the future finds the receivers already
// told.
void XmppSession::RaiseClosed(const std::string& reason,
                              std::optional<std::promise<Result>> promise, const Result& answer) {
  SessionClosed(reason);
  if (promise) promise->set_value(answer);
}

// Works in two passes. Under lock_ it moves the state and collects in locals what has to be told;
// after unlocking it raises signals and answers the login, since receivers may call methods that
// take lock_.
void XmppSession::OnEngineState(EngineState state) {
  std::optional<LinkState> mapped = MapEngineState(state);
  if (!mapped) return;
  std::optional<std::promise<Result>> promise;
  Result answer;
  std::string reason, address, name;
  xmpp::XmppClient* abort_client = nullptr;
  bool opened = false;
  // A suspended session: resumed, refused (the old session ends before the
  // fresh one opens), or its link lost (reported once).
  bool resumed = false;
  bool suspend = false;
  bool ended_old = false;
  std::string old_reason;
  std::vector<std::unique_ptr<xmpp::XmlElement>> resend;
  xmpp::XmppEngine* engine = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Drops repeats, including a close that arrives after the state was already set to idle.
    if (*mapped == link_state_.load()) return;
    switch (state) {
      case EngineState::Nonexistent:
        link_state_ = LinkState::kIdle;
        break;
      case EngineState::Opening:
        link_state_ = LinkState::kConnecting;
        break;
      case EngineState::Open: {
        link_state_ = LinkState::kOpen;
        failure_reason_.clear();
        if (!login_promise_) {
          runtime::Log(kLogWarn, kLogDbg, "failing to open session, login not promised");
          return;
        }
        if (!IsConnectedLocked()) return;
        xmpp::XmppClient* client = connection_->pump->Client();
        engine = client->Engine();
        // Opening with a suspended session has two outcomes: resumed, where the held stanzas are
        // sent again, or not resumed, where they go to returned_ behind those the engine gives
        // back. The suspension is over in both.
        if (suspended_.load()) {
          if (engine->GetResumeOutcome() == xmpp::ResumeOutcome::kResumed) {
            resumed = true;
            resend = std::move(held_);
            held_.clear();
          } else {
            for (auto& stanza : engine->TakeReturnedStanzas())
              returned_.push_back(std::move(stanza));
            AppendAll(&held_, &returned_);
            old_reason = std::move(suspended_reason_);
            ended_old = true;
          }
          resumption_.reset();
          suspended_ = false;
        }
        name = client->Engine()->SessionValue("summoner_name");
        address = client->Jid().ToString();
        promise = std::move(login_promise_);
        login_promise_.reset();
        answer = Result::Success();
        std::string text;
        if (GetErrorLocked(&text, nullptr)) {
          runtime::Log(kLogWarn, kLogDbg, "failed to open session with '%s'", text.c_str());
          answer = Result{};
        }
        // A resumed session announces itself with SessionResumed, so SessionConnected is kept for
        // fresh ones.
        opened = !resumed;
        break;
      }
      default: {  // Closed
        // Only a link that dropped unasked is resumed; one this side ended is over.
        bool unasked = link_state_.load() != LinkState::kClosing;
        std::shared_ptr<const xmpp::StreamResumption> left;
        bool service_gone = false;
        bool replaced = false;
        if (IsConnectedLocked()) {
          xmpp::XmppClient* client = connection_->pump->Client();
          left = client->Resumption();
          // Another login of the account took the session over: the server holds nothing to
          // resume, and a new login would take it back from the other one in turn.
          const xmpp::XmlElement* stream_error = client->StreamErrorElement();
          // The link must have been open: a conflict reported while still connecting does not
          // count as a replacement.
          replaced = link_state_.load() == LinkState::kOpen && stream_error != nullptr &&
                     stream_error->FindChild(xmpp::QualifiedName(kNsStreams, "conflict"));
          replaced_ = replaced;
          // A resume attempt the service's host refused: nothing listens there, so the
          // service went down, and with it the sessions it kept.
          int subcode = 0;
          xmpp::EngineError error = client->LastError(&subcode);
          // Applies to resume attempts only. A refused first login has no suspended session to
          // lose and takes the ordinary path.
          service_gone =
              suspended_.load() && link_state_.load() == LinkState::kConnecting &&
              (error == xmpp::EngineError::SocketError || error == xmpp::EngineError::SslFailure) &&
              subcode == ECONNREFUSED;
        }
        // Has to precede the switch to idle, after which the engine's error can no longer be read.
        reason = CloseReasonLocked(&promise, &answer);
        if (replaced) {
          runtime::Log(kLogError, kLogDbg,
                       "chat session replaced by another login of this account");
        }
        if (unasked && left && left->resumable() && !service_gone && !replaced) {
          // True only for the first loss. When a resume attempt fails, suspended_at_ and the
          // reason stay: with a window of 60 seconds and a failed attempt at second 50, 10 seconds
          // remain, and SessionSuspended is not raised again.
          suspend = !suspended_.load();
          if (suspend) {
            suspended_at_ = std::chrono::steady_clock::now();
            suspended_reason_ = reason;
          }
          resumption_ = std::move(left);
          suspended_ = true;
        } else {
          // What the server may not have seen goes again on the next session,
          // where the receiving side files a copy it holds once.
          if (unasked && left) AppendUnacked(*left, &returned_);
          if (suspended_.load()) {
            AppendAll(&held_, &returned_);
            resumption_.reset();
            suspended_ = false;
            // The old session is reported with the reason its link was first lost, not with that
            // of the failed attempt.
            old_reason = std::move(suspended_reason_);
            ended_old = true;
          }
        }
        // Fetched before the state turns idle, since IsConnectedLocked is false from then on.
        if (IsConnectedLocked()) abort_client = connection_->pump->Client();
        link_state_ = LinkState::kIdle;
        break;
      }
    }
  }
  switch (state) {
    case EngineState::Nonexistent:
      runtime::Log(kLogError, kLogDbg,
                   "an error has occurred and the underlying engine could not be created");
      EngineFailed();
      break;
    case EngineState::Opening:
      SessionConnecting();
      break;
    case EngineState::Open:
      if (resumed) {
        // Handlers for the new connection come first, then what was held.
        SessionResumed();
        // Sent straight to the engine, as this already runs on its thread. Stanzas that others
        // send now are posted to this same thread and wait until this handler returns, so the held
        // ones keep their place in front.
        for (const auto& stanza : resend) {
          if (engine->Send(*stanza) != XmppReturn::Ok) {
            runtime::Log(kLogWarn, kLogDbg, "Failed to send a held stanza after the resume");
          }
        }
      } else if (ended_old) {
        SessionClosed(old_reason);
      }
      if (opened) SessionConnected(address, name);
      if (promise) promise->set_value(answer);
      break;
    default:
      if (suspend) {
        SessionSuspended(reason);
        if (promise) promise->set_value(answer);
      } else if (suspended_.load() || ended_old) {
        // A resume attempt that failed: the session stays suspended, or ends
        // here when it can no longer be resumed.
        if (ended_old) SessionClosed(old_reason);
        if (promise) promise->set_value(answer);
      } else {
        RaiseClosed(reason, std::move(promise), answer);
      }
      // Last, after receivers and the login have been told. The state is already idle, so a Closed
      // report caused by Abort is dropped by the comparison at the top.
      if (abort_client != nullptr) abort_client->Abort();
      break;
  }
}

void XmppSession::OnRawInput(const char* bytes, size_t length) {
  // Only input that arrives while connecting is searched, as the condition serves just the answer
  // to a login. A chunk without a failure leaves an earlier condition in place.
  if (link_state_.load() == LinkState::kConnecting) {
    if (auto condition = FailureCondition(std::string_view(bytes, length))) {
      std::lock_guard<std::mutex> guard(lock_);
      failure_reason_ = std::move(*condition);
    }
  }
  InboundText(bytes, length);
}

void XmppSession::OnRawOutput(const char* bytes, size_t length) {
  // Receivers of OutboundText get the masked copy. Masking replaces characters one for one, so the
  // length is that of the bytes sent.
  std::string masked = MaskCredentials(std::string_view(bytes, length));
  OutboundText(masked.data(), masked.size());
}

std::optional<std::string> XmppSession::FailureCondition(std::string_view chunk) {
  // A chunk may hold several top-level elements and end tags of the stream:
  // one wrapping root lets the parser see them all up to the first fault.
  FailureWatcher watcher;
  xmpp::XmlParser parser(watcher);
  static constexpr char kOpen[] = "<chunk>";
  // sizeof counts the terminating null, so 8 - 1 passes the 7 characters of the tag. The extra
  // root moves the chunk's elements one level down, which does not matter to the watcher because
  // it compares relative depths.
  parser.Parse(kOpen, sizeof(kOpen) - 1, false);
  parser.Parse(chunk.data(), chunk.size(), false);
  return watcher.condition;
}

// In <auth>ab</auth> the tag starts at 0 and its '>' is at 5; the end tag is found at 8, so
// positions 6 and 7 become asterisks: <auth>**</auth>. The search goes on from 8 and handles
// further elements the same way.
std::string XmppSession::MaskCredentials(std::string_view text) {
  std::string masked(text);
  size_t position = 0;
  while ((position = masked.find("<auth", position)) != std::string::npos) {
    size_t after_name = position + 5;
    // The character after the name must end it, or this is a longer name such as <authorize>,
    // which is skipped unmasked.
    if (after_name < masked.size() && masked[after_name] != '>' && masked[after_name] != '/' &&
        masked[after_name] != ' ' && masked[after_name] != '\t' && masked[after_name] != '\r' &&
        masked[after_name] != '\n') {
      position = after_name;
      continue;
    }
    size_t start_end = masked.find('>', after_name);
    if (start_end == std::string::npos) break;
    if (masked[start_end - 1] == '/') {  // an empty auth element carries nothing
      position = start_end + 1;
      continue;
    }
    size_t close = masked.find("</auth>", start_end + 1);
    // Without an end tag the masking runs to the end of the text.
    size_t end = close == std::string::npos ? masked.size() : close;
    // Markup nested in the element stays readable: a<b>c</b> becomes *<b>*</b>.
    bool in_tag = false;
    for (size_t i = start_end + 1; i < end; ++i) {
      if (masked[i] == '<') {
        in_tag = true;
      } else if (masked[i] == '>') {
        in_tag = false;
      } else if (!in_tag) {
        masked[i] = '*';
      }
    }
    position = end;
  }
  return masked;
}

void XmppSession::OnMessage(net::Message* message) {
  // Taking ownership first frees the payload on every way out of this method.
  std::unique_ptr<net::MessageData> owned = std::move(message->data);
  auto* data = static_cast<PostedData*>(owned.get());
  xmpp::XmppEngine* engine = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The pointer stays usable after unlocking, because the engine is destroyed only once this
    // thread has been stopped.
    if (IsConnectedLocked()) engine = connection_->pump->Client()->Engine();
  }
  // Engine calls run without the lock: they may report a state change, which
  // takes it.
  XmppReturn code = XmppReturn::Ok;
  if (engine == nullptr) {
    // The link can close between posting and now. For kEndStream that is success, and it must
    // still be signalled or Close would wait out its 5000 ms.
    code = message->id == kEndStream ? XmppReturn::Ok : XmppReturn::BadState;
    if (message->id == kEndStream && data && data->completion) data->completion->Signal();
  } else if (data == nullptr) {
    code = XmppReturn::NotYetImplemented;
  } else {
    switch (message->id) {
      case kSendIq: {
        xmpp::XmppIqCookie cookie = nullptr;
        code = engine->SendIqRequest(*data->stanza, data->handler, &cookie);
        // The local starts as null, so the caller's variable reads null if the engine hands out no
        // cookie.
        if (data->cookie_out != nullptr) *data->cookie_out = cookie;
        break;
      }
      case kSendStanza:
        code = engine->Send(*data->stanza);
        break;
      case kSendText:
        code = engine->SendText(data->text);
        break;
      case kCancelIq: {
        xmpp::XmppIqHandler* handler = nullptr;
        code = engine->CancelIqRequest(data->cookie, &handler);
        break;
      }
      case kProbeLiveness: {
        // The probe belongs to the client, not the engine. Client() takes lock_ itself, which is
        // free here.
        xmpp::XmppClient* client = Client();
        if (client != nullptr)
          client->ProbeLiveness(data->deadline, std::chrono::steady_clock::now());
        break;
      }
      case kEndStream:
        code = engine->SendText(kEndOfStream);
        // Signalled whatever SendText returned: Close waits for the attempt, and the result is
        // only logged below.
        if (data->completion) data->completion->Signal();
        break;
      default:
        code = XmppReturn::NotYetImplemented;
        break;
    }
  }
  if (message->id == kSendStanza && code == XmppReturn::BadState && data != nullptr &&
      data->stanza != nullptr) {
    // Posted while the link was open, taken up here after it closed: the caller was told it
    // went, so it waits for the resume, or for the next session, like the unacknowledged ones.
    std::lock_guard<std::mutex> guard(lock_);
    (suspended_.load() ? held_ : returned_).push_back(std::move(data->stanza));
    return;
  }
  if (code != XmppReturn::Ok) {
    std::string error;
    // GetError takes lock_, so it must not be held here. With no engine error the text stays
    // empty.
    GetError(&error, nullptr);
    runtime::Log(kLogWarn, kLogDbg, "Failed to send XMPP message of type %u, result: %s, error: %s",
                 message->id, xmpp::XmppReturnText(code), error.c_str());
  }
}

}  // namespace arx::chat
