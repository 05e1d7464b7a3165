// TLS over an asynchronous socket, through OpenSSL.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/async_socket_adapter.h"

namespace arx::net {

class OpenSSLAdapter : public AsyncSocketAdapter {
 public:
  enum SSLState {
    SSL_NONE = 0,
    SSL_WAIT = 1,
    SSL_CONNECTING = 2,
    SSL_CONNECTED = 3,
    SSL_ERROR = 4
  };

  // A check of the caller's own that may accept a certificate OpenSSL rejected.
  using VerificationCallback = bool (*)(X509* certificate);

  // Process-wide set-up, before the first connection; false when the library cannot be
  // initialised. `callback` (may be null) is the check adapters created from now on start
  // with.
  static bool InitializeSSL(VerificationCallback callback = nullptr);
  // Process-wide tear-down, when no connection is left.
  static bool CleanupSSL();

  explicit OpenSSLAdapter(std::unique_ptr<AsyncSocket> socket);
  ~OpenSSLAdapter() override;

  // Accept any certificate (self-signed, expired, for another name). Each connection that
  // needs this to get through logs a warning once.
  void set_ignore_bad_cert(bool ignore) { ignore_bad_cert_ = ignore; }
  bool ignore_bad_cert() const { return ignore_bad_cert_; }
  // This connection's own check, in place of the one set at initialisation.
  void set_verification_callback(VerificationCallback callback) { verify_callback_ = callback; }

  // Starts TLS for `hostname`, at once when the socket is connected, otherwise when it
  // connects. With `restartable`, Close leaves the adapter ready to start TLS again on the
  // next connection. 0 or an error code; fails unless TLS is not started yet.
  virtual int StartTls(const std::string& hostname, bool restartable);

  ssize_t Send(const void* data, size_t length) override;
  ssize_t Recv(void* buffer, size_t length) override;
  int Close() override;
  // Connecting until the handshake is done.
  ConnState GetState() const override;

  SSLState ssl_state() const { return state_; }

  // For the BIO that carries the TLS records.
  AsyncSocket* wrapped_socket() { return wrapped(); }
  bool reads_deferred() const { return defer_reads_; }

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void OnReadEvent(AsyncSocket* socket) override;
  void OnWriteEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int error) override;

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  int BeginSSL();
  int ContinueSSL();
  void Error(int error, bool signal);
  // Send and Recv once TLS runs: `call` makes one SSL_write or SSL_read of the given size; when
  // it wants `crossing_want` (the other direction), `*needs_other_direction` is set.
  template <class Call>
  int Transfer(size_t length, int crossing_want, bool* needs_other_direction, Call call);
  void Cleanup();
  // The server ended TLS with close_notify; reported as one close event with no error.
  void PeerClosed();
  void ReportPeerClose();
  bool PostConnectionCheck();
  void WarnBadCertificate(const char* reason);
  // Keeps the first failed certificate check for the handshake's failure report.
  void RecordVerifyFailure(X509_STORE_CTX* store);
  static SSL_CTX* SetupSSLContext();
  static int VerifyCallback(int ok, X509_STORE_CTX* store);

  bool ignore_bad_cert_ = false;
  VerificationCallback verify_callback_ = nullptr;
  SSLState state_ = SSL_NONE;
  bool read_needs_write_ = false;
  bool write_needs_read_ = false;
  bool restartable_ = false;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  std::string host_name_;
  bool custom_verification_succeeded_ = false;
  bool warned_bad_cert_ = false;
  bool close_reported_ = false;
  bool defer_reads_ = false;
  std::string verify_failure_;
  bool in_event_ = false;
  bool peer_closed_ = false;
};

}  // namespace arx::net
