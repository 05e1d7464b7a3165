// A socket over an operating-system socket handle.
#pragma once

#include <memory>
#include <mutex>

#include "net/async_socket.h"

namespace arx::net {

class AsyncResolverInterface;
class PhysicalSocketServer;

class PhysicalSocket : public AsyncSocket, public SignalReceiver {
 public:
  // `fd` is taken over when valid (an accepted connection).
  explicit PhysicalSocket(PhysicalSocketServer* server, int fd = -1);
  ~PhysicalSocket() override;

  // Creates the operating-system socket; a previous one is closed first.
  virtual bool Create(int family, int type);

  SocketAddress LocalAddress() const override;
  SocketAddress RemoteAddress() const override;
  int Bind(const SocketAddress& address) override;
  // Fails with kErrorAlready unless closed. A host name is resolved first, off this thread;
  // a failure there is reported through CloseEvent.
  int Connect(const SocketAddress& address) override;
  ssize_t Send(const void* data, size_t length) override;
  ssize_t SendTo(const void* data, size_t length, const SocketAddress& address) override;
  // The end of the stream reads as would-block: it is reported through CloseEvent instead.
  ssize_t Recv(void* buffer, size_t length) override;
  ssize_t RecvFrom(void* buffer, size_t length, SocketAddress* out) override;
  int Listen(int backlog) override;
  std::unique_ptr<Socket> Accept(SocketAddress* out) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override { return state_; }
  int EstimateMtu(uint16_t* mtu) override;
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;

 protected:
  int DoConnect(const SocketAddress& address);
  void OnResolveResult(AsyncResolverInterface* resolver);
  // Records errno as this socket's error.
  void UpdateLastError();
  // Wraps an accepted handle; the dispatcher registers it with the server.
  virtual std::unique_ptr<Socket> WrapAccepted(int fd);

  PhysicalSocketServer* server_;
  int fd_;
  bool udp_ = false;
  uint32_t requested_events_ = 0;
  ConnState state_ = CS_CLOSED;
  AsyncResolverInterface* resolver_ = nullptr;  // destroys itself once released

 private:
  mutable std::mutex error_mutex_;
  int error_ = 0;
};

}  // namespace arx::net
