// The byte-stream socket as the XMPP client sees it.
#pragma once

#include <cstddef>
#include <string>

#include "net/signal.h"
#include "net/socket_address.h"

namespace arx::xmpp {

enum class XmppSocketState : int {
  Closed = 0,
  Open = 3,           // TCP connected, no TLS
  TlsConnecting = 4,  // TLS requested, handshake running
  TlsOpen = 5,
};

class XmppAsyncSocket {
 public:
  virtual ~XmppAsyncSocket() = default;

  virtual XmppSocketState State() const = 0;
  virtual int Error() const = 0;
  virtual int GetError() const = 0;
  // Starts connecting; false when that failed at once.
  virtual bool Connect(const net::SocketAddress& address) = 0;
  // False when nothing could be read.
  virtual bool Read(char* buffer, size_t capacity, size_t* length) = 0;
  // False when the bytes were refused; then none of them is kept.
  virtual bool Write(const char* bytes, size_t length) = 0;
  virtual bool Close() = 0;
  // Starts TLS checked against `domain`; `allow_any_certificate` accepts any server
  // certificate.
  virtual bool StartTls(const std::string& domain, bool allow_any_certificate) = 0;

  net::Signal0<> Connected;     // TCP connection up
  net::Signal0<> TlsConnected;  // TLS handshake done
  net::Signal0<> SocketClosed;  // closed by Close
  net::Signal0<> ReadReady;     // bytes can be read
};

}  // namespace arx::xmpp
