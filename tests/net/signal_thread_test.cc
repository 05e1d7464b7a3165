#include "net/signal_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace arx::net {
namespace {

struct Probe {
  std::atomic<bool> work_started{false};
  std::atomic<bool> work_finished{false};
  std::atomic<bool> stop_called{false};
  std::thread::id done_on;
  bool work_done_hook = false;
  int work_done_signals = 0;
  bool deleted = false;
};

// Work that runs until the worker is asked to quit, or at once when `block` is false.
class TestWork : public SignalThread {
 public:
  TestWork(Probe* probe, bool block) : probe_(probe), block_(block) {}

 protected:
  ~TestWork() override { probe_->deleted = true; }
  void DoWork() override {
    probe_->work_started = true;
    while (block_ && !worker()->IsQuitting()) std::this_thread::yield();
    probe_->work_finished = true;
  }
  void OnWorkStop() override { probe_->stop_called = true; }
  void OnWorkDone() override {
    probe_->work_done_hook = true;
    probe_->done_on = std::this_thread::get_id();
  }

 private:
  Probe* probe_;
  bool block_;
};

struct DoneCounter : SignalReceiver {
  explicit DoneCounter(Probe* probe) : probe(probe) {}
  void OnDone(SignalThread*) { ++probe->work_done_signals; }
  Probe* probe;
};

// Starts work whose done signal `counter` counts; a blocking one is running on return.
TestWork* StartWork(Probe* probe, DoneCounter* counter, bool block) {
  auto* work = new TestWork(probe, block);
  work->WorkDone.Connect(counter, &DoneCounter::OnDone);
  work->Start();
  while (block && !probe->work_started) std::this_thread::yield();
  return work;
}

// Processes the calling thread's messages until `done` holds or ten seconds pass.
bool PumpUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Thread::Current()->ProcessMessages(5);
  }
  return true;
}

TEST(SignalThreadTest, ReportsWorkDoneOnTheStartingThread) {
  Probe probe;
  DoneCounter counter(&probe);
  TestWork* work = StartWork(&probe, &counter, false);
  ASSERT_TRUE(PumpUntil([&] { return probe.work_done_signals == 1; }));
  EXPECT_TRUE(probe.work_done_hook);
  EXPECT_EQ(probe.done_on, std::this_thread::get_id());
  EXPECT_FALSE(probe.deleted);
  work->Destroy(false);  // complete: goes at once
  EXPECT_TRUE(probe.deleted);
}

TEST(SignalThreadTest, DestroyWithWaitWhileWorkingStopsTheWorkerFirst) {
  Probe probe;
  DoneCounter counter(&probe);
  TestWork* work = StartWork(&probe, &counter, true);
  work->Destroy(true);
  EXPECT_TRUE(probe.stop_called);
  EXPECT_TRUE(probe.work_finished);  // the worker has stopped before Destroy returned
  EXPECT_TRUE(probe.deleted);
  Thread::Current()->ProcessMessages(20);  // a queued done message must not arrive
  EXPECT_EQ(probe.work_done_signals, 0);
}

TEST(SignalThreadTest, DestroyWithoutWaitGoesWhenTheWorkEnds) {
  Probe probe;
  DoneCounter counter(&probe);
  TestWork* work = StartWork(&probe, &counter, true);
  work->Destroy(false);
  EXPECT_FALSE(probe.deleted);
  ASSERT_TRUE(PumpUntil([&] { return probe.deleted; }));
  EXPECT_TRUE(probe.work_finished);
  EXPECT_EQ(probe.work_done_signals, 0);
}

TEST(SignalThreadTest, DestroyBeforeStartDeletesAtOnce) {
  Probe probe;
  auto* work = new TestWork(&probe, false);
  work->Destroy(true);
  EXPECT_TRUE(probe.deleted);
  EXPECT_FALSE(probe.work_started);
}

}  // namespace
}  // namespace arx::net
