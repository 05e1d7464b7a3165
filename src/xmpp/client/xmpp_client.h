// The task that owns one XMPP connection: its socket, its engine and its authenticator. It
// authenticates in advance, connects, starts TLS and the stream once TCP is up, moves bytes
// between socket and engine, and reports state changes and raw traffic through signals. It
// is the parent of every XMPP task of the connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/signal.h"
#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/xmpp_return.h"
#include "xmpp/tasks/xmpp_client_interface.h"
#include "xmpp/tasks/xmpp_task_parent_interface.h"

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
