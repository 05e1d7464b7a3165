// A Thread object for a thread that has none.
#pragma once

#include "net/thread.h"

namespace arx::net {

// When constructed on an operating-system thread without a current Thread it becomes that
// thread's current Thread; it gives the place up again when destroyed.
class AutoThread : public Thread {
 public:
  explicit AutoThread(SocketServer* server = nullptr);
  ~AutoThread() override;
};

}  // namespace arx::net
