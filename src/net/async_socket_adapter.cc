/*
 * Stands between a caller and the socket it owns: calls go down to that socket unchanged, and its
 * four signals come up through the On...Event methods, which raise the adapter's own. A subclass
 * changes behaviour by overriding either side and calling the base version to reach the wrapped
 * socket or the listeners, as OpenSSLAdapter does for TLS.
 */
#include "net/async_socket_adapter.h"

namespace arx::net {

AsyncSocketAdapter::AsyncSocketAdapter(std::unique_ptr<AsyncSocket> socket)
    : socket_(std::move(socket)) {
  // A virtual method called through a member pointer resolves to the override, so a subclass's
  // version runs although the base is named here.
  socket_->ConnectEvent.Connect(this, &AsyncSocketAdapter::OnConnectEvent);
  socket_->ReadEvent.Connect(this, &AsyncSocketAdapter::OnReadEvent);
  socket_->WriteEvent.Connect(this, &AsyncSocketAdapter::OnWriteEvent);
  socket_->CloseEvent.Connect(this, &AsyncSocketAdapter::OnCloseEvent);
}

AsyncSocketAdapter::~AsyncSocketAdapter() {
  // Before the wrapped socket goes: a signal raised during its destruction must not reach a
  // half-destroyed adapter.
  DisconnectAllSignals();
}

SocketAddress AsyncSocketAdapter::LocalAddress() const { return socket_->LocalAddress(); }
SocketAddress AsyncSocketAdapter::RemoteAddress() const { return socket_->RemoteAddress(); }
int AsyncSocketAdapter::Bind(const SocketAddress& address) { return socket_->Bind(address); }
int AsyncSocketAdapter::Connect(const SocketAddress& address) { return socket_->Connect(address); }
ssize_t AsyncSocketAdapter::Send(const void* data, size_t length) {
  return socket_->Send(data, length);
}
ssize_t AsyncSocketAdapter::SendTo(const void* data, size_t length, const SocketAddress& address) {
  return socket_->SendTo(data, length, address);
}
ssize_t AsyncSocketAdapter::Recv(void* buffer, size_t length) {
  return socket_->Recv(buffer, length);
}
ssize_t AsyncSocketAdapter::RecvFrom(void* buffer, size_t length, SocketAddress* out) {
  return socket_->RecvFrom(buffer, length, out);
}
int AsyncSocketAdapter::Listen(int backlog) { return socket_->Listen(backlog); }
// The accepted socket comes back as the wrapped socket made it, without an adapter around it.
std::unique_ptr<Socket> AsyncSocketAdapter::Accept(SocketAddress* out) {
  return socket_->Accept(out);
}
int AsyncSocketAdapter::Close() { return socket_->Close(); }
int AsyncSocketAdapter::GetError() const { return socket_->GetError(); }
// The adapter keeps no error of its own: a code set by a subclass goes to the wrapped socket,
// where GetError looks.
void AsyncSocketAdapter::SetError(int error) { socket_->SetError(error); }
Socket::ConnState AsyncSocketAdapter::GetState() const { return socket_->GetState(); }
int AsyncSocketAdapter::EstimateMtu(uint16_t* mtu) { return socket_->EstimateMtu(mtu); }
int AsyncSocketAdapter::GetOption(Option option, int* value) {
  return socket_->GetOption(option, value);
}
int AsyncSocketAdapter::SetOption(Option option, int value) {
  return socket_->SetOption(option, value);
}

// Raised with this, so that listeners go on using the adapter and do not bypass it through the
// inner socket.
void AsyncSocketAdapter::OnConnectEvent(AsyncSocket*) { ConnectEvent.Raise(this); }
void AsyncSocketAdapter::OnReadEvent(AsyncSocket*) { ReadEvent.Raise(this); }
void AsyncSocketAdapter::OnWriteEvent(AsyncSocket*) { WriteEvent.Raise(this); }
void AsyncSocketAdapter::OnCloseEvent(AsyncSocket*, int error) { CloseEvent.Raise(this, error); }

}  // namespace arx::net
