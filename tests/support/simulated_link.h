// A link to a simulated chat service, for running the connector on a virtual clock (one client
// in a test, a population in a benchmark). Each login is answered at once, the way the session
// answers it once the service has: the service decides (a callback), and the link raises the
// session's signals in the session's order. The service ends links with Drop.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "chat/core/connector_link.h"
#include "virtual_clock.h"

namespace arx::chat::testing {

class SimulatedLink : public ConnectorLink {
 public:
  // What the service makes of a login, or of the resume of a suspended session.
  enum class Answer {
    kOpen,       // a session opens (a resume is refused first, and that session ends)
    kResumed,    // the suspended session goes on; a plain login opens as with kOpen
    kThrottled,  // refused by its login rate limiter (a resume is refused first)
    kRefused,    // nothing listens: the service is down (and a suspended session is over)
    kNoRoute,    // the network does not reach it (a suspended session stays suspended)
  };
  // `resume` tells the resume of a suspended session from a login.
  using Service = std::function<Answer(bool resume)>;

  SimulatedLink(VirtualClock& clock, Service service,
                std::chrono::seconds resume_window = std::chrono::seconds(60))
      : clock_(clock), service_(std::move(service)), resume_window_(resume_window) {}

  // The service ends the link: the session is kept for a resume, or closed.
  void Drop(bool kept_for_resume) {
    if (state_ != LinkState::kOpen) return;
    state_ = LinkState::kIdle;
    if (kept_for_resume) {
      suspended_ = true;
      suspended_at_ = clock_.now();
      SessionSuspended("Socket error");
    } else {
      SessionClosed("Socket error");
    }
  }

  std::future<Result> Login(const std::string&, uint16_t, bool, const LoginCredentials&) override {
    ++logins_;
    if (state_ == LinkState::kOpen) return Ready({true, 2, "warning", "redundant login", ""});
    const bool resume = suspended_;
    const Answer answer = service_(resume);
    if (resume && answer == Answer::kResumed) {
      suspended_ = false;
      state_ = LinkState::kOpen;
      SessionResumed();
      return Ready(Result::Success());
    }
    if (resume && answer != Answer::kNoRoute) {
      // The session the service kept is over: refused, or gone with the service.
      suspended_ = false;
      SessionClosed("Socket error");
    }
    switch (answer) {
      case Answer::kOpen:
      case Answer::kResumed:
        state_ = LinkState::kOpen;
        SessionConnected("sum1001@arx.test/QS", "sum1001");
        return Ready(Result::Success());
      case Answer::kThrottled:
        if (!resume) SessionClosed("Connection throttled by a login rate limiter");
        return Ready({false, 12, "", "", "Connection throttled by a login rate limiter"});
      case Answer::kRefused:
      case Answer::kNoRoute:
        if (!resume) SessionClosed("Socket error");
        return Ready({false, 10, "", "", "Socket error"});
    }
    return Ready({});
  }
  void AbandonLogin() override {}
  bool Logout() override {
    if (state_ != LinkState::kOpen) return false;
    state_ = LinkState::kIdle;
    SessionClosed("Xmpp Client state changed to closed!");
    return true;
  }
  bool SendKeepAlive(std::chrono::milliseconds) override { return state_ == LinkState::kOpen; }
  LinkState link_state() const override { return state_; }
  bool IsSuspended() const override { return suspended_; }
  bool WasReplaced() const override { return false; }
  bool CanResume() override { return suspended_ && clock_.now() - suspended_at_ < resume_window_; }
  bool DropResumption() override {
    if (!suspended_) return false;
    suspended_ = false;
    SessionClosed("Socket error");
    return true;
  }

  // Logins and resume attempts so far.
  int logins() const { return logins_; }

 private:
  static std::future<Result> Ready(const Result& result) {
    std::promise<Result> promise;
    promise.set_value(result);
    return promise.get_future();
  }

  VirtualClock& clock_;
  Service service_;
  std::chrono::seconds resume_window_;
  LinkState state_ = LinkState::kIdle;
  bool suspended_ = false;
  VirtualClock::Clock::time_point suspended_at_{};
  int logins_ = 0;
};

}  // namespace arx::chat::testing
