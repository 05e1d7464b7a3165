// The session wrapper against the development chat service, driven from a
// test thread as the plugin drives it: the login promise, the link states and
// signals, the traffic filters and the teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "chat/core/xmpp_session.h"
#include "dev_service.h"
#include "net/openssl_adapter.h"
#include "null_plugin_services.h"
#include "xmpp/engine/base64.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat {
namespace {

using namespace std::chrono_literals;
using Orvo::Client::XmppResult;

// The plugin's services as far as the session uses them: jobs run at once on
// the calling thread, a yield is a short pause.
class TestServices : public testing::NullPluginServices {
 public:
  // The body has finished by the time this returns, so a caller holding a lock that the body also
  // takes would block itself.
  void QueueJob(const std::string&, uint64_t, std::function<void()> body) override { body(); }
  // A timeout leaves the future valid, so it can be waited on again. A ready one is consumed by
  // get() and cannot be read twice.
  ChatResult<XmppResult> AwaitResult(std::future<XmppResult>& result, uint32_t seconds) override {
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      return ChatFailure::Timeout();
    }
    return result.get();
  }
  void Yield() override {
    ++yields;
    std::this_thread::yield();
  }

  std::atomic<int> yields{0};
};

// Everything the session's signals report, for the test thread to wait on.
class Recorder : public net::SignalReceiver {
 public:
  // The callbacks capture this and can run on the session's thread, so what they touch is guarded
  // by mutex_. Each event becomes one string starting with "connected " or "closed ", the prefixes
  // the tests match on.
  explicit Recorder(XmppSession& session) {
    session.SessionConnected.Connect(
        this, std::function<void(const std::string&, const std::string&)>(
                  [this](const std::string& address, const std::string& name) {
                    Add("connected " + address + " " + name);
                  }));
    session.SessionClosed.Connect(
        this, std::function<void(const std::string&)>(
                  [this](const std::string& reason) { Add("closed " + reason); }));
    session.OutboundText.Connect(
        this, std::function<void(const char*, size_t)>([this](const char* bytes, size_t length) {
          // Outbound text is only collected, without waking waiters: WaitForCount counts events,
          // not traffic.
          std::lock_guard<std::mutex> lock(mutex_);
          outbound_ += std::string(bytes, length);
        }));
  }
  // The session's thread may still raise a signal: let it finish before the
  // members it reaches go.
  ~Recorder() override { DisconnectAllSignals(); }

  // The lock is released before notifying, so a woken waiter does not run straight into a mutex
  // still held here.
  void Add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // The count is the total since construction, not the number of new events, so an event that
  // arrived before the call still counts. Returns false if 20 seconds pass first.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
  }
  // Returns a copy, so a test can index into it while the session's thread goes on adding events.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string outbound() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outbound_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string outbound_;
};

class XmppSessionProsodyTest : public ::testing::Test {
 protected:
  // The service is loaded first because ca_file comes from it. OpenSSL takes its default trust
  // file from SSL_CERT_FILE, so the variable has to be in place before a login verifies the
  // service's certificate. A failed load ends SetUp and the test body is not run.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xmpp::testing::DevService::Load(&service_, &error)) << error;
    setenv("SSL_CERT_FILE", service_.ca_file.c_str(), 1);
    net::OpenSSLAdapter::InitializeSSL();
  }

  // The prefix goes in front of the account's password, not its name. An index beyond the loaded
  // accounts throws from at().
  LoginCredentials Account(size_t index, const std::string& prefix = "AIR_") {
    return LoginCredentials::Plain(service_.accounts.at(index).first,
                                   prefix + service_.accounts.at(index).second);
  }

  xmpp::testing::DevService service_;
  // Each test makes its session as a local, so these members outlive the session that was given
  // them.
  TestServices services_;
  std::shared_ptr<Orvo::Client::Api::DebugResource> debug_ =
      std::make_shared<Orvo::Client::Api::DebugResource>();
};

TEST_F(XmppSessionProsodyTest, LoginOpensTheSessionAndLogoutClosesIt) {
  XmppSession session(services_, debug_);
  // Declared after the session, so it is destroyed first and disconnects while the signals still
  // exist.
  Recorder recorder(session);
  auto promised = session.Login(service_.host, service_.tls_port, false, Account(0));
  // A second login while the first runs is refused at once.
  auto second = session.Login(service_.host, service_.tls_port, false, Account(0));
  // A zero wait proves the refusal was already there when Login returned. The first login is
  // unaffected and still succeeds below.
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  XmppResult refused = second.get();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.condition, "login failure");

  ASSERT_EQ(promised.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(promised.get(), XmppResult::Success());
  EXPECT_EQ(session.link_state(), LinkState::kOpen);
  // The promise and the signal are waited for separately, so the test does not depend on which
  // comes first.
  ASSERT_TRUE(recorder.WaitForCount(1));
  // rfind with position 0 is a prefix test: whatever follows "/QS" in the address, and the name
  // after it, is left open.
  EXPECT_EQ(
      recorder.events()[0].rfind("connected " + service_.accounts[0].first + "@arx.test/QS", 0), 0u)
      << recorder.events()[0];

  // Once the session is open, another login counts as a success with a warning, unlike the one
  // refused while the first was still running.
  auto redundant = session.Login(service_.host, service_.tls_port, false, Account(0)).get();
  EXPECT_EQ(redundant, (XmppResult{true, 2, "warning", "redundant login", "already connected"}));

  EXPECT_TRUE(session.SendKeepAlive());
  EXPECT_TRUE(session.Logout());
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.events()[1].rfind("closed ", 0), 0u);
  EXPECT_EQ(session.link_state(), LinkState::kIdle);
  // After logout the session stays usable as an object: calls report that there is no link, and
  // they add no third event.
  EXPECT_FALSE(session.SendKeepAlive());
  xmpp::XmlElement message(xmpp::QualifiedName("jabber:client", "message"));
  EXPECT_EQ(session.Send(message), xmpp::XmppReturn::BadState);
  EXPECT_EQ(recorder.events().size(), 2u);
}

