/*
 * Checks a message-loop thread: posted messages run on it in order, Send blocks until the target
 * has handled the message, and pending senders are released when their message can no longer be
 * handled. Handlers run on the target thread, so shared results are atomic, locked, or read only
 * after Send, Stop or a join. Cases that need a send to stay pending use a Thread that is never
 * started and a WatchedServer, whose wake-up count shows that the sender has queued its message.
 */
#include "net/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/auto_thread.h"
#include "net/message_handler.h"
#include "net/physical_socket_server.h"
#include "net/thread_manager.h"

namespace arx::net {
namespace {

// Runs a function for each message it gets.
struct FunctionHandler : MessageHandler {
  explicit FunctionHandler(std::function<void(Message*)> f) : f(std::move(f)) {}
  void OnMessage(Message* message) override { f(message); }
  std::function<void(Message*)> f;
};

// live counts the objects in existence, which lets a case see whether a message's data has been
// destroyed: 1 while it is held, 0 after.
struct CountedData : MessageData {
  explicit CountedData(std::atomic<int>* live) : live(live) { ++*live; }
  ~CountedData() override { --*live; }
  std::atomic<int>* live;
};

// Waits until `done` holds; gives up after ten seconds so a hang fails instead of blocking.
bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadTest, PostedMessagesRunOnTheThreadInOrder) {
  Thread thread;
  std::mutex mutex;
  std::vector<uint32_t> ids;
  std::atomic<bool> on_thread{true};
  FunctionHandler handler([&](Message* m) {
    if (Thread::Current() != &thread || !thread.IsCurrent()) on_thread = false;
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(m->id);
  });
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.Start());  // already running
  for (uint32_t id = 0; id < 50; ++id) thread.Post(&handler, id);
  thread.PostDelayed(5, &handler, 1000);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size() == 51;
  }));
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(on_thread);
  for (uint32_t id = 0; id < 50; ++id) EXPECT_EQ(ids[id], id);
  EXPECT_EQ(ids[50], 1000u);
}

TEST(ThreadTest, SendRunsOnTheTargetAndReturnsAfterIt) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  std::atomic<int> live{0};
  std::thread::id ran_on;
  // ran_on is a plain variable, which is enough because Send returns only after this handler has
  // run.
  FunctionHandler handler([&](Message* m) { ran_on = std::this_thread::get_id(); });
  thread.Send(&handler, 1, std::make_unique<CountedData>(&live));
  // Send returned, so the handler has run on the target and the data is gone.
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(live, 0);
  thread.Stop();
}

TEST(ThreadTest, SendToTheCallingThreadRunsAtOnce) {
  Thread* current = Thread::Current();
  ASSERT_NE(current, nullptr);
  bool ran = false;
  FunctionHandler handler([&](Message*) { ran = true; });
  current->Send(&handler, 1);  // nothing processes this queue; it must not wait
  EXPECT_TRUE(ran);
  EXPECT_EQ(current->GetDelay(), kForever);
}

TEST(ThreadTest, SendFromAThreadWithoutThreadObjectLeavesItWithout) {
  Thread target;
  ASSERT_TRUE(target.Start());
  std::atomic<bool> ran{false};
  FunctionHandler handler([&](Message*) { ran = true; });
  // A bare std::thread has no Thread object. Send may need one while it blocks, but must leave
  // none behind, hence the same check before and after.
  std::thread plain([&] {
    ASSERT_EQ(ThreadManager::CurrentThread(), nullptr);
    target.Send(&handler, 1);
    EXPECT_TRUE(ran);
    EXPECT_EQ(ThreadManager::CurrentThread(), nullptr);
  });
  plain.join();
  target.Stop();
}

// Both handlers block in Send while the other thread is inside its own handler, so neither message
// loop is running. The replies reach 2 only if a thread blocked in Send still handles the sends
// that arrive for it.
TEST(ThreadTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  Thread a, b;
  std::atomic<int> arrived{0};
  std::atomic<int> replies{0};
  FunctionHandler reply([&](Message*) { ++replies; });
  // Each thread's handler waits until both are inside a handler, then sends to the other.
  FunctionHandler on_a([&](Message*) {
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
    b.Send(&reply, 1);
  });
  FunctionHandler on_b([&](Message*) {
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
    a.Send(&reply, 2);
  });
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  a.Post(&on_a);
  b.Post(&on_b);
  EXPECT_TRUE(WaitFor([&] { return replies == 2; }));
  a.Stop();
  b.Stop();
}

// Counts wake-ups, to see when a sender has queued its synchronous send.
struct WatchedServer : PhysicalSocketServer {
  void WakeUp() override {
    ++wakes;
    PhysicalSocketServer::WakeUp();
  }
  std::atomic<int> wakes{0};
};

