// Helpers for tests that drive sockets on the calling thread's message loop.
#pragma once

#include <functional>
#include <string>

#include "net/async_socket.h"

namespace arx::net::testing {

// Processes the calling thread's messages and socket events until `done` holds; false when
// ten seconds pass first.
bool PumpUntil(const std::function<bool()>& done);

// Records what an asynchronous socket reports, reading everything it can on each read event.
class SocketRecorder : public SignalReceiver {
 public:
  void Attach(AsyncSocket* socket);

  bool connected = false;
  bool closed = false;
  int close_error = 0;
  int connects = 0;
  int closes = 0;
  std::string data;
  size_t data_at_close = 0;
  // Called from the close handler, e.g. to delete the socket.
  std::function<void()> on_close;

 private:
  void OnConnect(AsyncSocket* socket);
  void OnRead(AsyncSocket* socket);
  void OnClose(AsyncSocket* socket, int error);
};

}  // namespace arx::net::testing
