/*
 * Drives OpenSSLAdapter as a TLS client against small loopback servers and checks which
 * certificates, protocol versions and endings it accepts. The suite makes its own authorities and
 * certificates and points OpenSSL's environment variables at one authority before InitializeSSL,
 * so trust depends on that order. Most tests go through Run, which starts a server, connects,
 * pumps events until the connection closes and fills an Outcome for ExpectAccepted or
 * ExpectRefused to judge. Tests that need another kind of server, or none, build the adapter
 * themselves.
 */
#include "net/openssl_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/thread.h"
#include "pump.h"
#include "runtime/log_manager.h"
#include "runtime/log_target.h"
#include "test_pki.h"
#include "tls_test_server.h"

namespace arx::net {
namespace {

using testing::CertificateRequest;
using testing::KeyAndCertificate;
using testing::MakeCertificate;
using testing::PumpUntil;
using testing::SocketRecorder;
using testing::TlsServerOptions;
using testing::TlsTestServer;

// Counts the warnings about accepted bad certificates and keeps those about failed
// handshakes.
class WarningCounter : public runtime::LogTarget {
 public:
  WarningCounter() : LogTarget("net-test-warnings") {
    Enable();
    runtime::LogManager::Instance().AddTarget(this);
  }
  // The log manager was given a bare pointer, so the target takes itself off before its members
  // are destroyed.
  ~WarningCounter() override { runtime::LogManager::Instance().RemoveTarget(this); }
  int count = 0;
  std::vector<std::string> failures;

 protected:
  bool Write(const runtime::LogEntry& entry, const std::string&) override {
    if (entry.message.find("Accepting a bad certificate") != std::string::npos) ++count;
    // Comparing with 0 asks for messages that begin with these words; the test above matches its
    // text anywhere.
    if (entry.level == runtime::kLogWarn && entry.message.find("TLS handshake") == 0)
      failures.push_back(entry.message);
    return true;
  }
};

// The two authorities sign the server certificates, but only the certificate of `authority` is
// written to the trust file, so whatever `stranger_authority` signs has an unknown issuer.
struct Pki {
  KeyAndCertificate authority, stranger_authority;
  KeyAndCertificate valid, wildcard, expired, self_signed, unknown_authority;
};

class OpenSSLAdapterTest : public ::testing::Test {
 protected:
  // One authority for the whole suite, trusted through the standard environment variables.
  static void SetUpTestSuite() {
    // The test servers write through plain file descriptors; a client that hangs up on them
    // must not end the process.
    signal(SIGPIPE, SIG_IGN);
    pki_ = new Pki;
    // A null issuer makes a certificate sign itself, as a root does; `self_signed` below is made
    // the same way but for a server.
    pki_->authority = MakeCertificate({"Test Authority", {}, true}, nullptr);
    pki_->stranger_authority = MakeCertificate({"Stranger Authority", {}, true}, nullptr);
    const CertificateRequest server{"server.arx.test", {"server.arx.test"}};
    pki_->valid = MakeCertificate(server, &pki_->authority);
    pki_->wildcard = MakeCertificate({"wildcard", {"*.arx.test"}}, &pki_->authority);
    CertificateRequest expired = server;
    // The validity runs from three days ago to one day ago, so only the date is wrong: name and
    // issuer are those of `valid`.
    expired.valid_from_s = -3 * 86400;
    expired.valid_to_s = -86400;
    pki_->expired = MakeCertificate(expired, &pki_->authority);
    pki_->self_signed = MakeCertificate(server, nullptr);
    pki_->unknown_authority = MakeCertificate(server, &pki_->stranger_authority);

    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/arx-net-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string file = dir_ + "/authority.pem";
    FILE* out = fopen(file.c_str(), "w");
    std::string pem = pki_->authority.CertificatePem();
    fwrite(pem.data(), 1, pem.size(), out);
    // Closing flushes the buffered PEM, so the file is complete before the library is initialized.
    fclose(out);
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    // OpenSSL looks certificates up in a directory by hashed file names, so a directory holding
    // just authority.pem adds no trust of its own and replaces the system's default.
    setenv("SSL_CERT_DIR", dir_.c_str(), 1);  // nothing else is trusted
    ASSERT_TRUE(OpenSSLAdapter::InitializeSSL());
  }
  static void TearDownTestSuite() {
    OpenSSLAdapter::CleanupSSL();
    // rmdir removes only an empty directory, so the file has to go first.
    unlink((dir_ + "/authority.pem").c_str());
    rmdir(dir_.c_str());
    delete pki_;
  }

