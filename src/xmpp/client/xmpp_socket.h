// The XMPP client's socket over an asynchronous network socket of the current thread,
// optionally wrapped in TLS, with a buffer for output the network cannot take yet.
#pragma once

#include <memory>
#include <vector>

#include "net/async_socket.h"
#include "net/signal.h"
#include "xmpp/client/tcp_liveness.h"
#include "xmpp/client/xmpp_async_socket.h"
#include "xmpp/engine/secure_memory.h"

namespace arx::net {
class OpenSSLAdapter;
}

namespace arx::xmpp {

class XmppSocket : public XmppAsyncSocket, public net::SignalReceiver {
 public:
  static constexpr size_t kInitialBufferSize = 4096;
  // More than a live server leaves unread, and than the stanzas stream management keeps for
  // the server's acknowledgement (16 MiB), which a burst of large ones may leave waiting here;
  // a server that stops reading cannot make the client hold more.
  static constexpr size_t kDefaultMaxBuffered = 20 << 20;

  explicit XmppSocket(bool tls, size_t max_buffered = kDefaultMaxBuffered);
  ~XmppSocket() override;

  XmppSocketState State() const override { return state_; }
  int Error() const override { return 0; }
  int GetError() const override { return 0; }
  // The first call creates the network socket on the current thread's socket server; an
  // unresolved host name is resolved by it.
  bool Connect(const net::SocketAddress& address) override;
  bool Read(char* buffer, size_t capacity, size_t* length) override;
  // Buffers the bytes and sends what the network takes. False, with nothing kept, when
  // unsent output waits and the bytes would take it past the bound; into an empty buffer
  // any write goes (a resume sends everything the server had not acknowledged at once).
  bool Write(const char* bytes, size_t length) override;
  // Only a plain open connection closes; in the TLS states nothing happens.
  bool Close() override;
  bool StartTls(const std::string& domain, bool allow_any_certificate) override;

  // Every failure or close of the network connection, with its error number.
  net::Signal1<int> TransportClosed;

  // Applied to the network socket when Connect creates it.
  void set_tcp_liveness(const TcpLiveness& liveness) { liveness_ = liveness; }
  // The network socket, once Connect created it; for reading its options.
  net::AsyncSocket* network_socket() const { return socket_.get(); }

  // Bytes written but not yet taken by the network.
  size_t buffered() const { return end_ - begin_; }

 private:
  void OnConnectEvent();
  void ApplyTcpLiveness(net::Socket& socket);
  void Flush();
  void Append(const char* bytes, size_t length);

  std::unique_ptr<net::AsyncSocket> socket_;
  net::OpenSSLAdapter* tls_adapter_ = nullptr;  // socket_ itself when TLS is enabled
  XmppSocketState state_ = XmppSocketState::Closed;
  const bool tls_;
  const size_t max_buffered_;
  bool refusal_logged_ = false;
  TcpLiveness liveness_;
  // The output carries credentials: every byte is wiped once sent, every block when freed.
  std::vector<char, WipingAllocator<char>> buffer_;
  size_t begin_ = 0;  // first unsent byte
  size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace arx::xmpp
