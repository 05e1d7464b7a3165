// An XMPP task under another XMPP task parent, reaching the client through it.
#pragma once

#include "xmpp/tasks/xmpp_task_parent_interface.h"

namespace arx::xmpp {

class XmppTaskBase : public XmppTaskParentInterface {
 public:
  explicit XmppTaskBase(XmppTaskParentInterface* parent)
      : XmppTaskParentInterface(parent), parent_(parent) {}

  XmppClientInterface* GetClient() override { return parent_->GetClient(); }

 private:
  XmppTaskParentInterface* parent_;  // not owned
};

}  // namespace arx::xmpp