  // Run's adapter and server are gone when it returns, so everything the tests judge is kept here.
  struct Outcome {
    SocketRecorder recorder;
    OpenSSLAdapter::SSLState state_at_end = OpenSSLAdapter::SSL_NONE;
    int warnings = 0;
    std::vector<std::string> failures;
    bool handshake_done = false;
  };

  // Connects to a one-shot server with `identity`, checking the name `host`, and records
  // everything until the connection closes.
  static void Run(const KeyAndCertificate& identity, const std::string& host, bool ignore,
                  Outcome* outcome, const std::string& payload = "hello over tls",
                  bool tls10_server = false, bool start_after_connect = false,
                  bool hold_tcp_open = false,
                  OpenSSLAdapter::VerificationCallback verify = nullptr) {
    TlsServerOptions options;
    options.hold_tcp_open = hold_tcp_open;
    // The options hold a pointer, so the certificate must outlive the server; those in `pki_` last
    // for the whole suite.
    options.identity = &identity;
    options.payload = payload;
    options.tls10_only = tls10_server;
    TlsTestServer server(options);
    auto adapter = std::make_unique<OpenSSLAdapter>(
        Thread::Current()->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM));
    adapter->set_ignore_bad_cert(ignore);
    if (verify != nullptr) adapter->set_verification_callback(verify);
    SignalReceiver starter;
    if (start_after_connect) {
      // TLS starts once the plain connection is up, as the chat connection does it.
      adapter->ConnectEvent.Connect(&starter, [&](AsyncSocket*) {
        // The event comes twice, for the plain connection and again when TLS is up. The second
        // time the state is no longer SSL_NONE, and without this return StartTls would be called
        // again and fail.
        if (adapter->ssl_state() != OpenSSLAdapter::SSL_NONE) return;
        EXPECT_EQ(adapter->StartTls(host, false), 0);
        // TCP is already connected here, but the adapter reports itself as connecting until the
        // handshake is over.
        EXPECT_EQ(adapter->GetState(), Socket::CS_CONNECTING);
      });
    } else {
      ASSERT_EQ(adapter->StartTls(host, false), 0);
      EXPECT_EQ(adapter->StartTls(host, false), -1);  // only once
    }
    // Registered just before the connection starts and removed when Run returns, so the counts
    // belong to this run.
    WarningCounter warnings;
    // Attached before Connect so that no event is missed.
    outcome->recorder.Attach(adapter.get());
    ASSERT_EQ(adapter->Connect(SocketAddress("127.0.0.1", server.port())), 0);
    // Success and refusal both end in a close: the server hangs up after its payload, and a failed
    // handshake closes the client's side.
    ASSERT_TRUE(PumpUntil([&] { return outcome->recorder.closed; }));
    outcome->state_at_end = adapter->ssl_state();
    outcome->handshake_done = server.handshake_done();
    outcome->warnings = warnings.count;
    outcome->failures = warnings.failures;
  }

