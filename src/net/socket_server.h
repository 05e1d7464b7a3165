// What a message queue waits on: its thread's wake-up and all of the thread's sockets.
#pragma once

#include <memory>

namespace arx::net {

class AsyncSocket;
class MessageQueue;
class Socket;

// Wait without limit.
inline constexpr int kForever = -1;

class SocketServer {
 public:
  virtual ~SocketServer() = default;

  // Sockets created here belong to this server and must be used on its thread. Null on
  // failure.
  virtual std::unique_ptr<Socket> CreateSocket(int family, int type) = 0;
  virtual std::unique_ptr<Socket> CreateSocket(int type) = 0;
  virtual std::unique_ptr<AsyncSocket> CreateAsyncSocket(int family, int type) = 0;
  virtual std::unique_ptr<AsyncSocket> CreateAsyncSocket(int type) = 0;

  virtual void SetMessageQueue(MessageQueue* queue) {}

  // Waits up to `wait_ms` (kForever: no limit) for a wake-up and, with `process_io`, delivers
  // socket events meanwhile. Returns false only when waiting itself failed.
  virtual bool Wait(int wait_ms, bool process_io) = 0;
  // Ends a running or the next `Wait`; callable from any thread.
  virtual void WakeUp() = 0;
};

}  // namespace arx::net
