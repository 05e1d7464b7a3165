// Base of sockets that wrap another asynchronous socket and add behaviour to it.
#pragma once

#include <memory>

#include "net/async_socket.h"

namespace arx::net {

// Forwards every operation to the wrapped socket and re-raises its signals with itself as the
// socket; subclasses override the On...Event operations.
class AsyncSocketAdapter : public AsyncSocket, public SignalReceiver {
 public:
  explicit AsyncSocketAdapter(std::unique_ptr<AsyncSocket> socket);
  ~AsyncSocketAdapter() override;

  SocketAddress LocalAddress() const override;
  SocketAddress RemoteAddress() const override;
  int Bind(const SocketAddress& address) override;
  int Connect(const SocketAddress& address) override;
  ssize_t Send(const void* data, size_t length) override;
  ssize_t SendTo(const void* data, size_t length, const SocketAddress& address) override;
  ssize_t Recv(void* buffer, size_t length) override;
  ssize_t RecvFrom(void* buffer, size_t length, SocketAddress* out) override;
  int Listen(int backlog) override;
  std::unique_ptr<Socket> Accept(SocketAddress* out) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override;
  int EstimateMtu(uint16_t* mtu) override;
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;

 protected:
  virtual void OnConnectEvent(AsyncSocket* socket);
  virtual void OnReadEvent(AsyncSocket* socket);
  virtual void OnWriteEvent(AsyncSocket* socket);
  virtual void OnCloseEvent(AsyncSocket* socket, int error);

  AsyncSocket* wrapped() { return socket_.get(); }

 private:
  std::unique_ptr<AsyncSocket> socket_;
};

}  // namespace arx::net
