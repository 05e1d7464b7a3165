#include "tls_test_server.h"

#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace arx::net::testing {
namespace {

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
      int n = SSL_write(ssl, options_.payload.data() + sent,
                        static_cast<int>(options_.payload.size() - sent));
      if (n <= 0) break;
      sent += n;
    }
    SSL_shutdown(ssl);
    if (options_.hold_tcp_open) {
      pollfd q{fd, POLLIN, 0};
      char byte;
      while (!stop_) {
        if (poll(&q, 1, 20) > 0 && recv(fd, &byte, 1, 0) <= 0) break;
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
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
