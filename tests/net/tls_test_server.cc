/*
 * Runs loopback servers that each handle one connection on a thread of their own, and a TLS 1.0
 * client to try against them. The constructors bind the port before they start the thread, so the
 * port is known once the object exists. The destructors raise the stop flag, join the thread and
 * only then close the listener it may still be polling. What the thread learns reaches the test
 * through atomics.
 */
#include "tls_test_server.h"

#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace arx::net::testing {
namespace {

// Shared by the server and the legacy client. Equal minimum and maximum versions leave TLS 1.0 as
// the only choice.
void AllowTls10Only(SSL_CTX* ctx) {
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
}

}  // namespace

TlsTestServer::TlsTestServer(TlsServerOptions options) : options_(std::move(options)) {
  listener_ = BindLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  thread_.join();
  close(listener_);
}

void TlsTestServer::Serve() {
  pollfd p{listener_, POLLIN, 0};
  // A poll result of 0 is a timeout, so the stop flag is looked at about every 20 ms; a connection
  // ends the loop.
  while (!stop_ && poll(&p, 1, 20) == 0) {
  }
  if (stop_) return;
  int fd = accept(listener_, nullptr, nullptr);
  if (fd < 0) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, options_.identity->certificate.get());
  SSL_CTX_use_PrivateKey(ctx, options_.identity->key.get());
  if (options_.tls10_only) AllowTls10Only(ctx);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    handshake_done_ = true;
    size_t sent = 0;
    while (sent < options_.payload.size()) {
      // SSL_write may take only part of the payload, so each round goes on from the bytes already
      // sent.
      int n = SSL_write(ssl, options_.payload.data() + sent,
                        static_cast<int>(options_.payload.size() - sent));
      if (n <= 0) break;
      sent += n;
    }
    // Called once, this sends close_notify without waiting for the client's own.
    SSL_shutdown(ssl);
    if (options_.hold_tcp_open) {
      pollfd q{fd, POLLIN, 0};
      char byte;
      while (!stop_) {
        // Bytes from the client are read and dropped until it closes; the stop flag ends the wait
        // if it never does.
        if (poll(&q, 1, 20) > 0 && recv(fd, &byte, 1, 0) <= 0) break;
      }
    }
  }
  // SSL_set_fd leaves ownership of the socket with the caller, so it is closed separately below.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

namespace {

// Reads exactly `length` bytes unless the peer closes or the server is stopped.
bool ReadExactly(int fd, uint8_t* data, size_t length, const std::atomic<bool>& stop) {
  pollfd p{fd, POLLIN, 0};
  size_t got = 0;
  while (got < length && !stop) {
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, data + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return got == length;
}

}  // namespace

FixedVersionHelloServer::FixedVersionHelloServer(uint16_t version) : version_(version) {
  listener_ = BindLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FixedVersionHelloServer::~FixedVersionHelloServer() {
  stop_ = true;
  thread_.join();
  close(listener_);
}

void FixedVersionHelloServer::Serve() {
  pollfd p{listener_, POLLIN, 0};
  while (!stop_ && poll(&p, 1, 20) == 0) {
  }
  if (stop_) return;
  int fd = accept(listener_, nullptr, nullptr);
  if (fd < 0) return;
  uint8_t header[5];
  std::vector<uint8_t> body;
  if (ReadExactly(fd, header, sizeof header, stop_)) {
    // The record length is big-endian in the last two header bytes: 0x02, 0x00 gives 512.
    body.resize((size_t{header[3]} << 8) | header[4]);
    if (ReadExactly(fd, body.data(), body.size(), stop_)) {
      saw_client_hello_ = header[0] == 0x16 && !body.empty() && body[0] == 0x01;
    }
  }
  if (saw_client_hello_) {
    const uint8_t major = version_ >> 8, minor = version_ & 0xff;
    // ServerHello: version, random, no session id, TLS_RSA_WITH_AES_128_CBC_SHA, no
    // compression, no extensions.
    std::vector<uint8_t> hello = {0x02, 0x00, 0x00, 38, major, minor};
    for (int i = 0; i < 32; ++i) hello.push_back(static_cast<uint8_t>(0x40 + i));
    // The body adds up to the 38 announced above: 2 version, 32 random, 1 session id length, 2
    // cipher suite, 1 compression. With its 4-byte header the message has 42 bytes, which is the
    // record's length.
    hello.insert(hello.end(), {0x00, 0x00, 0x2f, 0x00});
    std::vector<uint8_t> record = {0x16, major, minor, 0x00, static_cast<uint8_t>(hello.size())};
    record.insert(record.end(), hello.begin(), hello.end());
    // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a SIGPIPE
    // that ends the test process.
    send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    // An alert record: type 21, version, length 2, level, description.
    uint8_t alert[7];
    if (ReadExactly(fd, alert, sizeof alert, stop_) && alert[0] == 0x15) alert_ = alert[6];
  }
  close(fd);
}

bool LegacyClientConnects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    AllowTls10Only(ctx);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  close(fd);
  return ok;
}

}  // namespace arx::net::testing
