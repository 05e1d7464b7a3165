// The one way the chat back end uses the XMPP client layer. Each login builds
// a fresh connection (thread, pump, client, socket, authenticator); the rest
// of the plugin sends through thread-safe operations that post to the
// connection's thread, and learns of the link through signals raised there.
//
// A session the server keeps for a resume (stream management) outlives its
// link: when the link drops unasked, the session is suspended
// (SessionSuspended instead of SessionClosed) and the next Login resumes it.
// Stanzas sent meanwhile are held. A resumed session reports SessionResumed;
// a refused resume reports SessionClosed for the old session, then
// SessionConnected for the fresh one, and what the old one may not have
// delivered (with what was held) waits in TakeReturnedStanzas. A stanza sent
// while the link was open that reaches the connection's thread after it
// closed joins the held ones, or those given back.
//
// Threads: every operation may be called on any thread; the signals are
// raised on the connection's thread (DropResumption raises SessionClosed on
// its caller's), never while the session's lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/connector_link.h"
#include "chat/core/login_credentials.h"
#include "chat/core/stanza_sender.h"
#include "chat/core/xmpp_result.h"
#include "net/message_handler.h"
#include "net/signal.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/engine/xmpp_return.h"

namespace arx::xmpp {
class XmlElement;
class XmppClient;
class XmppEngine;
class XmppPump;
class XmppThread;
}  // namespace arx::xmpp