  static void ExpectAccepted(const Outcome& o, const std::string& payload) {
    EXPECT_TRUE(o.recorder.connected);
    EXPECT_EQ(o.recorder.data, payload);
    EXPECT_EQ(o.recorder.data_at_close, payload.size());  // everything before the close
    EXPECT_EQ(o.recorder.closes, 1);
  }
  static void ExpectRefused(const Outcome& o) {
    // The refused runs start TLS before connecting, so the TCP connection alone raises no connect
    // event and this stays false.
    EXPECT_FALSE(o.recorder.connected);
    EXPECT_TRUE(o.recorder.data.empty());
    EXPECT_EQ(o.recorder.closes, 1);
    EXPECT_NE(o.recorder.close_error, 0);
    EXPECT_EQ(o.state_at_end, OpenSSLAdapter::SSL_ERROR);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; the tests in between share it and
  // only read it.
  static Pki* pki_;
  static std::string dir_;
};

Pki* OpenSSLAdapterTest::pki_ = nullptr;
std::string OpenSSLAdapterTest::dir_;

TEST_F(OpenSSLAdapterTest, ValidChainAndNameConnect) {
  for (bool after_connect : {false, true}) {
    SCOPED_TRACE(after_connect ? "started after connect" : "started before connect");
    Outcome o;
    Run(pki_->valid, "server.arx.test", false, &o, "hello over tls", false, after_connect);
    ExpectAccepted(o, "hello over tls");
    EXPECT_EQ(o.recorder.connects, after_connect ? 2 : 1);  // plain connect, then TLS
    EXPECT_EQ(o.warnings, 0);
  }
}

TEST_F(OpenSSLAdapterTest, BadCertificatesFailUnlessIgnored) {
  const struct {
    const char* name;
    // A pointer to a member names a field of Pki, and `pki_->*c.identity` looks it up in the
    // suite's certificates.
    const KeyAndCertificate Pki::*identity;
    const char* host;
    const char* logged;  // what the warning names
  } cases[] = {
      {"wrong name", &Pki::valid, "other.arx.test", "hostname mismatch"},
      {"expired", &Pki::expired, "server.arx.test", "certificate has expired"},
      {"self-signed", &Pki::self_signed, "server.arx.test", "self-signed certificate"},
      {"unknown authority", &Pki::unknown_authority, "server.arx.test",
       "unable to get local issuer certificate"},
      {"wildcard over two labels", &Pki::wildcard, "a.b.arx.test", "hostname mismatch"},
      {"no host name to check", &Pki::valid, "", "no host name"},
  };
  // Each case runs twice with the same certificate and host. The strict run must be refused and
  // log its reason; the run that ignores bad certificates must deliver the payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Outcome o;
      Run(pki_->*c.identity, c.host, false, &o);
      ExpectRefused(o);
      // The reason reaches the log at warning level, once, without key material.
      ASSERT_EQ(o.failures.size(), 1u);
      EXPECT_NE(o.failures[0].find(c.logged), std::string::npos) << o.failures[0];
      EXPECT_EQ(o.failures[0].find("PRIVATE"), std::string::npos) << o.failures[0];
    }
    {
      Outcome o;
      Run(pki_->*c.identity, c.host, true, &o);
      ExpectAccepted(o, "hello over tls");
      // Ignoring the fault still leaves a trace: one warning for the connection.
      EXPECT_EQ(o.warnings, 1);
    }
  }
}

TEST_F(OpenSSLAdapterTest, WildcardCoversOneWholeLabel) {
  Outcome o;
  // The star in *.arx.test stands for the single label `a`; the two labels of a.b.arx.test are
  // refused in the table above.
  Run(pki_->wildcard, "a.arx.test", false, &o);
  ExpectAccepted(o, "hello over tls");
}

TEST_F(OpenSSLAdapterTest, Tls10OnlyServerIsRefused) {
  {
    // The server side must really speak TLS 1.0 here for the refusal to mean anything.
    TlsServerOptions options;
    options.identity = &pki_->valid;
    options.tls10_only = true;
    TlsTestServer control(options);
    if (!testing::LegacyClientConnects(control.port())) {
      GTEST_SKIP() << "this OpenSSL cannot serve TLS 1.0 even at security level 0";
    }
  }
  Outcome o;
  Run(pki_->valid, "server.arx.test", false, &o, "hello over tls", true);
  ExpectRefused(o);
  // The server did not complete the handshake either, so the client refused during it and not
  // after.
  EXPECT_FALSE(o.handshake_done);
}