TEST_F(XmppSessionProsodyTest, RefusedPasswordFulfilsThePromiseWithTheCondition) {
  XmppSession session(services_, debug_);
  Recorder recorder(session);
  auto promised =
      session.Login(service_.host, service_.tls_port, false,
                    LoginCredentials::Plain(service_.accounts.at(0).first, "AIR_wrong-password"));
  ASSERT_EQ(promised.wait_for(20s), std::future_status::ready);
  XmppResult result = promised.get();
  EXPECT_FALSE(result.success);
  // The service's condition arrives in text here, with code 4 telling the kind of failure.
  EXPECT_EQ(result.code, 4u);
  EXPECT_EQ(result.text, "not-authorized");
  // A failed login raises a signal too, though which one is left open.
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(session.link_state(), LinkState::kIdle);
  // The next login is not refused because of the failed one.
  auto next = session.Login(service_.host, service_.tls_port, false, Account(0));
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(next.get().success);
}

TEST_F(XmppSessionProsodyTest, TrafficNeverShowsThePasswordOrItsEncoding) {
  XmppSession session(services_, debug_);
  Recorder recorder(session);
  LoginCredentials credentials = Account(1);
  // Copied by pointer and size, so the password buffer needs no terminating zero.
  std::string password(credentials.password.data(), credentials.password.size());
  auto promised = session.Login(service_.host, service_.tls_port, false, credentials);
  ASSERT_EQ(promised.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(promised.get().success);
  std::string outbound = recorder.outbound();
  // Without this check an empty trace would pass all the searches below.
  EXPECT_NE(outbound.find("<auth"), std::string::npos) << outbound;
  EXPECT_EQ(outbound.find(password), std::string::npos);
  std::string user = service_.accounts[1].first;
  // SASL PLAIN sends identity, user and password separated by zero bytes, then Base64 encoded. The
  // list covers an empty identity, the full address as identity, and the password alone. The
  // leading zero needs std::string(1, '\0'), since a "\0" literal would convert to an empty
  // string.
  for (const std::string& secret :
       {xmpp::Base64::Encode(std::string(1, '\0') + user + '\0' + password),
        xmpp::Base64::Encode(user + "@arx.test" + '\0' + user + '\0' + password),
        xmpp::Base64::Encode(password)}) {
    EXPECT_EQ(outbound.find(secret), std::string::npos) << secret;
  }
}

TEST_F(XmppSessionProsodyTest, AbandonedLoginLetsTheNextOneStart) {
  XmppSession session(services_, debug_);
  Recorder recorder(session);
  // Nothing listens on port 1, so the attempt is still connecting or has
  // failed; either way abandoning it leaves the session idle.
  auto stuck = session.Login("127.0.0.1", 1, false, Account(0));
  session.AbandonLogin();
  // Abandoning must still fulfil the promise, or a caller waiting on this future would hang.
  ASSERT_EQ(stuck.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stuck.get().success);
  EXPECT_EQ(session.link_state(), LinkState::kIdle);
  auto next = session.Login(service_.host, service_.tls_port, false, Account(0));
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(next.get().success);
  session.Close();
  EXPECT_EQ(session.link_state(), LinkState::kIdle);
  // The abandoned attempt may have left an event of its own, so the last event is checked instead
  // of a fixed index.
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.events().back().rfind("closed ", 0), 0u);
}

// A second login of the account takes the session over (the server's stream error
// "conflict"): the first session is over, not suspended for a resume that would push the
// second out in turn. Its next login takes the session back.
TEST_F(XmppSessionProsodyTest, SessionReplacedByAnotherLoginIsOverNotSuspended) {
  XmppSession first(services_, debug_);
  Recorder first_events(first);
  ASSERT_TRUE(first.Login(service_.host, service_.tls_port, false, Account(2)).get().success);
  ASSERT_TRUE(first_events.WaitForCount(1));
  XmppSession second(services_, debug_);
  Recorder second_events(second);
  ASSERT_TRUE(second.Login(service_.host, service_.tls_port, false, Account(2)).get().success);

  ASSERT_TRUE(first_events.WaitForCount(2));
  EXPECT_EQ(first_events.events()[1].rfind("closed ", 0), 0u) << first_events.events()[1];
  EXPECT_TRUE(first.WasReplaced());
  EXPECT_FALSE(first.IsSuspended());
  EXPECT_FALSE(first.CanResume());
  EXPECT_EQ(first.link_state(), LinkState::kIdle);
  EXPECT_FALSE(second.WasReplaced());

  ASSERT_TRUE(first.Login(service_.host, service_.tls_port, false, Account(2)).get().success);
  EXPECT_FALSE(first.WasReplaced());
  ASSERT_TRUE(second_events.WaitForCount(2));
  EXPECT_TRUE(second.WasReplaced());
  EXPECT_FALSE(second.IsSuspended());
}

}  // namespace
}  // namespace arx::chat
