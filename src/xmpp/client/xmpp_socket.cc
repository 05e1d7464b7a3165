#include "xmpp/client/xmpp_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/openssl_adapter.h"
#include "net/socket.h"
#include "net/socket_server.h"
#include "net/thread.h"
#include "runtime/log.h"

namespace arx::xmpp {

XmppSocket::XmppSocket(bool tls, size_t max_buffered)
    : tls_(tls), max_buffered_(max_buffered), buffer_(kInitialBufferSize) {}

XmppSocket::~XmppSocket() {
  if (state_ == XmppSocketState::Open) Close();
  // Deleting the network socket closes the operating-system socket in every state.
  socket_.reset();
}

bool XmppSocket::Connect(const net::SocketAddress& address) {
  // A later call reuses the existing network socket, so options and event handlers are set up
  // once.
  if (socket_ == nullptr) {
    net::Thread* thread = net::Thread::Current();
    if (thread == nullptr || thread->socketserver() == nullptr) return false;
    int family = address.family() == AF_UNSPEC ? AF_INET : address.family();
    std::unique_ptr<net::AsyncSocket> socket =
        thread->socketserver()->CreateAsyncSocket(family, SOCK_STREAM);
    if (socket == nullptr) return false;
    // The options go on the plain socket before the TLS adapter takes ownership of it.
    ApplyTcpLiveness(*socket);
    if (tls_) {
      auto adapter = std::make_unique<net::OpenSSLAdapter>(std::move(socket));
      // The raw pointer stays valid because socket_ owns the adapter for the rest of this object's
      // life.
      tls_adapter_ = adapter.get();
      socket = std::move(adapter);
    }
    socket_ = std::move(socket);
    socket_->ReadEvent.Connect(this, [this](net::AsyncSocket*) { ReadReady.Raise(); });
    socket_->WriteEvent.Connect(this, [this](net::AsyncSocket*) { Flush(); });
    socket_->ConnectEvent.Connect(this, [this](net::AsyncSocket*) { OnConnectEvent(); });
    socket_->CloseEvent.Connect(
        this, [this](net::AsyncSocket*, int error) { TransportClosed.Raise(error); });
  }
  if (socket_->Connect(address) >= 0) return true;
  // A non-blocking connect normally reports that it is still in progress; that counts as success,
  // and the outcome arrives later as an event.
  return net::IsBlockingError(socket_->GetError());
}

void XmppSocket::ApplyTcpLiveness(net::Socket& socket) {
  struct Setting {
    net::Socket::Option option;
    int value;
  };
  const bool keep_alive = liveness_.keep_alive_idle_s > 0;
  const Setting settings[] = {
      {net::Socket::OPT_USER_TIMEOUT, liveness_.user_timeout_ms},
      {net::Socket::OPT_KEEPALIVE, keep_alive ? 1 : 0},
      {net::Socket::OPT_KEEPIDLE, liveness_.keep_alive_idle_s},
      {net::Socket::OPT_KEEPINTVL, liveness_.keep_alive_interval_s},
      {net::Socket::OPT_KEEPCNT, liveness_.keep_alive_count},
  };
  for (const Setting& setting : settings) {
    // The keep-alive timings mean nothing with keep-alive off, and the system refuses 0.
    if (setting.option != net::Socket::OPT_USER_TIMEOUT &&
        setting.option != net::Socket::OPT_KEEPALIVE && (!keep_alive || setting.value <= 0)) {
      continue;
    }
    // A refused option is logged and the rest are still tried; the connection goes ahead without
    // it.
    if (socket.SetOption(setting.option, setting.value) != 0) {
      runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                   "XMPP socket option %d could not be set to %d: %s", setting.option,
                   setting.value, std::strerror(errno));
    }
  }
}

// Both the TCP connect and the end of the TLS handshake arrive as this one event; only state_
// tells them apart.
void XmppSocket::OnConnectEvent() {
  if (state_ == XmppSocketState::TlsConnecting) {
    state_ = XmppSocketState::TlsOpen;
    TlsConnected.Raise();
    Flush();
  } else {
    state_ = XmppSocketState::Open;
    Connected.Raise();
  }
}

