// Tasks through which the managers receive stanzas on the session's thread.
#pragma once

#include <cstddef>

#include "net/signal.h"
#include "xmpp/tasks/xmpp_task.h"

namespace arx::chat {

// Presences from the service's own domain; error presences are dropped.
// Queued and handed on one by one from the task's own step.
class PresenceListenerTask : public xmpp::XmppTask {
 public:
  explicit PresenceListenerTask(xmpp::XmppTaskParentInterface* parent)
      : xmpp::XmppTask(parent, xmpp::XmppTask::kDefaultLevel) {}

  bool HandleStanza(const xmpp::XmlElement& stanza) override;
  size_t received() const { return received_; }

  net::Signal1<const xmpp::XmlElement&> PresenceReceived;

 protected:
  int ProcessStart() override;

 private:
  size_t received_ = 0;
};

// Chat and normal messages that carry a body, directly or inside a forwarded
// copy; handed on at once.
class MessageListenerTask : public xmpp::XmppTask {
 public:
  explicit MessageListenerTask(xmpp::XmppTaskParentInterface* parent)
      : xmpp::XmppTask(parent, xmpp::XmppTask::kDefaultLevel) {}

  bool HandleStanza(const xmpp::XmlElement& stanza) override;

  net::Signal1<const xmpp::XmlElement&> MessageReceived;

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }
};

}  // namespace arx::chat
