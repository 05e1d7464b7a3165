// Counts the chat messages that reach a connection, for benchmarks that wait for deliveries.
#pragma once

#include <mutex>

#include "xmpp/client/xmpp_client.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace arx::xmpp::testing {

// Consumes every message stanza and counts it under the connection's lock.
class MessageCounter : public XmppTask {
 public:
  MessageCounter(XmppTaskParentInterface* parent, XmppConnection* connection, int* count)
      : XmppTask(parent), connection_(connection), count_(count) {}
  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != "message") return false;
    {
      std::lock_guard<std::mutex> lock(connection_->mutex());
      ++*count_;
    }
    connection_->Notify();
    return true;
  }

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }

 private:
  XmppConnection* connection_;
  int* count_;
};

// Counts into `count` from the moment the connection opens; `count` must outlive it.
inline void CountMessagesOnOpen(XmppConnection* connection, int* count) {
  connection->on_state = [=](XmppClient* client, EngineState state) {
    if (state == EngineState::Open) (new MessageCounter(client, connection, count))->Start();
  };
}

}  // namespace arx::xmpp::testing
