// The thread of one connection: its socket server waits on the connection's socket and on
// the thread's messages at once.
#pragma once

#include "net/thread.h"

namespace arx::xmpp {

class XmppThread : public net::Thread {
 public:
  // A socket server of its own.
  XmppThread();
  ~XmppThread() override;
};

}  // namespace arx::xmpp
