// The XMPP protocol core: bytes in through FeedInput, bytes out through the
// output handler. It opens the client stream, runs the login, dispatches
// stanzas, tracks IQ requests and closes the stream. It has no locks: every
// call happens on the thread that runs the connection, and handlers called from
// it may call back in.
//
// Stream management (XEP-0198). When the settings ask for it (they do by
// default) and the server's features offer "urn:xmpp:sm:3", the engine enables
// it right after the session is established, without waiting for the answer:
// from then on every stanza it sends is kept until the server's count covers it,
// the server's requests are answered, and an acknowledgement is asked for after
// a number of stanzas (the client adds a timer for the rest). Given a resumption
// from a closed connection, the login sends <resume> instead of binding:
//   - resumed: the session is open as before (bound address and session values
//     restored, no bind, no session request), the stanzas the server had not
//     seen go out again, then whatever was sent during the login;
//   - refused (<failed/>, or no stream management offered): the login binds a
//     fresh session, and the stanzas the old one may not have delivered wait in
//     TakeReturnedStanzas for the caller to send again or report.
// ResumeOutcome tells which, from the Open state change on. Whatever arrives in
// the same input behind the element that opens the session (a resuming server
// sends its unacknowledged stanzas right behind <resumed>) reaches the handlers
// only after the state listener has heard of Open, so handlers added then see it.
//
// Bounds. A stanza from the server past its bound (see the constants below: an answer to a
// request of ours has more room than the rest), nested too deeply, or with a name that cannot
// be read, is skipped whole and the stream goes on; only input that is not well-formed ends
// it. A resumed session whose stream breaks again where the session's last one broke is not
// offered for another resume (Resumption), since the server would send the same input again.
// The login's bind and session answers count only from the server, under random ids.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stanza_error_condition.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/tls_mode.h"
#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/engine/xmpp_output_handler.h"
#include "xmpp/engine/xmpp_return.h"
#include "xmpp/engine/xmpp_session_handler.h"
#include "xmpp/engine/xmpp_stanza_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {

class SaslHandler;
class XmlElement;

// Far more than the client sends before its session is up.
inline constexpr size_t kMaxQueuedDuringLogin = 256;

// Bounds of what one stanza may take, by purpose (see XmppStanzaParser for what a stanza past
// a bound costs: itself, never the stream).
// What a server takes from a client by default (Prosody's limit, and what ejabberd's sample
// configuration sets): a longer stanza makes it end the stream, so none is sent.
inline constexpr size_t kMaxOutboundStanza = 256 * 1024;
// A stanza the server sends unasked (a peer's message, presence or request): the largest a
// server takes from a client and what it adds when relaying: addresses, carbon and archive
// wrappers, delay stamps, and the text printed anew (both development servers write each quote
// in text as a six-byte entity, so a stanza of quotes arrives six times as long).
inline constexpr size_t kMaxInboundStanza = 6 * kMaxOutboundStanza + 64 * 1024;
// An answer to one of the client's own requests: room for a roster of 10,000 friends (about
// 1.5 MB) and the largest page of history the client asks for, 100 messages of the largest
// size a server takes (25.6 MiB), with their wrappers. (A page of quotes, printed six times as
// long, does not fit: it is skipped like any answer past its bound, and its request fails.)
inline constexpr size_t kMaxInboundAnswer = 32 * 1024 * 1024;
// Elements and attributes, each of which costs a node of about 130 bytes while a stanza is read
// (a stanza of the smallest elements would cost thirty times its size): far more than any
// stanza a peer sends has, and room for a roster of 10,000 friends with their groups and notes
// in an answer (see the README's limits for what that costs).
inline constexpr size_t kMaxInboundStanzaNodes = 20'000;
inline constexpr size_t kMaxInboundAnswerNodes = 200'000;

// How the session of an open engine began.
enum class ResumeOutcome {
  kNone,     // fresh: no resumption was given
  kResumed,  // the given session goes on
  kRefused,  // a resumption was given, the server refused it, a fresh session was bound
};

class XmppEngine {
 public:
  virtual ~XmppEngine() = default;

