// The connector's reconnect scheduling on a virtual clock, over a simulated link: each attempt
// comes as long after the last as the delay its log line gives, each delay drawn within its
// step; the first resume after a healthy link goes at once.
#include "chat/core/connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <regex>
#include <vector>

#include "chat/core/auth_credentials.h"
#include "log_capture.h"
#include "runtime/app_module.h"
#include "simulated_link.h"
#include "virtual_clock_services.h"

namespace arx::chat {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedLink;
using testing::VirtualClock;
using Answer = SimulatedLink::Answer;

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Orvo::Client::Api::AuthResourcePlain plain{"sum1001", "secret", {}};
    credentials_->SetPlain(plain);
    // The middle of each range: 1, 3, 6, 12, 24, 45, 45 for the default steps.
    connector_ = std::make_unique<Connector>(
        services_, link_, credentials_, debug_, Connector::SessionHandlers{},
        [](uint32_t low, uint32_t high) { return (low + high) / 2; });
    connector_->OnCredentialsReceived();
    clock_.RunFor(0s);
    ASSERT_TRUE(connector_->IsConnected());
    attempts_.clear();
  }
  void TearDown() override { connector_->ProcessEvent(Connector::kShutdown); }

  // The delays the log lines gave since the last call, in seconds.
  std::vector<long> LoggedDelays() {
    static const std::regex line("next reconnection attempt will be in (-?[0-9]+) seconds");
    std::vector<long> delays;
    std::vector<testing::LogCapture::Line> lines = log_.lines();
    for (size_t i = lines_seen_; i < lines.size(); ++i) {
      std::smatch match;
      if (std::regex_match(lines[i].text, match, line)) delays.push_back(std::stol(match[1]));
    }
    lines_seen_ = lines.size();
    return delays;
  }
  // The gaps between the drop and each attempt, and between attempts, in seconds.
  std::vector<long> Gaps(VirtualClock::Clock::time_point from) const {
    std::vector<long> gaps;
    for (VirtualClock::Clock::time_point at : attempts_) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - from).count());
      from = at;
    }
    return gaps;
  }

  VirtualClock clock_;
  testing::VirtualClockServices services_{clock_};
  runtime::AppModule app_;
  std::shared_ptr<AuthCredentials> credentials_ = std::make_shared<AuthCredentials>(app_);
  std::shared_ptr<Orvo::Client::Api::DebugResource> debug_ =
      std::make_shared<Orvo::Client::Api::DebugResource>();
  // The service's answers to the coming attempts, in order; a session opens once they are out.
  std::deque<Answer> answers_;
  std::vector<VirtualClock::Clock::time_point> attempts_;
  std::shared_ptr<SimulatedLink> link_ = std::make_shared<SimulatedLink>(clock_, [this](bool) {
    attempts_.push_back(clock_.now());
    if (answers_.empty()) return Answer::kOpen;
    Answer next = answers_.front();
    answers_.pop_front();
    return next;
  });
  testing::LogCapture log_;
  size_t lines_seen_ = 0;
  std::unique_ptr<Connector> connector_;
};

TEST_F(ConnectorTest, EachReconnectComesAfterTheDelayItsLineGivesDrawnWithinItsStep) {
  answers_ = {Answer::kRefused, Answer::kThrottled, Answer::kRefused, Answer::kThrottled,
              Answer::kRefused};
  LoggedDelays();
  const VirtualClock::Clock::time_point dropped = clock_.now();
  link_->Drop(false);
  clock_.RunFor(300s);
  const std::vector<long> drawn = {1, 3, 6, 12, 24, 45};
  EXPECT_EQ(LoggedDelays(), drawn);
  EXPECT_EQ(Gaps(dropped), drawn);
  EXPECT_TRUE(connector_->IsConnected());

  // The success brought the step back to the minimum.
  attempts_.clear();
  const VirtualClock::Clock::time_point again = clock_.now();
  link_->Drop(false);
  clock_.RunFor(10s);
  EXPECT_EQ(LoggedDelays(), std::vector<long>{1});
  EXPECT_EQ(Gaps(again), std::vector<long>{1});
  EXPECT_TRUE(connector_->IsConnected());
}

TEST_F(ConnectorTest, AfterAHealthyLinkTheFirstResumeGoesAtOnceAndTheNextAreDrawn) {
  clock_.RunFor(30s);
  answers_ = {Answer::kNoRoute, Answer::kNoRoute, Answer::kResumed};
  LoggedDelays();
  const VirtualClock::Clock::time_point dropped = clock_.now();
  link_->Drop(true);
  clock_.RunFor(0s);
  EXPECT_TRUE(connector_->IsResuming());
  clock_.RunFor(30s);
  EXPECT_EQ(LoggedDelays(), (std::vector<long>{0, 1, 3}));
  EXPECT_EQ(Gaps(dropped), (std::vector<long>{0, 1, 3}));
  EXPECT_TRUE(connector_->IsConnected());
  EXPECT_FALSE(connector_->IsResuming());
}

// A service that restarted has forgotten the session: the resume at once finds nothing
// listening, the session is over, and the login that follows keeps the back-off.
TEST_F(ConnectorTest, AResumeThatFindsTheServiceGoneGoesOnAsALostLink) {
  clock_.RunFor(30s);
  answers_ = {Answer::kRefused, Answer::kThrottled};
  LoggedDelays();
  const VirtualClock::Clock::time_point dropped = clock_.now();
  link_->Drop(true);
  clock_.RunFor(30s);
  EXPECT_EQ(LoggedDelays(), (std::vector<long>{0, 1, 3}));
  EXPECT_EQ(Gaps(dropped), (std::vector<long>{0, 1, 3}));
  EXPECT_TRUE(connector_->IsConnected());
  EXPECT_FALSE(link_->IsSuspended());
}

}  // namespace
}  // namespace arx::chat
