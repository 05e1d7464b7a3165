// The task that owns one XMPP connection: its socket, its engine and its authenticator. It
// authenticates in advance, connects, starts TLS and the stream once TCP is up, moves bytes
// between socket and engine, and reports state changes and raw traffic through signals. It
// is the parent of every XMPP task of the connection.
//
// Beyond the login it keeps the link honest:
//   - with stream management (see xmpp_engine.h) it asks for an acknowledgement a short while
//     after stanzas went out unasked for (StreamManagementSettings::ack_request_delay_ms);
//   - once a session is open it asks the server for its service discovery features
//     (ConnectionSettings::discoverServer): ServerFeatures, ServerFeaturesDiscovered;
//   - when those list message carbons it enables them (ConnectionSettings::enableCarbons):
//     Carbons, CarbonsSettled; a refusal only means the session goes without;
//   - ProbeLiveness, called by the keep-alive tick, notices a link that no longer answers;
//   - Resumption hands what a later connection needs to resume the session.
// A resumed session reports Open like a fresh one; Engine()->GetResumeOutcome() tells them
// apart, and after a refused resume Engine()->TakeReturnedStanzas() gives back what the old
// session may not have delivered.
//
// Threads: everything here, signals included, runs on the connection's thread; only the
// start of a connection (Connect, Start) happens before, on the thread that starts it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/signal.h"
#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_return.h"
#include "xmpp/tasks/xmpp_client_interface.h"
#include "xmpp/tasks/xmpp_task_parent_interface.h"
#include "xmpp/xml/skipped_stanza.h"

namespace arx::xmpp {

class PreXmppAuth;
class XmlElement;
class XmppAsyncSocket;
class XmppEngine;
struct ConnectionSettings;

class XmppClient : public XmppTaskParentInterface,
                   public XmppClientInterface,
                   public net::SignalReceiver {
 public:
  static constexpr int STATE_PRE_XMPP_LOGIN = STATE_NEXT;
  static constexpr int STATE_START_XMPP_LOGIN = STATE_NEXT + 1;

  // What ProbeLiveness did.
  enum class LivenessProbe {
    kNotOpen,         // no open session: nothing was sent
    kHeard,           // the server was heard since the last probe: only a blank went out
    kAckRequested,    // stream management runs: <r/>, which the server answers with <a/>
    kPingSent,        // a ping to the server, which lists urn:xmpp:ping
    kBlankSent,       // nothing asks this server for an answer: a blank, as a keep-alive
    kAwaitingAnswer,  // the previous probe is neither answered nor past its deadline
  };

  // Message carbons of this session.
  enum class CarbonsState {
    kOff,        // not asked for: not offered, not wanted, or discovery still out
    kRequested,  // <enable/> sent, no answer yet
    kEnabled,    // the server copies the account's other sessions' messages here
    kRefused,    // the server said no: the session goes on without copies
  };

  explicit XmppClient(TaskParent* parent);
  ~XmppClient() override;

  // Takes the socket and the pre-authenticator (which may be null) and prepares the engine.
  // BadArgument without a socket, BadState when a socket is already set.
  XmppReturn Connect(const ConnectionSettings& settings, const std::string& language,
                     std::unique_ptr<XmppAsyncSocket> socket,
                     std::unique_ptr<PreXmppAuth> pre_auth);

  // A client-level error (transport, pre-authentication) wins over the engine's.
  EngineError LastError(int* subcode) const;
  const XmlElement* StreamErrorElement() const;
  // Null before Connect.
  XmppEngine* Engine() const;

  // For the keep-alive tick, on the connection's thread; `now` is the tick's time. Unless the
  // server was heard within `deadline` before `now`, asks it for an answer (kAckRequested or
  // kPingSent) and, when not a byte arrives within `deadline` (of real time), closes the
  // connection as a socket error: LastError gives SocketError with the subcode ETIMEDOUT, and
  // StateChanged reports Closed as for any close. Called every keep-alive period P with a
  // deadline of at most P/2, it notices a link that stopped answering within
  // P + 2 * deadline <= 2P.
  LivenessProbe ProbeLiveness(std::chrono::milliseconds deadline,
                              std::chrono::steady_clock::time_point now);

  // The features the server lists in its service discovery ("urn:xmpp:carbons:2", ...), once
  // ServerFeaturesDiscovered was raised; empty before, or when discovery is off or failed.
  // A resumed session keeps those of the session it resumes.
  bool ServerFeaturesKnown() const;
  const std::vector<std::string>& ServerFeatures() const;
  bool HasServerFeature(std::string_view feature) const;

  // Resumed sessions keep the state of the session they resume, without asking again.
  CarbonsState Carbons() const;

  // What a new connection needs to resume this session or to learn what may not have reached
  // the server (see XmppEngine::Resumption), with the server's features; null when there is
  // neither. Read it while handling Closed: the client is deleted soon after.
  std::shared_ptr<const StreamResumption> Resumption() const;

  std::string StateName(int state) const override;
  XmppClientInterface* GetClient() override { return this; }

  EngineState State() const override;
  const ::arx::xmpp::Jid& Jid() const override;
  std::string NextId() override;
  XmppReturn SendStanza(const XmlElement& stanza) override;
  XmppReturn SendErrorReply(const XmlElement& stanza, StanzaErrorCondition condition,
                            std::string_view text) override;
  XmppReturn AddTask(XmppTask* task, StanzaHandlerLevel level) override;
  XmppReturn RemoveTask(XmppTask* task) override;

  net::Signal1<EngineState> StateChanged;
  net::Signal2<const char*, size_t> RawInput;
  net::Signal2<const char*, size_t> RawOutput;
  // The server's service discovery features are known (or known to be unavailable).
  net::Signal0<> ServerFeaturesDiscovered;
  // The server answered the request for carbons (Carbons() is kEnabled or kRefused).
  net::Signal0<> CarbonsSettled;
  // A stanza from the server was skipped whole (past a bound, or unreadable); the stream
  // goes on (see XmppEngine::SetMaxStanzaSize).
  net::Signal1<const SkippedStanza&> StanzaSkipped;

 protected:
  int Process(int state) override;
  int ProcessStart() override;
  int ProcessResponse() override;

 private:
  class Private;

  int ProcessPreXmppLogin();
  int ProcessStartXmppLogin();
  // Raises StateChanged(Closed) once per client, however many paths report the close.
  void ReportClosed();
  // Records the client-level error, reports the close and ends the login task.
  int FailLogin(EngineError error, int subcode);

  std::unique_ptr<Private> d_;
  bool delivering_signal_ = false;
};

}  // namespace arx::xmpp
