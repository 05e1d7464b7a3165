/*
 * Runs an XMPP client on a thread of its own and lets test code on another thread wait for what
 * that client does. Start wires up the client's signals and begins the login; the handlers append
 * states, close reports and raw bytes to lists under mutex_ and then signal changed_. The Wait
 * methods sleep on that condition and check again after each change, while the accessors return
 * copies taken under the same lock. Work that touches the client itself goes through RunOnThread.
 */
#include "xmpp_connection.h"

#include <chrono>

#include "dev_service.h"
#include "net/message_handler.h"
#include "net/thread_manager.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/client/xmpp_socket.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/xmpp_auth.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp::testing {

XmppConnection::XmppConnection() = default;

XmppConnection::~XmppConnection() {
  // A connection that goes away ends its stream, as the chat back end does when it stops: a
  // server with stream management keeps a session that just drops, waiting for a resume.
  if (thread_ != nullptr && pump_ != nullptr) {
    RunOnThread([this] {
      {
        // The lock ends with this block: if Close reports Closed before it returns, OnStateChanged
        // takes mutex_ again on the same thread and would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_.empty()) return;  // the client may be gone already
      }
      if (XmppEngine* engine = pump_->Client()->Engine()) engine->Close();
    });
  }
  // The thread stops before the pump goes, so the client is not destroyed while its thread may
  // still be dispatching to it.
  if (thread_ != nullptr) thread_->Stop();
  pump_.reset();
  thread_.reset();
}

ConnectionSettings XmppConnection::Settings(const DevService& service, size_t account) {
  ConnectionSettings settings;
  settings.user = service.accounts.at(account).first;
  settings.domain = service.domain;
  settings.password = std::make_unique<SecretCryptStringImpl>(service.LoginPassword(account));
  settings.resource = "QS";
  settings.tlsMode = TlsMode::Optional;
  settings.allowPlain = true;
  settings.serverAddress = net::SocketAddress(service.host, service.tls_port);
  return settings;
}

// Set record_traffic before this call, as it is read only here. The signals are connected before
// StartLogin so that the first states and bytes are not missed.
void XmppConnection::Start(const ConnectionSettings& settings) {
  thread_ = std::make_unique<XmppThread>();
  net::Thread* previous = net::ThreadManager::CurrentThread();
  // The client's first wake-up goes to the current thread's queue: make that the XMPP thread.
  net::ThreadManager::SetCurrent(thread_.get());
  thread_->Start();
  pump_ = std::make_unique<XmppPump>();
  XmppClient* client = pump_->Client();
  client->StateChanged.Connect(this, &XmppConnection::OnStateChanged);
  if (record_traffic) {
    client->RawInput.Connect(
        static_cast<net::SignalReceiver*>(this),
        [this](const char* bytes, size_t length) { OnRaw(true, bytes, length); });
    client->RawOutput.Connect(
        static_cast<net::SignalReceiver*>(this),
        [this](const char* bytes, size_t length) { OnRaw(false, bytes, length); });
  }
  login_started_ = std::chrono::steady_clock::now();
  pump_->StartLogin(settings, std::make_unique<XmppSocket>(true, socket_buffer),
                    std::make_unique<XmppAuth>());
  net::ThreadManager::SetCurrent(previous);
}

// The Call lives on this stack frame and callers capture locals by reference, so this relies on
// Send returning only after the work has run. Don't call it with mutex_ held, since work that
// triggers a handler would wait for that lock.
void XmppConnection::RunOnThread(std::function<void()> work) {
  Call call(std::move(work));
  thread_->Send(&call);
}

void XmppConnection::OnStateChanged(EngineState state) {
  XmppClient* client = pump_->Client();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
    if (state == EngineState::Closed) {
      Closed report{};
      report.error = client->LastError(&report.subcode);
      // Only the first close stores the resumption data, so this test must come before the
      // push_back.
      if (closed_.empty()) resumption_ = client->Resumption();
      closed_.push_back(report);
    }
    if (state == EngineState::Open) {
      opened_ = std::chrono::steady_clock::now();
      bound_jid_ = client->Jid().ToString();
      outcome_ = client->Engine()->GetResumeOutcome();
      for (const auto& stanza : client->Engine()->TakeReturnedStanzas()) {
        returned_ids_.push_back(stanza->GetAttribute(kQnId));
      }
    }
  }
  // Called with mutex_ released, so the callback may use the accessors. A waiter can see the new
  // state before the callback has finished.
  if (on_state) on_state(client, state);
  changed_.notify_all();
}

void XmppConnection::OnRaw(bool input, const char* bytes, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    traffic_.push_back(Traffic{input, std::string(bytes, length)});
  }
  changed_.notify_all();
}

// The predicate runs with mutex_ held: it must read the fields directly, as calling an accessor
// such as States would deadlock. It is checked before sleeping, so a condition that already holds
// returns at once.
bool XmppConnection::WaitFor(const std::function<bool()>& done, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), done);
}

// Searches the whole history, so a state that has already passed counts too: after Open, Closed,
// waiting for Open succeeds immediately.
bool XmppConnection::WaitForState(EngineState state, int seconds) {
  return WaitFor(
      [&] {
        for (EngineState seen : states_) {
          if (seen == state) return true;
        }
        return false;
      },
      seconds);
}

bool XmppConnection::WaitForClosed(EngineError error, int seconds) {
  return WaitFor(
      [&] {
        for (const Closed& report : closed_) {
          if (report.error == error) return true;
        }
        return false;
      },
      seconds);
}

std::vector<EngineState> XmppConnection::States() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

bool XmppConnection::WaitForTraffic(
    const std::function<bool(const std::string& input, const std::string& output)>& done,
    int seconds) {
  return WaitFor(
      [&] {
        std::string input, output;
        // Joining all chunks on each check lets a match span two reads, such as "<a" followed by
        // "/>".
        for (const Traffic& t : traffic_) (t.input ? input : output) += t.bytes;
        return done(input, output);
      },
      seconds);
}

bool XmppConnection::WaitOnThread(const std::function<bool(XmppClient* client)>& done,
                                  int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    size_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the check, so a change during it is not lost: with 5 entries seen and a
      // sixth arriving while done runs, the wait below ends at once. This works because both lists
      // only grow.
      seen = traffic_.size() + states_.size();
    }
    bool holds = false;
    RunOnThread([&] { holds = done(pump_->Client()); });
    if (holds) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline,
                             [&] { return traffic_.size() + states_.size() != seen; })) {
      return false;
    }
  }
}

ResumeOutcome XmppConnection::Outcome() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

std::vector<std::string> XmppConnection::ReturnedIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return returned_ids_;
}

std::shared_ptr<const StreamResumption> XmppConnection::Resumption() {
  std::lock_guard<std::mutex> lock(mutex_);
  return resumption_;
}

std::vector<XmppConnection::Closed> XmppConnection::ClosedReports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::vector<XmppConnection::Traffic> XmppConnection::TrafficLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return traffic_;
}

std::string XmppConnection::RawInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const Traffic& t : traffic_) {
    if (t.input) all += t.bytes;
  }
  return all;
}

std::chrono::steady_clock::duration XmppConnection::LoginTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unset opened_ means the stream never opened, which gives a zero duration.
  if (opened_ == std::chrono::steady_clock::time_point()) return {};
  return opened_ - login_started_;
}

std::string XmppConnection::BoundJid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_jid_;
}

}  // namespace arx::xmpp::testing
