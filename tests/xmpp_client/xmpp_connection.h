// One connection driven as the chat back end drives it: an XmppThread made current for the
// starting thread, a pump with its client, a TLS XmppSocket and an XmppAuth, the client's
// signals connected before StartLogin. What the signals report is recorded for the test
// thread to wait on and read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/message_handler.h"
#include "net/signal.h"
#include "xmpp/client/connection_settings.h"
#include "xmpp/client/xmpp_pump.h"
#include "xmpp/client/xmpp_thread.h"
#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_engine.h"

namespace arx::xmpp {
class XmppClient;
}

namespace arx::xmpp::testing {

struct DevService;

// A message handler that runs a function, for work sent to a thread.
class Call : public net::MessageHandler {
 public:
  explicit Call(std::function<void()> work) : work_(std::move(work)) {}
  void OnMessage(net::Message*) override { work_(); }

 private:
  std::function<void()> work_;
};

class XmppConnection : public net::SignalReceiver {
 public:
  // Raw traffic in the order it passed, tagged by direction.
  struct Traffic {
    bool input;
    std::string bytes;
  };
  struct Closed {
    EngineError error;
    int subcode;
  };

  XmppConnection();
  // Ends the stream of an open session, stops the thread, then deletes the pump (client,
  // engine, socket), then the thread.
  ~XmppConnection() override;

  static ConnectionSettings Settings(const DevService& service, size_t account);

  // Runs on the XMPP thread for every state change, after it was recorded.
  std::function<void(XmppClient* client, EngineState state)> on_state;
  // Whether Start connects the recording of raw traffic; throughput benchmarks switch it off,
  // for a copy of every read and write under a lock is the harness's cost, not the client's.
  bool record_traffic = true;
  // The output the socket holds while the network cannot take it; a hostile peer that writes
  // stanzas of megabytes raises it.
  size_t socket_buffer = 1 << 20;

  void Start(const ConnectionSettings& settings);
  // Runs `work` on the XMPP thread and returns when it has run.
  void RunOnThread(std::function<void()> work);
  // Waits until `done` holds (checked under the lock); false after `seconds`.
  bool WaitFor(const std::function<bool()>& done, int seconds = 20);
  bool WaitForState(EngineState state, int seconds = 20);
  // Waits for a Closed report whose LastError is `error`.
  bool WaitForClosed(EngineError error, int seconds = 20);
  // Waits until `done` holds for all input and all output so far.
  bool WaitForTraffic(
      const std::function<bool(const std::string& input, const std::string& output)>& done,
      int seconds = 20);
  // Waits until `done` holds for the client, checked on the XMPP thread now and after each
  // change of the traffic or the state; false after `seconds`. Only while the client lives.
  bool WaitOnThread(const std::function<bool(XmppClient* client)>& done, int seconds = 20);

  // Snapshots, taken under the lock.
  std::vector<EngineState> States();
  std::vector<Closed> ClosedReports();
  std::vector<Traffic> TrafficLog();
  std::string RawInput();
  std::string BoundJid();
  // From StartLogin to the Open report; zero before it opened.
  std::chrono::steady_clock::duration LoginTime();
  // How the session began, and what a refused resume gave back, taken at the Open report.
  ResumeOutcome Outcome();
  std::vector<std::string> ReturnedIds();
  // What the client left for a resume at its first Closed report; null before it or when it
  // left nothing.
  std::shared_ptr<const StreamResumption> Resumption();

  std::mutex& mutex() { return mutex_; }
  void Notify() { changed_.notify_all(); }

  XmppPump* pump() const { return pump_.get(); }
  XmppThread* thread() const { return thread_.get(); }

 private:
  void OnStateChanged(EngineState state);
  void OnRaw(bool input, const char* bytes, size_t length);

  std::unique_ptr<XmppThread> thread_;
  std::unique_ptr<XmppPump> pump_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineState> states_;
  std::vector<Closed> closed_;
  std::vector<Traffic> traffic_;
  std::string bound_jid_;
  ResumeOutcome outcome_ = ResumeOutcome::kNone;
  std::vector<std::string> returned_ids_;
  std::shared_ptr<const StreamResumption> resumption_;
  std::chrono::steady_clock::time_point login_started_;
  std::chrono::steady_clock::time_point opened_;
};

}  // namespace arx::xmpp::testing
