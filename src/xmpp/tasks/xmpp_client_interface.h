// What XMPP tasks see of the client that runs their connection.
#pragma once

#include <string>
#include <string_view>

#include "net/signal.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stanza_error_condition.h"
#include "xmpp/engine/xmpp_return.h"
#include "xmpp/engine/xmpp_stanza_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {

class XmlElement;
class XmppTask;

class XmppClientInterface {
 public:
  virtual ~XmppClientInterface() = default;

  // Nonexistent while there is no engine.
  virtual EngineState State() const = 0;
  // The bound full address.
  virtual const ::arx::xmpp::Jid& Jid() const = 0;
  virtual std::string NextId() = 0;
  virtual XmppReturn SendStanza(const XmlElement& stanza) = 0;
  virtual XmppReturn SendErrorReply(const XmlElement& stanza, StanzaErrorCondition condition,
                                    std::string_view text) = 0;
  // Registers the task's stanza handler at `level`; the task is not owned.
  virtual XmppReturn AddTask(XmppTask* task, StanzaHandlerLevel level) = 0;
  virtual XmppReturn RemoveTask(XmppTask* task) = 0;

  // Every XMPP task listens here and ends in error when it is raised.
  net::Signal0<> Disconnected;
};

}  // namespace arx::xmpp
