// A task that can name the XMPP client its children work for.
#pragma once

#include "xmpp/tasks/task.h"

namespace arx::xmpp {

class XmppClientInterface;

class XmppTaskParentInterface : public Task {
 public:
  explicit XmppTaskParentInterface(TaskParent* parent) : Task(parent) {}
  virtual XmppClientInterface* GetClient() = 0;
};

}  // namespace arx::xmpp
