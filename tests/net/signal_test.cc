/*
 * Checks how a signal treats its receivers: they run in the order they connected, a connection
 * ends when either side is destroyed, and a receiver may change the connections or destroy the
 * signal from inside a raise. The cases log or count calls and compare the result after raising.
 * The last one raises on one thread while another connects and disconnects, which is what the
 * LocalMultiThreaded policy is tested for.
 */
#include "net/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace arx::net {
namespace {

struct Recorder : SignalReceiver {
  explicit Recorder(std::vector<std::string>* log, std::string name)
      : log(log), name(std::move(name)) {}
  void OnValue(int value) { log->push_back(name + ":" + std::to_string(value)); }
  std::vector<std::string>* log;
  std::string name;
};

TEST(SignalTest, CallsReceiversInConnectionOrderWithArguments) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b");
  Signal1<int> signal;
  signal.Connect(&a, &Recorder::OnValue);
  signal.Connect(&b, &Recorder::OnValue);
  signal(7);
  signal.Raise(8);
  EXPECT_EQ(log, (std::vector<std::string>{"a:7", "b:7", "a:8", "b:8"}));
}

TEST(SignalTest, DestroyedReceiverIsDisconnected) {
  std::vector<std::string> log;
  Signal1<int> signal;
  Recorder keep(&log, "keep");
  {
    Recorder gone(&log, "gone");
    signal.Connect(&gone, &Recorder::OnValue);
    signal.Connect(&keep, &Recorder::OnValue);
  }
  signal(1);
  EXPECT_EQ(log, std::vector<std::string>{"keep:1"});
}

TEST(SignalTest, DestroyedSignalForgetsItsReceivers) {
  std::vector<std::string> log;
  Recorder receiver(&log, "r");
  {
    Signal1<int> first;
    first.Connect(&receiver, &Recorder::OnValue);
  }
  Signal1<int> second;
  second.Connect(&receiver, &Recorder::OnValue);
  second(2);
  EXPECT_EQ(log, std::vector<std::string>{"r:2"});
  // The receiver's destructor must not reach back into the dead signal (ASan watches).
}

// Receivers that change the connection list while the signal is being raised.
TEST(SignalTest, ReceiversMayDisconnectDuringEmission) {
  struct Case {
    const char* name;
    int disconnect;  // 0: itself, 1: the next receiver, 2: everyone
    std::vector<std::string> first, second;
  };
  const Case cases[] = {
      {"self", 0, {"a", "b", "c"}, {"b", "c"}},
      {"next", 1, {"a", "c"}, {"a", "c"}},
      {"all", 2, {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal0<> signal;
    std::vector<std::string> log;
    SignalReceiver a, b, r;
    signal.Connect(&a, [&] {
      log.push_back("a");
      if (c.disconnect == 0) signal.Disconnect(&a);
      // b is removed before its turn in the running raise, so the log is a, c both times; c shows
      // that the walk over the connections goes on past the gap.
      if (c.disconnect == 1) signal.Disconnect(&b);
      if (c.disconnect == 2) signal.DisconnectAll();
    });
    signal.Connect(&b, [&] { log.push_back("b"); });
    signal.Connect(&r, [&] { log.push_back("c"); });
    signal();
    EXPECT_EQ(log, c.first);
    log.clear();
    signal();
    EXPECT_EQ(log, c.second);
  }
}

TEST(SignalTest, ReceiverConnectedDuringEmissionRunsFromTheNextRaise) {
  Signal0<> signal;
  SignalReceiver a, b;
  int b_calls = 0;
  bool connected = false;
  signal.Connect(&a, [&] {
    // Without this guard a second raise would connect b again; with it, the count of 1 below comes
    // from the single connection made in the first raise.
    if (connected) return;
    connected = true;
    signal.Connect(&b, [&] { ++b_calls; });
  });
  signal();
  EXPECT_EQ(b_calls, 0);
  signal();
  EXPECT_EQ(b_calls, 1);
}

TEST(SignalTest, OwnerMayBeDestroyedByAReceiver) {
  auto signal = std::make_unique<Signal0<>>();
  SignalReceiver a, b;
  bool b_called = false;
  // The signal dies while its own call is still on the stack, so after this receiver returns the
  // raise may not read the signal's members or go on to b.
  signal->Connect(&a, [&] { signal.reset(); });
  signal->Connect(&b, [&] { b_called = true; });
  (*signal)();
  EXPECT_EQ(signal, nullptr);
  EXPECT_FALSE(b_called);
}

TEST(SignalTest, LockedSignalToleratesConcurrentConnectAndRaise) {
  Signal1<int, LocalMultiThreaded> signal;
  SignalReceiver fixed;
  std::atomic<int> sum{0};
  signal.Connect(&fixed, [&](int v) { sum += v; });
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};  // connections the churn thread made and dropped
  std::thread churn([&] {
    while (!stop) {
      {
        SignalReceiver transient;
        signal.Connect(&transient, [](int) {});
      }  // disconnects on destruction, racing with the raises below
      ++cycles;
    }
  });
  // The raises begin once the churn runs and go on until it has churned some more, so the
  // two overlap however the threads are scheduled.
  while (cycles == 0) std::this_thread::yield();
  const int first = cycles;
  int raises = 0;
  // Both conditions must be met: with first at 5, the loop runs until 2000 raises are done and
  // cycles has reached 105.
  while (raises < 2000 || cycles < first + 100) {
    signal(1);
    ++raises;
  }
  stop = true;
  churn.join();
  // fixed stays connected throughout and adds 1 per raise, while the transient receivers add
  // nothing, so a skipped or doubled call shows as a difference.
  EXPECT_EQ(sum, raises);
}

}  // namespace
}  // namespace arx::net