bool XmppSocket::Read(char* buffer, size_t capacity, size_t* length) {
  if (socket_ == nullptr) return false;
  ssize_t received = socket_->Recv(buffer, capacity);
  // Zero and negative results are treated alike: nothing was read, and *length keeps its old
  // value.
  if (received < 1) return false;
  *length = static_cast<size_t>(received);
  return true;
}

bool XmppSocket::Write(const char* bytes, size_t length) {
  auto past_bound = [&] {
    return buffered() != 0 && (buffered() >= max_buffered_ || length > max_buffered_ - buffered());
  };
  if (past_bound()) {
    Flush();
    if (past_bound()) {
      if (!refusal_logged_) {
        refusal_logged_ = true;
        runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                     "XMPP output refused: %zu bytes wait unsent, %zu more would pass the "
                     "bound of %zu",
                     buffered(), length, max_buffered_);
      }
      return false;
    }
  }
  Append(bytes, length);
  Flush();
  return true;
}

void XmppSocket::Append(const char* bytes, size_t length) {
  if (length == 0) return;
  // Example with a 4096-byte buffer, begin_ 1000 and end_ 4000: 96 bytes are free at the end.
  // Adding 500 needs 3500, so moving the 3000 pending bytes is enough. Adding 2000 needs 5000, so
  // the buffer grows by half to 6144.
  if (buffer_.size() - end_ < length) {
    // Move the unsent bytes to the front; grow only when that is not enough.
    size_t pending = end_ - begin_;
    if (begin_ != 0) std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
    begin_ = 0;
    end_ = pending;
    size_t needed = pending + length;
    if (buffer_.size() < needed) {
      std::vector<char, WipingAllocator<char>> larger(
          std::max(needed, buffer_.size() + buffer_.size() / 2));
      std::memcpy(larger.data(), buffer_.data(), pending);
      // After the swap the old block belongs to larger, which frees it through the wiping
      // allocator at the end of this scope.
      buffer_.swap(larger);
    } else {
      // The bytes behind the moved ones are copies.
      SecureWipe(buffer_.data() + pending, buffer_.size() - pending);
    }
  }
  std::memcpy(buffer_.data() + end_, bytes, length);
  end_ += length;
}

void XmppSocket::Flush() {
  if (socket_ == nullptr) return;
  while (begin_ < end_) {
    ssize_t sent = socket_->Send(buffer_.data() + begin_, end_ - begin_);
    // A partial send leaves begin_ at the first unsent byte, so the next call continues exactly
    // there.
    if (sent <= 0) return;  // the rest leaves on the next write event
    SecureWipe(buffer_.data() + begin_, static_cast<size_t>(sent));
    begin_ += static_cast<size_t>(sent);
  }
  begin_ = end_ = 0;
  // An emptied buffer ends the stall, so a later one is logged again, once.
  refusal_logged_ = false;
}

bool XmppSocket::Close() {
  if (state_ != XmppSocketState::Open || socket_ == nullptr) return false;
  // The state changes only after the network socket has closed, so a failed close leaves the
  // connection Open and raises no signal.
  if (socket_->Close() != 0) return false;
  state_ = XmppSocketState::Closed;
  SocketClosed.Raise();
  return true;
}

bool XmppSocket::StartTls(const std::string& domain, bool allow_any_certificate) {
  if (!tls_ || tls_adapter_ == nullptr) return false;
  tls_adapter_->set_ignore_bad_cert(allow_any_certificate);
  // The handshake may complete inside StartTls when the server's answer is already there;
  // its connect event must then be taken for the end of the handshake, not for TCP.
  XmppSocketState previous = state_;
  state_ = XmppSocketState::TlsConnecting;
  if (tls_adapter_->StartTls(domain, /*restartable=*/false) != 0) {
    // Events raised inside StartTls may already have moved the state on; only an untouched
    // TlsConnecting is rolled back.
    if (state_ == XmppSocketState::TlsConnecting) state_ = previous;
    return false;
  }
  return true;
}

}  // namespace arx::xmpp