namespace arx::chat {

class ChatPluginServices;

class XmppSession : public net::MessageHandler,
                    public net::SignalReceiver,
                    public StanzaSender,
                    public ConnectorLink {
 public:
  using Result = Orvo::Client::XmppResult;
  using Multi = net::LocalMultiThreaded;

  // Posted message kinds, carried out on the connection's thread.
  enum MessageKind : uint32_t {
    kSendIq = 1,
    kSendStanza = 2,
    kSendText = 3,
    kCancelIq = 4,
    kEndStream = 5,
    kProbeLiveness = 6,
  };

  // The wait for the old connection to end before a new login, and for the
  // stream to end at Close.
  static constexpr int kTeardownMs = 5000;
  // At Close, how long the server's end of the stream is waited for after ours went out.
  static constexpr int kStreamEndAnswerMs = 2000;
  // The resource every login of the plugin binds.
  static constexpr char kResource[] = "QS";
  // Stanzas held while the session is suspended, at most.
  static constexpr size_t kMaxHeld = 256;
  // How long a suspended session is tried for when the server named no window.
  static constexpr std::chrono::seconds kDefaultResumeWindow{60};

  XmppSession(ChatPluginServices& services,
              std::shared_ptr<const Orvo::Client::Api::DebugResource> debug);
  // Closes what is left of the connection.
  ~XmppSession() override;
  XmppSession(const XmppSession&) = delete;
  XmppSession& operator=(const XmppSession&) = delete;

  // The link is not idle and the client has an engine.
  bool IsConnected();
  LinkState link_state() const override { return link_state_.load(); }
  // "0", "1", ... across logins.
  std::string NextId() override;
  // Open, or suspended: stanzas sent while suspended go out once resumed.
  bool IsOpen() override { return link_state_.load() == LinkState::kOpen || suspended_.load(); }
  // A single blank on the open stream; false (and a log line) when not open.
  // With an answer deadline the tick asks the server for an answer instead
  // (XmppClient::ProbeLiveness) and the link closes when none comes in time.
  bool SendKeepAlive(
      std::chrono::milliseconds answer_deadline = std::chrono::milliseconds(0)) override;
  // An element that is not a stanza (no stanza count, no answer), such as a client state;
  // false when the stream is not open.
  bool SendNonza(const std::string& text);
  // The handler must outlive the request; the cookie, when given, is written
  // on the connection's thread once the request is sent.
  xmpp::XmppReturn SendIq(const xmpp::XmlElement& stanza, xmpp::XmppIqHandler* handler,
                          xmpp::XmppIqCookie* cookie) override;
  xmpp::XmppReturn Send(const xmpp::XmlElement& stanza) override;
  xmpp::XmppReturn CancelIq(xmpp::XmppIqCookie cookie);
  // Ends the stream; the close is reported through SessionClosed.
  bool Logout() override;
  // Starts a login; the result is promised for when the session opens or
  // closes. A login while one runs or while connected is answered at once.
  [[nodiscard]] std::future<Result> Login(const std::string& host, uint16_t port,
                                          bool allow_self_signed,
                                          const LoginCredentials& credentials) override;
  // Gives up a login that took too long: its connection is torn down and its
  // promise answered, so the next Login may start.
  void AbandonLogin() override;
  // Only valid on the connection's thread while connected; null otherwise.
  xmpp::XmppClient* Client();
  xmpp::XmppEngine* Engine();
  // Ends the stream, stops the connection's thread and closes the session.
  void Close();

  // A suspended session waits for a resume: the link dropped unasked and the
  // server keeps the session.
  bool IsSuspended() const override { return suspended_.load(); }
  // The last session ended because another login of the account took its place (the
  // server's stream error "conflict"): it is over, not suspended, and a new login would
  // only push the other one out. Cleared by the next Login.
  bool WasReplaced() const override { return replaced_.load(); }
  // Suspended, and the server's window for the resume has not passed.
  bool CanResume() override;
  // Gives the suspended session up: what it may not have delivered joins the
  // returned stanzas, and SessionClosed reports the end. False when none.
  bool DropResumption() override;
  // What the last session may not have delivered, oldest first, taken once:
  // after a refused resume, a dropped suspension, or a link lost without one.
  std::vector<std::unique_ptr<xmpp::XmlElement>> TakeReturnedStanzas();
  // The settings of stream management for the next logins (on by default).
  void SetStreamManagement(const xmpp::StreamManagementSettings& settings);
  // The engine's error while connected: its text and code (a throttled login
  // shows as 12); false when there is none.
  bool GetError(std::string* text, uint32_t* code);
  // Queues the process-wide TLS set-up as a job.
  void InitTls();

  void OnMessage(net::Message* message) override;

  // Raised on the connection's thread, never while the session's lock is held;
  // so are the link's signals (ConnectorLink): SessionConnected, SessionClosed,
  // SessionSuspended, SessionResumed (handlers for the new connection's
  // stanzas are added from there) and EngineFailed.
  net::Signal0<Multi> SessionConnecting;
  net::Signal2<const char*, size_t, Multi> InboundText;
  net::Signal2<const char*, size_t, Multi> OutboundText;

  // The outbound filter: the credential text of every SASL auth element is
  // replaced by asterisks of the same length.
  static std::string MaskCredentials(std::string_view text);
  // The failure condition that a chunk of server input names: the first
  // child of its SASL failure element; nullopt when the chunk has no failure.
  static std::optional<std::string> FailureCondition(std::string_view chunk);

 private:
  struct Connection;
  struct Completion;
  class PostedData;

  void OnEngineState(xmpp::EngineState state);
  void OnRawInput(const char* bytes, size_t length);
  void OnRawOutput(const char* bytes, size_t length);
  // Under lock_.
  bool IsConnectedLocked() const;
  bool GetErrorLocked(std::string* text, uint32_t* code) const;
  xmpp::XmppReturn PostLocked(uint32_t kind, std::unique_ptr<net::MessageData> data);
  // Takes the connection objects out under lock_, then stops their thread and
  // destroys them without it.
  void ShutDownConnection();
  // Stops the connection's thread, closes the session state when it is not
  // idle (reporting the close and answering a waiting login), then destroys
  // the connection.
  void StopConnection();
  // Waits without lock_ until the link is idle, sending the stream end and
  // yielding meanwhile; false when the bound passed.
  bool WaitForIdle(int timeout_ms);
  // The close of the session: the reason, and the answer for a waiting login.
  std::string CloseReasonLocked(std::optional<std::promise<Result>>* promise, Result* answer);
  void RaiseClosed(const std::string& reason, std::optional<std::promise<Result>> promise,
                   const Result& answer);

  ChatPluginServices& services_;
  std::shared_ptr<const Orvo::Client::Api::DebugResource> debug_;

  std::mutex lock_;
  std::atomic<LinkState> link_state_{LinkState::kIdle};
  std::unique_ptr<Connection> connection_;
  std::optional<std::promise<Result>> login_promise_;
  bool login_busy_ = false;
  std::string failure_reason_;
  uint64_t next_stanza_id_ = 0;
  // The suspended session; null when there is none.
  std::shared_ptr<const xmpp::StreamResumption> resumption_;
  std::atomic<bool> suspended_{false};
  std::atomic<bool> replaced_{false};
  std::chrono::steady_clock::time_point suspended_at_;
  std::string suspended_reason_;
  std::vector<std::unique_ptr<xmpp::XmlElement>> held_;
  std::vector<std::unique_ptr<xmpp::XmlElement>> returned_;
  xmpp::StreamManagementSettings stream_management_;
};

}  // namespace arx::chat