TEST(ThreadTest, ClearReleasesPendingSendsOfTheHandlerOnly) {
  WatchedServer server;
  Thread target(&server);  // never started: sends to it stay pending
  std::atomic<int> live{0};
  std::atomic<bool> handled{false};
  std::atomic<bool> returned{false};
  FunctionHandler handler([&](Message*) { handled = true; });
  FunctionHandler other([&](Message*) {});
  target.Post(&other, 7);
  // Post may already have woken the server, so the wait below looks for a count above this one.
  const int wakes = server.wakes;
  std::thread sender([&] {
    target.Send(&handler, 1, std::make_unique<CountedData>(&live));
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return server.wakes > wakes; }));
  EXPECT_FALSE(returned);
  MessageList removed;
  target.Clear(&other, 99, &removed);  // another handler's id: the sender stays blocked
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(live, 1) << "the pending send's data is still there";
  // kMessageIdAny matches the send's id of 1. The entry moves to removed together with its data,
  // and the sender returns although its handler never ran.
  target.Clear(&handler, kMessageIdAny, &removed);
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(handled);
  ASSERT_EQ(removed.size(), 1u);  // the send, released with its data
  EXPECT_EQ(removed.front().handler, &handler);
  EXPECT_EQ(removed.front().id, 1u);
  // The list now owns the data, so clearing it takes live from 1 to 0.
  removed.clear();
  EXPECT_EQ(live, 0);
  Message message;
  ASSERT_TRUE(target.Get(&message, 0));  // the other handler's message is still there
  EXPECT_EQ(message.handler, &other);
}

TEST(ThreadTest, DestroyingAHandlerReleasesItsPendingSenders) {
  WatchedServer server;
  Thread target(&server);  // never started
  auto handler = std::make_unique<FunctionHandler>([](Message*) { ADD_FAILURE(); });
  // The raw pointer is copied up front because the main thread resets the unique_ptr while the
  // sender is blocked.
  std::thread sender([&, h = handler.get()] { target.Send(h, 1); });
  ASSERT_TRUE(WaitFor([&] { return server.wakes > 0; }));
  handler.reset();
  sender.join();  // would hang if the sender were not released
}

TEST(ThreadTest, DestroyedThreadReleasesPendingSenders) {
  WatchedServer server;
  auto target = std::make_unique<Thread>(&server);
  FunctionHandler handler([](Message*) {});
  std::thread sender([&, t = target.get()] { t->Send(&handler, 1); });
  ASSERT_TRUE(WaitFor([&] { return server.wakes > 0; }));
  // The sender is still inside Send on this object, so the destructor has to release it and let it
  // out before the memory goes.
  target.reset();
  sender.join();
}

TEST(ThreadTest, SetCurrentInstallsAnyThread) {
  Thread* own = Thread::Current();
  Thread other;
  ThreadManager::Instance()->SetCurrent(&other);
  EXPECT_EQ(Thread::Current(), &other);
  // Restored because other is a local: the current-thread slot would otherwise point to a dead
  // object after this test.
  ThreadManager::SetCurrent(own);
  EXPECT_EQ(Thread::Current(), own);
}

TEST(ThreadTest, AutoThreadOnlyStandsInWhenTheThreadHasNone) {
  std::thread plain([] {
    {
      AutoThread auto_thread;
      EXPECT_EQ(Thread::Current(), &auto_thread);
      EXPECT_FALSE(auto_thread.IsOwned());
      EXPECT_FALSE(auto_thread.Start());
      // The slot is taken, so this one leaves auto_thread in place.
      AutoThread second;
      EXPECT_EQ(Thread::Current(), &auto_thread);
    }
    EXPECT_EQ(ThreadManager::CurrentThread(), nullptr);
  });
  plain.join();
}

TEST(ThreadTest, NameAndPriorityRules) {
  Thread thread;
  EXPECT_TRUE(thread.SetName("Worker", nullptr));
  EXPECT_EQ(thread.name(), "Worker");
  int object = 0;
  EXPECT_TRUE(thread.SetName("Worker", &object));
  // The text after 0x depends on the object, so only the start is compared; rfind from position 0
  // does that.
  EXPECT_EQ(thread.name().rfind("Worker 0x", 0), 0u);
  for (int p : {-2, 3}) EXPECT_FALSE(thread.SetPriority(p)) << p;
  for (int p : {-1, 0, 1, 2}) EXPECT_TRUE(thread.SetPriority(p)) << p;
  ASSERT_TRUE(thread.Start());
  // A running thread refuses a new name but still takes a priority.
  EXPECT_FALSE(thread.SetName("Late", nullptr));
  EXPECT_TRUE(thread.SetPriority(kPriorityNormal));
  thread.Stop();
}

TEST(ThreadTest, ProcessMessagesReturnsAfterItsTime) {
  Thread* current = Thread::Current();
  int runs = 0;
  FunctionHandler handler([&](Message*) { ++runs; });
  current->Post(&handler, 1);
  current->PostDelayed(5, &handler, 2);
  // 50 ms leaves room for the message due after 5 ms, so both run before the call returns.
  EXPECT_TRUE(current->ProcessMessages(50));
  EXPECT_EQ(runs, 2);
}

TEST(ThreadTest, RunnableReplacesTheMessageLoop) {
  struct Job : Runnable {
    void Run(Thread* thread) override { seen = Thread::Current() == thread; }
    std::atomic<bool> seen{false};
  } job;
  Thread thread;
  ASSERT_TRUE(thread.Start(&job));
  // No Stop is needed: the thread ends when Run returns. job is declared before thread and so
  // outlives it.
  thread.Join();
  EXPECT_TRUE(job.seen);
}

}  // namespace
}  // namespace arx::net
