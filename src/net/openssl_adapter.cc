#include "net/openssl_adapter.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "net/ip_address.h"
#include "runtime/log.h"

namespace arx::net {
namespace {

// What new adapters start with; each connection then reads only its own copy.
std::atomic<OpenSSLAdapter::VerificationCallback> default_verify_callback{nullptr};

// The BIO through which OpenSSL reads and writes the wrapped socket. Would-block from the
// socket becomes a retry request.
int SocketWrite(BIO* bio, const char* data, int length) {
  auto* socket = static_cast<OpenSSLAdapter*>(BIO_get_data(bio))->wrapped_socket();
  BIO_clear_retry_flags(bio);
  ssize_t result = socket->Send(data, static_cast<size_t>(length));
  if (result < 0 && IsBlockingError(socket->GetError())) BIO_set_retry_write(bio);
  // Never more than `length`, an int.
  return static_cast<int>(result);
}

int SocketRead(BIO* bio, char* buffer, int length) {
  auto* adapter = static_cast<OpenSSLAdapter*>(BIO_get_data(bio));
  auto* socket = adapter->wrapped_socket();
  BIO_clear_retry_flags(bio);
  if (adapter->reads_deferred()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  ssize_t result = socket->Recv(buffer, static_cast<size_t>(length));
  if (result < 0 && IsBlockingError(socket->GetError())) {
    BIO_set_retry_read(bio);
  } else if (result == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  }
  return static_cast<int>(result);
}

int SocketPuts(BIO* bio, const char* text) { return SocketWrite(bio, text, strlen(text)); }

long SocketCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) ? 1 : 0;
    default:
      return 0;
  }
}

int SocketCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 1);
  return 1;
}

int SocketDestroy(BIO*) { return 1; }  // the socket belongs to the adapter

// Made once and freed when the program ends or the library that holds it unloads (a plugin's
// host may unload it long before the process ends); no connection outlives either.
struct SocketBioMethodHolder {
  SocketBioMethodHolder() {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "async socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, SocketWrite);
    BIO_meth_set_read(method, SocketRead);
    BIO_meth_set_puts(method, SocketPuts);
    BIO_meth_set_ctrl(method, SocketCtrl);
    BIO_meth_set_create(method, SocketCreate);
    BIO_meth_set_destroy(method, SocketDestroy);
  }
  ~SocketBioMethodHolder() { BIO_meth_free(method); }
  SocketBioMethodHolder(const SocketBioMethodHolder&) = delete;
  SocketBioMethodHolder& operator=(const SocketBioMethodHolder&) = delete;

  BIO_METHOD* method = nullptr;
};

BIO_METHOD* SocketBioMethod() {
  static SocketBioMethodHolder holder;
  return holder.method;
}

}  // namespace

bool OpenSSLAdapter::InitializeSSL(VerificationCallback callback) {
  // OpenSSL 3 locks for itself and seeds its generator from the operating system.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    return false;
  }
  if (SocketBioMethod() == nullptr) return false;
  if (RAND_status() != 1) {
    runtime::Log(runtime::kLogWarn, runtime::kLogDbg, "TLS random generator is not seeded");
  }
  default_verify_callback = callback;
  return true;
}

bool OpenSSLAdapter::CleanupSSL() {
  // The library frees its own state at exit; freeing it earlier would keep a later set-up
  // in the same process from working.
  default_verify_callback = nullptr;
  return true;
}

OpenSSLAdapter::OpenSSLAdapter(std::unique_ptr<AsyncSocket> socket)
    : AsyncSocketAdapter(std::move(socket)), verify_callback_(default_verify_callback.load()) {}

OpenSSLAdapter::~OpenSSLAdapter() { Cleanup(); }

int OpenSSLAdapter::StartTls(const std::string& hostname, bool restartable) {
  if (state_ != SSL_NONE) return -1;
  close_reported_ = false;
  host_name_ = hostname;
  restartable_ = restartable;
  if (wrapped()->GetState() != CS_CONNECTED) {
    state_ = SSL_WAIT;
    return 0;
  }
  state_ = SSL_CONNECTING;
  // Only the first flight goes out now; the handshake goes on from the next read event. Were
  // it to finish inside this call, ConnectEvent would reach a caller that has not yet seen
  // StartTls return.
  defer_reads_ = true;
  int error = BeginSSL();
  defer_reads_ = false;
  if (error != 0) {
    Error(error, false);
    return error;
  }
  char none;
  wrapped()->Recv(&none, 0);  // make sure the socket reports the server's answer
  return 0;
}

SSL_CTX* OpenSSLAdapter::SetupSSLContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // TLS 1.2 and 1.3 only, with the library's default ciphers; the system's trust store
  // (SSL_CERT_FILE and SSL_CERT_DIR apply).
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_verify_depth(ctx, 4);
  return ctx;
}