  // Configuration; every setter works only in the Initial state.
  virtual XmppReturn AttachOutput(XmppOutputHandler* output) = 0;
  virtual XmppReturn FeedInput(const char* bytes, size_t length) = 0;
  // The transport closed; a non-zero subcode records SocketError.
  virtual XmppReturn OnConnectionClosed(int subcode) = 0;
  virtual XmppReturn SetAccount(const Jid& account) = 0;
  virtual const Jid& Account() const = 0;
  virtual XmppReturn SetAuthenticator(std::unique_ptr<SaslHandler> handler) = 0;
  virtual XmppReturn SetTlsMode(TlsMode mode) = 0;
  virtual XmppReturn SetTlsPeerName(const std::string& host_name, const std::string& domain) = 0;
  virtual TlsMode GetTlsMode() const = 0;
  virtual XmppReturn SetResource(const std::string& resource) = 0;
  virtual const std::string& Resource() const = 0;
  virtual void SetStreamLanguage(const std::string& language) = 0;
  // The most input one stanza may take (kMaxInboundStanza by default), and one that answers
  // a request of ours (kMaxInboundAnswer); a longer one is skipped whole and reported to the
  // state listener (XmppSessionHandler::OnStanzaSkipped). It counts as handled for stream
  // management; a skipped answer reaches its request's handler as a "not-acceptable" error,
  // and a skipped request is answered with that error.
  virtual XmppReturn SetMaxStanzaSize(size_t bytes) = 0;
  virtual XmppReturn SetMaxAnswerSize(size_t bytes) = 0;
  // The most a stanza of ours may take as printed (kMaxOutboundStanza by default, or what the
  // server's stream features name, XEP-0478, when that is less): Send refuses a longer one
  // with TooLarge.
  virtual XmppReturn SetMaxOutboundStanzaSize(size_t bytes) = 0;
  // Where the ids of the login's own requests (bind, session) come from; by default 16
  // random hexadecimal digits, which a peer cannot guess to answer in the server's place.
  virtual XmppReturn SetLoginIdSource(std::function<std::string()> source) = 0;
  // The transport encrypts from the first byte (TLS started before the stream opens).
  virtual XmppReturn MarkTransportEncrypted() = 0;
  // PLAIN and the token mechanism send their secret as it is, so on a stream that is not
  // encrypted they fail the login unless this allows them (for tests on loopback only).
  virtual XmppReturn SetAllowUnencryptedAuth(bool allow) = 0;
  virtual XmppReturn AttachStateListener(XmppSessionHandler* listener) = 0;
  virtual XmppReturn SetStreamManagement(const StreamManagementSettings& settings) = 0;
  // The session to resume instead of binding a new one; null for a fresh session.
  virtual XmppReturn SetResumption(std::shared_ptr<const StreamResumption> resumption) = 0;

  // Writes the stream header and starts the login.
  virtual XmppReturn Open() = 0;
  virtual EngineState State() const = 0;
  // True once TLS has been started.
  virtual bool Encrypted() const = 0;
  virtual EngineError LastError(int* subcode) const = 0;
  // The stream error element received from the server, or null.
  virtual const XmlElement* StreamErrorElement() const = 0;
  virtual XmppReturn Close() = 0;
  // Empty when nothing is stored under the key.
  virtual std::string SessionValue(const std::string& key) const = 0;

  // Handlers are not owned; an unregistered handler is removed from every level.
  virtual XmppReturn RegisterStanzaHandler(XmppStanzaHandler* handler,
                                           StanzaHandlerLevel level) = 0;
  virtual XmppReturn UnregisterStanzaHandler(XmppStanzaHandler* handler) = 0;

  // Prints the stanza; while the login runs a copy waits until the session is up, up to
  // kMaxQueuedDuringLogin of them, and QueueFull refuses more. With stream management a
  // stanza is kept until acknowledged, and QueueFull refuses one that would pass the bounds
  // of the settings; it is then not sent. TooLarge refuses one longer than the server takes.
  virtual XmppReturn Send(const XmlElement& stanza) = 0;
  // Writes raw text; refused while the login runs.
  virtual XmppReturn SendText(std::string_view text) = 0;
  // Sends an "iq" get or set with an id and remembers it until the response
  // arrives; `handler` is not owned and must outlive the request.
  virtual XmppReturn SendIqRequest(const XmlElement& iq, XmppIqHandler* handler,
                                   XmppIqCookie* cookie) = 0;
  // Forgets a pending request and gives back its handler.
  virtual XmppReturn CancelIqRequest(XmppIqCookie cookie, XmppIqHandler** handler) = 0;
  // Answers a received stanza with an error of the given condition.
  virtual XmppReturn SendErrorReply(const XmlElement& stanza, StanzaErrorCondition condition,
                                    std::string_view text) = 0;
  // The full address that the server bound.
  virtual const Jid& BoundJid() const = 0;
  // "0", "1", "2", ... per engine (the login's own requests take theirs elsewhere).
  virtual std::string NewId() = 0;

  // The features the server offered on the stream of the session (after authentication);
  // null before they came.
  virtual const XmlElement* StreamFeatures() const = 0;
  // Stream management runs: the server enabled it or the session was resumed.
  virtual bool StreamManagementEnabled() const = 0;
  // Asks the server for an acknowledgement (<r/>); BadState unless stream management runs.
  virtual XmppReturn RequestAck() = 0;
  // Stanzas sent since the last acknowledgement request, and those not acknowledged yet.
  virtual size_t UnrequestedStanzas() const = 0;
  virtual size_t UnackedStanzas() const = 0;
  virtual ResumeOutcome GetResumeOutcome() const = 0;
  // After a refused resume: the stanzas of the old session that the server had not
  // acknowledged (less those its <failed h=.../> counted as handled), oldest first. Taken once.
  virtual std::vector<std::unique_ptr<XmlElement>> TakeReturnedStanzas() = 0;
  // What a new connection needs to resume this session, or to learn what may not have
  // reached the server: null when there is neither. Meant for a closed engine (read it while
  // handling Closed); on a live one it is a snapshot. `id` is empty unless the server
  // granted a resume. A session that this side ended on purpose should not be resumed.
  // Stanzas a refused resume gave back are part of it only when it cannot be resumed (the
  // session never came up, say): take them at Open.
  virtual std::unique_ptr<StreamResumption> Resumption() const = 0;
};

}  // namespace arx::xmpp
