// A socket that reports readiness through signals instead of blocking.
#pragma once

#include "net/signal.h"
#include "net/socket.h"

namespace arx::net {

class AsyncSocket : public Socket {
 public:
  // Read and write readiness may be watched from other threads, hence the locked policy.
  Signal1<AsyncSocket*, LocalMultiThreaded> ReadEvent;
  Signal1<AsyncSocket*, LocalMultiThreaded> WriteEvent;
  Signal1<AsyncSocket*> ConnectEvent;
  // Every failure of the connection ends here, with its error number (0 for a clean close).
  Signal2<AsyncSocket*, int> CloseEvent;
};

}  // namespace arx::net