int OpenSSLAdapter::BeginSSL() {
  ERR_clear_error();
  if (!ctx_) ctx_.reset(SetupSSLContext());
  if (!ctx_) return -1;
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) return -1;
  BIO_set_data(bio, this);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) {
    BIO_free(bio);
    return -1;
  }
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  // The peer's name is checked during the handshake, whole labels only for wildcards.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  IPAddress ip;
  bool name_set = false;
  if (IPAddress::FromString(host_name_, &ip)) {
    name_set = X509_VERIFY_PARAM_set1_ip_asc(param, host_name_.c_str()) == 1;
  } else if (!host_name_.empty() && host_name_.find('\0') == std::string::npos) {
    name_set = X509_VERIFY_PARAM_set1_host(param, host_name_.c_str(), host_name_.size()) == 1;
    SSL_set_tlsext_host_name(ssl_.get(), host_name_.c_str());
  }
  if (!name_set && !ignore_bad_cert_) {
    runtime::Log(runtime::kLogWarn, runtime::kLogNet,
                 "TLS handshake with \"%s\" not started: no host name to check the certificate "
                 "against",
                 host_name_.c_str());
    return -1;
  }
  return ContinueSSL();
}

int OpenSSLAdapter::ContinueSSL() {
  ERR_clear_error();
  int code = SSL_connect(ssl_.get());
  switch (SSL_get_error(ssl_.get(), code)) {
    case SSL_ERROR_NONE:
      if (!PostConnectionCheck()) {
        Cleanup();
        return -1;
      }
      state_ = SSL_CONNECTED;
      AsyncSocketAdapter::OnConnectEvent(this);
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return 0;
    default: {
      // Without the reason a failed login says only that TLS failed.
      char reason[256];
      unsigned long last = ERR_peek_last_error();
      if (last != 0) {
        ERR_error_string_n(last, reason, sizeof reason);
      } else {
        std::snprintf(reason, sizeof reason, "connection closed during the handshake");
      }
      runtime::Log(runtime::kLogWarn, runtime::kLogNet, "TLS handshake with %s failed: %s%s%s",
                   host_name_.c_str(), reason, verify_failure_.empty() ? "" : "; ",
                   verify_failure_.c_str());
      return code != 0 ? code : -1;
    }
  }
}

int OpenSSLAdapter::VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* adapter = static_cast<OpenSSLAdapter*>(SSL_get_app_data(ssl));
  if (adapter == nullptr) return 0;
  if (adapter->verify_callback_ != nullptr &&
      adapter->verify_callback_(X509_STORE_CTX_get_current_cert(store))) {
    adapter->custom_verification_succeeded_ = true;
    return 1;
  }
  if (!adapter->ignore_bad_cert_) {
    adapter->RecordVerifyFailure(store);
    return 0;
  }
  adapter->WarnBadCertificate(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
  return 1;
}

void OpenSSLAdapter::RecordVerifyFailure(X509_STORE_CTX* store) {
  if (!verify_failure_.empty()) return;
  // The subject and the failed check name the problem; nothing of the key is shown.
  char subject[256] = "(none)";
  if (X509* certificate = X509_STORE_CTX_get_current_cert(store)) {
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  }
  verify_failure_ = std::string("certificate ") + subject + " at depth " +
                    std::to_string(X509_STORE_CTX_get_error_depth(store)) + ": " +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
}

void OpenSSLAdapter::WarnBadCertificate(const char* reason) {
  if (warned_bad_cert_) return;
  warned_bad_cert_ = true;
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "Accepting a bad certificate of %s (%s): certificate checks are off",
               host_name_.c_str(), reason);
}

