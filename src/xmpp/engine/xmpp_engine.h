// The XMPP protocol core: bytes in through FeedInput, bytes out through the
// output handler. It opens the client stream, runs the login, dispatches
// stanzas, tracks IQ requests and closes the stream. It has no locks: every
// call happens on the thread that runs the connection, and handlers called from
// it may call back in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stanza_error_condition.h"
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
  // The most input one stanza may take; a longer one ends the stream as malformed XML.
  virtual XmppReturn SetMaxStanzaSize(size_t bytes) = 0;
  // The transport encrypts from the first byte (TLS started before the stream opens).
  virtual XmppReturn MarkTransportEncrypted() = 0;
  // PLAIN and the token mechanism send their secret as it is, so on a stream that is not
  // encrypted they fail the login unless this allows them (for tests on loopback only).
  virtual XmppReturn SetAllowUnencryptedAuth(bool allow) = 0;
  virtual XmppReturn AttachStateListener(XmppSessionHandler* listener) = 0;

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
  // kMaxQueuedDuringLogin of them, and QueueFull refuses more.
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
  // "0", "1", "2", ... per engine.
  virtual std::string NewId() = 0;
};

}  // namespace arx::xmpp
