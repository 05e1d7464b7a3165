// The socket server of a thread: one poll over its wake-up and all of its sockets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "net/signaler.h"
#include "net/socket_server.h"

namespace arx::net {

class Dispatcher;

class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;

  std::unique_ptr<Socket> CreateSocket(int family, int type) override;
  std::unique_ptr<Socket> CreateSocket(int type) override;
  // A non-blocking socket registered with this server; null on failure.
  std::unique_ptr<AsyncSocket> CreateAsyncSocket(int family, int type) override;
  std::unique_ptr<AsyncSocket> CreateAsyncSocket(int type) override;

  bool Wait(int wait_ms, bool process_io) override;
  void WakeUp() override;

  // Registration of dispatchers; a dispatcher removed while events are delivered gets no more.
  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);

 private:
  bool IsRegistered(Dispatcher* dispatcher, uint64_t id);

  std::atomic<bool> waiting_{false};
  Signaler signaler_;
  std::mutex mutex_;  // guards dispatchers_
  std::unordered_map<Dispatcher*, uint64_t> dispatchers_;
};

}  // namespace arx::net
