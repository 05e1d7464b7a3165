// Base of every task that sends requests or listens for stanzas on the XMPP thread. It is a
// stanza handler of the client's engine from construction until it stops; a derived task's
// HandleStanza takes the stanzas it wants with QueueStanza and its Process reads them back
// with NextStanza.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "net/signal.h"
#include "xmpp/engine/xmpp_stanza_handler.h"
#include "xmpp/tasks/xmpp_task_base.h"

namespace arx::xmpp {

class XmlElement;

class XmppTask : public XmppTaskBase, public XmppStanzaHandler, public net::SignalReceiver {
 public:
  // Level at which the chat back end's tasks take stanzas.
  static constexpr StanzaHandlerLevel kDefaultLevel = 4;

  XmppTask(XmppTaskParentInterface* parent, StanzaHandlerLevel level = kDefaultLevel);
  ~XmppTask() override;

  // The id drawn from the client at construction, for requests the task sends.
  const std::string& task_id() const { return id_; }

  bool HandleStanza(const XmlElement& stanza) override { return false; }
  // The client lost its connection: end in error.
  virtual void OnDisconnect();
  // Keeps a copy of the stanza for Process and wakes the task.
  virtual void QueueStanza(const XmlElement& stanza);

 protected:
  void Stop() override;

  // The oldest queued stanza, or null when none is left. Valid until the next call or until
  // the task stops.
  const XmlElement* NextStanza();

 private:
  void Release();

  bool stopped_ = false;
  std::deque<std::unique_ptr<XmlElement>> queue_;
  std::unique_ptr<XmlElement> current_;
  std::string id_;
};

}  // namespace arx::xmpp
