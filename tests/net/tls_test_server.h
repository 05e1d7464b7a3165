// A TLS server on loopback for one connection, run on a thread of its own: it completes the
// handshake, sends its payload and closes at once (or only TLS, see the options).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "test_pki.h"

namespace arx::net::testing {

struct TlsServerOptions {
  const KeyAndCertificate* identity = nullptr;
  // Speak TLS 1.0 only (at security level 0, so the library still offers it).
  bool tls10_only = false;
  std::string payload = "hello over tls";
  // After its close_notify, keep the TCP connection open until the client closes it.
  bool hold_tcp_open = false;
};

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsServerOptions options);
  ~TlsTestServer();

  int port() const { return port_; }
  // Whether a handshake has completed.
  bool handshake_done() const { return handshake_done_; }

 private:
  void Serve();

  TlsServerOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshake_done_{false};
  std::thread thread_;
};

// A server on loopback for one connection that answers any ClientHello with a ServerHello
// of a fixed protocol version, as a server that speaks nothing newer would, and then keeps
// the alert the client sends. Needs no TLS library that still speaks old versions.
class FixedVersionHelloServer {
 public:
  // `version` as on the wire: 0x0301 for TLS 1.0, 0x0302 for TLS 1.1.
  explicit FixedVersionHelloServer(uint16_t version);
  ~FixedVersionHelloServer();

  int port() const { return port_; }
  // The client's alert description once it has sent one (-1 before, or if none came).
  int alert() const { return alert_; }
  // Whether the client's first record was a handshake record carrying a ClientHello.
  bool saw_client_hello() const { return saw_client_hello_; }

 private:
  void Serve();

  uint16_t version_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> alert_{-1};
  std::atomic<bool> saw_client_hello_{false};
  std::thread thread_;
};

// Whether a client that allows TLS 1.0 can complete a handshake with `port`; shows that a
// TLS 1.0-only server really speaks TLS 1.0 on this machine.
bool LegacyClientConnects(int port);

}  // namespace arx::net::testing