bool OpenSSLAdapter::PostConnectionCheck() {
  X509* certificate = SSL_get0_peer_certificate(ssl_.get());
  bool ok = certificate != nullptr && !host_name_.empty();
  if (ok) {
    IPAddress ip;
    if (IPAddress::FromString(host_name_, &ip)) {
      ok = X509_check_ip_asc(certificate, host_name_.c_str(), 0) == 1;
    } else {
      ok = X509_check_host(certificate, host_name_.c_str(), host_name_.size(),
                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    }
  }
  long verify_result = SSL_get_verify_result(ssl_.get());
  bool name_ok = ok;
  ok = ok && (verify_result == X509_V_OK || custom_verification_succeeded_);
  if (!ok && ignore_bad_cert_)
    WarnBadCertificate(certificate == nullptr ? "no certificate" : "name");
  if (!ok && !ignore_bad_cert_) {
    char subject[256] = "(none)";
    if (certificate != nullptr) {
      X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    }
    runtime::Log(
        runtime::kLogWarn, runtime::kLogNet, "TLS handshake with %s failed: certificate %s: %s",
        host_name_.c_str(), subject,
        !name_ok ? "does not name the host" : X509_verify_cert_error_string(verify_result));
  }
  return ok || ignore_bad_cert_;
}

void OpenSSLAdapter::Error(int error, bool signal) {
  state_ = SSL_ERROR;
  SetError(error);
  if (signal) {
    close_reported_ = true;
    AsyncSocketAdapter::OnCloseEvent(this, error);
  }
}

void OpenSSLAdapter::Cleanup() {
  state_ = SSL_NONE;
  read_needs_write_ = false;
  write_needs_read_ = false;
  custom_verification_succeeded_ = false;
  warned_bad_cert_ = false;
  peer_closed_ = false;
  verify_failure_.clear();
  ssl_.reset();  // frees the BIO too
  ctx_.reset();
}

ssize_t OpenSSLAdapter::Send(const void* data, size_t length) {
  if (state_ == SSL_NONE) return AsyncSocketAdapter::Send(data, length);
  return Transfer(length, SSL_ERROR_WANT_READ, &write_needs_read_,
                  [&](int chunk) { return SSL_write(ssl_.get(), data, chunk); });
}

ssize_t OpenSSLAdapter::Recv(void* buffer, size_t length) {
  if (state_ == SSL_NONE) return AsyncSocketAdapter::Recv(buffer, length);
  return Transfer(length, SSL_ERROR_WANT_WRITE, &read_needs_write_,
                  [&](int chunk) { return SSL_read(ssl_.get(), buffer, chunk); });
}

template <class Call>
int OpenSSLAdapter::Transfer(size_t length, int crossing_want, bool* needs_other_direction,
                             Call call) {
  switch (state_) {
    case SSL_WAIT:
    case SSL_CONNECTING:
      SetError(kErrorWouldBlock);
      return -1;
    case SSL_CONNECTED:
      break;
    case SSL_ERROR:
    default:
      return -1;
  }
  if (length == 0) return 0;
  *needs_other_direction = false;
  ERR_clear_error();
  int code = call(length > INT32_MAX ? INT32_MAX : static_cast<int>(length));
  int error = SSL_get_error(ssl_.get(), code);
  switch (error) {
    case SSL_ERROR_NONE:
      return code;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A want of the other direction is resumed by that direction's socket event.
      if (error == crossing_want) *needs_other_direction = true;
      SetError(kErrorWouldBlock);
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // The server's close_notify ends the connection even while TCP stays open: nothing
      // more will come, and waiting for the TCP close could take until the keep-alive fails.
      PeerClosed();
      return -1;
    default:
      Error(code != 0 ? code : -1, false);
      return -1;
  }
}

int OpenSSLAdapter::Close() {
  Cleanup();
  close_reported_ = false;
  state_ = restartable_ ? SSL_WAIT : SSL_NONE;
  return AsyncSocketAdapter::Close();
}

Socket::ConnState OpenSSLAdapter::GetState() const {
  ConnState state = AsyncSocketAdapter::GetState();
  if (state == CS_CONNECTED && (state_ == SSL_WAIT || state_ == SSL_CONNECTING)) {
    return CS_CONNECTING;
  }
  return state;
}

void OpenSSLAdapter::OnConnectEvent(AsyncSocket* socket) {
  if (state_ != SSL_WAIT) {
    AsyncSocketAdapter::OnConnectEvent(socket);
    return;
  }
  state_ = SSL_CONNECTING;
  if (int error = BeginSSL()) Error(error, true);
}

void OpenSSLAdapter::OnReadEvent(AsyncSocket* socket) {
  if (state_ == SSL_NONE) {
    AsyncSocketAdapter::OnReadEvent(socket);
    return;
  }
  if (state_ == SSL_CONNECTING) {
    if (int error = ContinueSSL()) Error(error, true);
    return;
  }
  if (state_ != SSL_CONNECTED) return;
  // A close found by the reader is reported once its read loop has returned, as a
  // socket's own close event would be.
  in_event_ = true;
  // A write that waited for incoming data can go on now.
  if (write_needs_read_) AsyncSocketAdapter::OnWriteEvent(socket);
  AsyncSocketAdapter::OnReadEvent(socket);
  in_event_ = false;
  if (peer_closed_) ReportPeerClose();
}

void OpenSSLAdapter::OnWriteEvent(AsyncSocket* socket) {
  if (state_ == SSL_NONE) {
    AsyncSocketAdapter::OnWriteEvent(socket);
    return;
  }
  if (state_ == SSL_CONNECTING) {
    if (int error = ContinueSSL()) Error(error, true);
    return;
  }
  if (state_ != SSL_CONNECTED) return;
  in_event_ = true;
  // A read that waited for room to write can go on now.
  if (read_needs_write_) AsyncSocketAdapter::OnReadEvent(socket);
  AsyncSocketAdapter::OnWriteEvent(socket);
  in_event_ = false;
  if (peer_closed_) ReportPeerClose();
}

void OpenSSLAdapter::PeerClosed() {
  peer_closed_ = true;
  SetError(EPIPE);
  if (!in_event_) ReportPeerClose();
}

void OpenSSLAdapter::ReportPeerClose() {
  if (close_reported_) return;
  close_reported_ = true;
  state_ = SSL_ERROR;
  AsyncSocketAdapter::OnCloseEvent(this, 0);
}

void OpenSSLAdapter::OnCloseEvent(AsyncSocket* socket, int error) {
  // A failed handshake has already been reported; the peer hanging up after it is not news.
  if (close_reported_) return;
  AsyncSocketAdapter::OnCloseEvent(socket, error);
}

}  // namespace arx::net
