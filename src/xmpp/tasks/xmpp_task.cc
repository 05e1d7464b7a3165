#include "xmpp/tasks/xmpp_task.h"

#include "xmpp/tasks/xmpp_client_interface.h"
#include "xmpp/xml/xml_element.h"

namespace arx::xmpp {

XmppTask::XmppTask(XmppTaskParentInterface* parent, StanzaHandlerLevel level)
    : XmppTaskBase(parent) {
  XmppClientInterface* client = GetClient();
  id_ = client->NextId();
  // A refused registration (e.g. a closed engine) only means no stanza ever arrives.
  client->AddTask(this, level);
  client->Disconnected.Connect(this, &XmppTask::OnDisconnect);
}

XmppTask::~XmppTask() {
  // The Task destructor can only run its own Stop; unregister from the client here.
  if (!IsDone()) Release();
}

void XmppTask::OnDisconnect() { Error(); }

void XmppTask::QueueStanza(const XmlElement& stanza) {
  queue_.push_back(std::make_unique<XmlElement>(stanza));
  Wake();
}

const XmlElement* XmppTask::NextStanza() {
  current_.reset();
  if (!queue_.empty()) {
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  return current_.get();
}

void XmppTask::Stop() {
  Release();
  XmppTaskBase::Stop();
}

void XmppTask::Release() {
  queue_.clear();
  current_.reset();
  if (stopped_) return;
  stopped_ = true;
  XmppClientInterface* client = GetClient();
  client->RemoveTask(this);
  client->Disconnected.Disconnect(this);
}

}  // namespace arx::xmpp