TEST_F(OpenSSLAdapterTest, ServersBelowTls12AreRefused) {
  // A server whose newest version is TLS 1.0 or 1.1 answers with that version; the client
  // must end the handshake with a protocol_version alert, whatever this OpenSSL can serve.
  constexpr int kProtocolVersionAlert = 70;
  // On the wire 0x0301 is TLS 1.0 and 0x0302 is TLS 1.1.
  for (uint16_t version : {uint16_t{0x0301}, uint16_t{0x0302}}) {
    SCOPED_TRACE(version);
    testing::FixedVersionHelloServer server(version);
    auto adapter = std::make_unique<OpenSSLAdapter>(
        Thread::Current()->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM));
    ASSERT_EQ(adapter->StartTls("server.arx.test", false), 0);
    SocketRecorder recorder;
    recorder.Attach(adapter.get());
    ASSERT_EQ(adapter->Connect(SocketAddress("127.0.0.1", server.port())), 0);
    ASSERT_TRUE(PumpUntil([&] { return recorder.closed; }));
    EXPECT_TRUE(server.saw_client_hello());
    EXPECT_FALSE(recorder.connected);
    EXPECT_NE(recorder.close_error, 0);
    EXPECT_EQ(adapter->ssl_state(), OpenSSLAdapter::SSL_ERROR);
    adapter.reset();
    // The server thread has the alert once the client is gone at the latest.
    EXPECT_TRUE(PumpUntil([&] { return server.alert() != -1; }));
    EXPECT_EQ(server.alert(), kProtocolVersionAlert);
  }
}

TEST_F(OpenSSLAdapterTest, AllDataIsReadBeforeTheCloseEvent) {
  std::string payload;
  // A TLS record carries at most 16,384 bytes, so over 200,000 bytes need at least 13 records and
  // many reads. The running numbers make a lost or misplaced piece show up in the comparison.
  for (int i = 0; payload.size() < 200000; ++i) payload += std::to_string(i) + ";";
  Outcome o;
  Run(pki_->valid, "server.arx.test", false, &o, payload);
  ExpectAccepted(o, payload);
}

TEST_F(OpenSSLAdapterTest, VerificationCallbackBelongsToItsConnection) {
  // Static storage lets the lambda use the counter without capturing it.
  static std::atomic<int> asked{0};
  auto accept_all = [](X509*) {
    ++asked;
    return true;
  };
  Outcome own;
  Run(pki_->unknown_authority, "server.arx.test", false, &own, "hello over tls", false, false,
      false, accept_all);
  ExpectAccepted(own, "hello over tls");
  EXPECT_GT(asked.load(), 0);
  // Another connection is not affected by it.
  Outcome other;
  // Same certificate and host, but no callback: the refusal shows that the callback alone made the
  // first run succeed.
  Run(pki_->unknown_authority, "server.arx.test", false, &other);
  ExpectRefused(other);
}

TEST_F(OpenSSLAdapterTest, CloseNotifyWithoutTcpCloseEndsTheConnection) {
  Outcome o;
  // The server keeps its TCP side open, so the close event can come only from the TLS
  // close_notify.
  Run(pki_->valid, "server.arx.test", false, &o, "last words", false, false,
      /*hold_tcp_open=*/true);
  ExpectAccepted(o, "last words");
  EXPECT_EQ(o.recorder.close_error, 0);
  // Even an orderly end leaves the adapter in SSL_ERROR, so the state does not tell success from
  // failure; the close error, 0 here, does.
  EXPECT_EQ(o.state_at_end, OpenSSLAdapter::SSL_ERROR);
}

TEST_F(OpenSSLAdapterTest, NoTrafficBeforeTheHandshakeAndRestartableClose) {
  auto adapter = std::make_unique<OpenSSLAdapter>(
      Thread::Current()->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  // True makes TLS restartable: Close goes back to waiting for the next connection. Run passes
  // false.
  ASSERT_EQ(adapter->StartTls("server.arx.test", true), 0);
  EXPECT_EQ(adapter->ssl_state(), OpenSSLAdapter::SSL_WAIT);
  char byte = 'x';
  // Nothing is connected yet. Reporting "would block" tells the caller to try again later, and the
  // byte does not go out unencrypted.
  EXPECT_EQ(adapter->Send(&byte, 1), -1);
  EXPECT_EQ(adapter->GetError(), kErrorWouldBlock);
  EXPECT_EQ(adapter->Recv(&byte, 1), -1);
  EXPECT_EQ(adapter->GetError(), kErrorWouldBlock);
  adapter->Close();
  EXPECT_EQ(adapter->ssl_state(), OpenSSLAdapter::SSL_WAIT);  // ready for the next connection
}

}  // namespace
}  // namespace arx::net
