/*
 * Runs an AppModule against a fake host that records subscriptions, timers, waits, requests and
 * log lines. A test calls the module, checks what it asked of the host, then plays the host's part
 * by delivering an event or firing the timers. The fixture initializes the module before each of
 * its tests and shuts it down afterwards, so module and host share state only within one test. The
 * path-to-event-name mapping and the static memory counters are checked without a module.
 */
#include "runtime/app_module.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_host.h"
#include "runtime/log.h"
#include "runtime/log_manager.h"
#include "runtime/memory_counters.h"

namespace arx::runtime {
namespace {

using arx::testing::FakeHost;
using arx::testing::Field;
using arx::testing::Record;
using arx::testing::TextValue;

class AppModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_.SetIdentity("arx-chat");
    module_.RegisterRuntimeApi();
    ASSERT_TRUE(module_.Initialize(host_.context()));
    // Initialize subscribes to events of its own. Dropping their records lets a test count from
    // zero, but the module still holds them, which is why Finalize later also unsubscribes three
    // OnServiceProxy names.
    host_.subscriptions.clear();  // the service-proxy ones
  }
  void TearDown() override { module_.Shutdown(); }

  NativeValue ResourceEvent(const char* uri, const char* type, NativeValue data) {
    // Record gets a pointer to the fields, so they live in a member and not in a local that would
    // be gone before delivery. Another call replaces them, so deliver one event before building
    // the next.
    fields_ = {Field("data", data), Field("eventType", TextValue(type)),
               Field("uri", TextValue(uri))};
    return Record(fields_.data(), 3);
  }

  // Declared before the module and therefore destroyed after it, because the module is given this
  // host's context in SetUp.
  FakeHost host_;
  AppModule module_;
  std::vector<NativeField> fields_;
};

// A name is the prefix plus the leading path segments, joined by underscores. The arx-chat path is
// cut after three segments, which drops abc, while the arx-platform-config path keeps five and
// loses only y. Doubled slashes add no empty segment, and the bare root gives the prefix alone.
TEST(AppModuleStaticTest, EventNameOfPath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/arx-chat/v1/friends/abc", "OnJsonApiEvent_arx-chat_v1_friends"},
      {"/arx-chat/v1/friends", "OnJsonApiEvent_arx-chat_v1_friends"},
      {"//arx-chat//v1/me", "OnJsonApiEvent_arx-chat_v1_me"},
      {"/arx-login/v1", "OnJsonApiEvent_arx-login_v1"},
      {"/", "OnJsonApiEvent"},
      {"/arx-platform-config/v1/namespaces/Chat/x/y",
       "OnJsonApiEvent_arx-platform-config_v1_namespaces_Chat_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppModule::EventNameOfPath(c.path), c.name) << c.path;
}

// Both paths map to one event name, so its count goes 1, 2, 1, 0. The host is asked to subscribe
// only at the first step and to unsubscribe only when the count returns to zero.
TEST_F(AppModuleTest, SubscriptionsAreCountedPerEventName) {
  module_.Subscribe("/arx-chat/v1/friends/a");
  module_.Subscribe("/arx-chat/v1/friends/b");
  ASSERT_EQ(host_.subscriptions.size(), 1u);
  EXPECT_EQ(host_.subscriptions[0].name, "OnJsonApiEvent_arx-chat_v1_friends");
  EXPECT_EQ(host_.subscriptions[0].kind, 0);
  EXPECT_EQ(host_.subscriptions[0].handle, host_.plugin_handle());
  module_.Unsubscribe("/arx-chat/v1/friends/a");
  EXPECT_TRUE(host_.unsubscriptions.empty());
  module_.Unsubscribe("/arx-chat/v1/friends/b");
  EXPECT_EQ(host_.unsubscriptions, std::vector<std::string>{"OnJsonApiEvent_arx-chat_v1_friends"});
  module_.Unsubscribe("/arx-chat/v1/friends/b");  // nothing left to remove
  EXPECT_EQ(host_.unsubscriptions.size(), 1u);
}

// With the last argument true, Observe sends a GET itself and hands a successful answer to the
// listener as a Create event, before any event has come from the host.
TEST_F(AppModuleTest, ObserveWithFetchNowCallsListenerBeforeReturning) {
  // Static, so the text outlives the request handler that puts it into the response.
  static char kAnswer[] = "session";
  host_.on_request = [](NativeResponse* out, NativeRequest* in) {
    EXPECT_EQ(in->method, static_cast<uint32_t>(kNativeMethodGet));
    out->value = TextValue(kAnswer);
    out->status = 200;
  };
  std::vector<std::string> seen;
  module_.Observe<std::string>(
      "/arx-login/v1/session",
      [&](const ResourceChange<std::string>& c) {
        seen.push_back(std::string(PluginResourceEventTypeName(c.type)) + " " + c.uri + " " +
                       c.data);
      },
      true);
  EXPECT_EQ(seen, std::vector<std::string>{"Create /arx-login/v1/session session"});
  ASSERT_EQ(host_.requests.size(), 1u);
  EXPECT_EQ(host_.requests[0].origin, host_.plugin_handle());
}

// A failed first fetch is not reported to the listener and does not end the observation: the later
// Update is still delivered and is the first call.
TEST_F(AppModuleTest, ObserveWithFailedFetchWaitsForFirstEvent) {
  int calls = 0;
  module_.Observe<std::string>(
      "/arx-login/v1/session", [&](const ResourceChange<std::string>&) { ++calls; }, true);
  EXPECT_EQ(calls, 0);  // the empty core store answers 404
  host_.Deliver("OnJsonApiEvent_arx-login_v1_session",
                ResourceEvent("arx-login/v1/session", "Update", TextValue("x")));
  EXPECT_EQ(calls, 1) << "a missing leading slash is put in front";
}

// A second listener on the same path replaces the first, yet the count rises to 2 while the host
// still sees one subscription.
TEST_F(AppModuleTest, ObservingTwiceKeepsSecondListenerAndCountsTwice) {
  std::vector<std::string> seen;
  module_.Observe<int32_t>(
      "/a/b/c", [&](const ResourceChange<int32_t>&) { seen.push_back("first"); }, false);
  module_.Observe<int32_t>(
      "/a/b/c",
      [&](const ResourceChange<int32_t>& c) {
        seen.push_back(std::string("second ") + PluginResourceEventTypeName(c.type) + " " +
                       std::to_string(c.data));
      },
      false);
  EXPECT_EQ(module_.subscription_count("OnJsonApiEvent_a_b_c"), 2u);
  EXPECT_EQ(host_.subscriptions.size(), 1u);
  // Four deliveries lead to two calls. Delete arrives without data and passes the default 0, "abc"
  // does not convert to int32_t and is dropped, and "12" arrives as 12. The last uri shares the
  // event name, which stops after three segments, but is not the observed path.
  host_.Deliver("OnJsonApiEvent_a_b_c", ResourceEvent("/a/b/c", "Delete", NativeValue{}));
  host_.Deliver("OnJsonApiEvent_a_b_c", ResourceEvent("/a/b/c", "Update", TextValue("abc")));
  host_.Deliver("OnJsonApiEvent_a_b_c", ResourceEvent("/a/b/c", "Update", TextValue("12")));
  host_.Deliver("OnJsonApiEvent_a_b_c", ResourceEvent("/a/b/c/other", "Update", TextValue("1")));
  EXPECT_EQ(seen, (std::vector<std::string>{"second Delete 0", "second Update 12"}));
}

TEST_F(AppModuleTest, FinalizeUnsubscribesEveryHandledEvent) {
  int resource_calls = 0;
  int lcds_calls = 0;
  module_.Observe<int32_t>(
      "/x/y/z", [&](const ResourceChange<int32_t>&) { ++resource_calls; }, false);
  module_.RegisterEventHandler(
      "OnLcdsEvent_a_B", [&](const NativeEvent&) { ++lcds_calls; }, 1);
  // A copy of the recorded callbacks and user pointers, taken while the subscriptions are live, so
  // that they can still be called after Finalize.
  const std::vector<FakeHost::Subscription> subscribed = host_.subscriptions;
  ASSERT_EQ(subscribed.size(), 2u);
  // A host that still held the subscriptions calls the module's callback itself.
  auto call_all = [&] {
    for (const FakeHost::Subscription& s : subscribed) {
      NativeEvent event{};
      event.name = s.name.c_str();
      event.value = ResourceEvent("/x/y/z", "Update", TextValue("1"));
      event.user = s.user;
      s.callback(&event);
    }
  };
  call_all();
  ASSERT_EQ(resource_calls, 1);
  ASSERT_EQ(lcds_calls, 1);

  host_.unsubscriptions.clear();
  module_.Finalize();
  // Sorted because the order of unsubscribing is not part of the contract. The five names are the
  // two handled in this test and the three that Initialize subscribed.
  std::sort(host_.unsubscriptions.begin(), host_.unsubscriptions.end());
  EXPECT_EQ(host_.unsubscriptions,
            (std::vector<std::string>{"OnJsonApiEvent_x_y_z", "OnLcdsEvent_a_B",
                                      "OnServiceProxyAsyncEvent", "OnServiceProxyMethodEvent",
                                      "OnServiceProxyUuidEvent"}));
  // Delivering after the tables were emptied reaches no handler, also when it comes late.
  call_all();
  EXPECT_EQ(resource_calls, 1);
  EXPECT_EQ(lcds_calls, 1);
}

// A due time five seconds in the past must become a delay of 0, not -5. The later one is checked
// against 59 instead of 60 because some time passes between reading the clock and setting the
// timer. Both callbacks count as pending until their timers fire.
TEST_F(AppModuleTest, ScheduleRunsOnceAndPastDueTimesGiveZeroDelay) {
  int runs = 0;
  module_.Schedule(
      "Event: x", [&] { ++runs; }, AppModule::Clock::now() - std::chrono::seconds(5));
  module_.Schedule(
      "later", [&] { ++runs; }, AppModule::Clock::now() + std::chrono::seconds(60));
  ASSERT_EQ(host_.timers().size(), 2u);
  EXPECT_EQ(host_.timers()[0].name, "Event: x");
  EXPECT_EQ(host_.timers()[0].seconds, 0.0);
  EXPECT_GT(host_.timers()[1].seconds, 59.0);
  EXPECT_EQ(module_.pending_callback_count(), 2u);
  host_.RunTimers();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(module_.pending_callback_count(), 0u);
}

// Adding the name again does not take back the first host timer, so two are set, for 10 and 20
// seconds, and both fire in the first run. Only the newer one calls its function and sets a
// successor, leaving one timer. The stale tick is silent, unlike the tick of a removed timer,
// which logs a warning.
TEST_F(AppModuleTest, ReaddedTimerRunsOnlyOnNewSchedule) {
  std::vector<std::string> runs;
  module_.AddTimer("arx-chat.t", 10, [&] { runs.push_back("old"); });
  module_.AddTimer("arx-chat.t", 20, [&] { runs.push_back("new"); });
  ASSERT_EQ(host_.timers().size(), 2u);
  EXPECT_EQ(host_.timers()[0].name, "Timer: arx-chat.t");
  EXPECT_NEAR(host_.timers()[1].seconds, 20, 0.5);
  host_.RunTimers();  // the old tick finds a newer generation
  EXPECT_EQ(runs, std::vector<std::string>{"new"});
  ASSERT_EQ(host_.timers().size(), 1u) << "the new tick schedules the next one";
  host_.RunTimers();
  EXPECT_EQ(runs, (std::vector<std::string>{"new", "new"}));
  EXPECT_TRUE(host_.log.empty());
}

// Removal leaves the host's timer in place. Its tick finds no timer of that name, logs at level 1
// and sets no successor, so the warning cannot repeat.
TEST_F(AppModuleTest, RemovedTimerWarnsOnceAndDoesNotRun) {
  int runs = 0;
  module_.AddTimer("arx-chat.gone", 1, [&] { ++runs; });
  module_.RemoveTimer("arx-chat.gone");
  host_.RunTimers();
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(host_.log.size(), 1u);
  EXPECT_EQ(host_.log[0].level, 1);
  EXPECT_EQ(host_.log[0].message, "Couldn't find timer named arx-chat.gone");
  EXPECT_TRUE(host_.timers().empty());
}

// The promise is never fulfilled, so the single look at the future ends in Timeout, and the host
// is told of no wait.
TEST_F(AppModuleTest, AwaitWithZeroTimeoutChecksOnceWithoutYielding) {
  std::promise<int> promise;
  std::future<int> future = promise.get_future();
  Outcome<int> result = module_.Await(future, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Timeout");
  EXPECT_EQ(host_.yields, 0);
  EXPECT_TRUE(host_.waits.empty());
}

TEST_F(AppModuleTest, AwaitYieldsWhileHostReentersPlugin) {
  std::promise<int> promise;
  std::future<int> future = promise.get_future();
  // The host delivers an event during the second yield; its handler completes the future.
  module_.RegisterEventHandler(
      "Done", [&](const NativeEvent&) { promise.set_value(42); }, 1);
  // The first yield does nothing and the second delivers Done, whose handler sets 42 from inside
  // Await. Were Await to block without yielding, nothing would complete the future.
  host_.on_yield = [&] {
    if (host_.yields == 2) host_.Deliver("Done", NativeValue{});
  };
  Outcome<int> result = module_.Await(future, 30);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, 42);
  EXPECT_EQ(host_.yields, 2);
  // One begin and one end enclose both yields; the wait is not announced anew for each yield.
  ASSERT_EQ(host_.waits.size(), 2u);
  // The label names the future's type by its static type name, the compiler's text
  // that contains the type.
  const std::string& label = host_.waits[0];
  EXPECT_EQ(label.rfind("begin Wait: future<", 0), 0u) << label;
  // GCC and Clang spell a template argument this way in their function-signature text, so this
  // check depends on the compiler.
  EXPECT_NE(label.find("T = int"), std::string::npos) << label;
  EXPECT_EQ(label.back(), '>') << label;
  EXPECT_EQ(host_.waits[1], "end");
}

// A default-constructed future has no shared state. The 3 is the value of no_state in libstdc++
// and libc++, and only the prefix is compared because the rest is the library's own wording.
TEST_F(AppModuleTest, AwaitOnFutureWithoutStateFails) {
  std::future<int> future;
  Outcome<int> result = module_.Await(future, 1);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.rfind("Caught std::future_error in AppModule::Await: (3) ", 0), 0u)
      << result.error;
}

TEST_F(AppModuleTest, WaitYieldAnnouncesAndReturnsEndWaitResult) {
  EXPECT_EQ(module_.WaitYield(), 0) << "endWait of an announced wait succeeds";
  EXPECT_EQ(host_.yields, 1);
  EXPECT_EQ(host_.waits, (std::vector<std::string>{"begin Wait: yield", "end"}));
}

// Initialize alone connects the free Log function to the host. The kLogXtr entry is stopped before
// it gets there, which leaves one line.
TEST_F(AppModuleTest, InitializedLogReachesHostAtLevelZeroButNotSuppressed) {
  Log(kLogOkay, kLogDbg, "hello %d", 1);
  Log(kLogOkay, kLogXtr, "suppressed");
  ASSERT_EQ(host_.log.size(), 1u);
  EXPECT_EQ(host_.log[0].level, 0);
  EXPECT_EQ(host_.log[0].message, "hello 1");
}

TEST(MemoryCountersTest, CountsAllocationsAndFreesAndKeepsPeak) {
  // The counters are static and may already hold other amounts, so the test compares differences
  // between snapshots. The exact differences need nothing else to be recorded between two Fill
  // calls.
  MemoryStats a{}, b{}, c{};
  MemoryCounters::Fill(&a);
  MemoryCounters::RecordAllocation(1000000);
  MemoryCounters::Fill(&b);
  MemoryCounters::RecordFree(1000000);
  MemoryCounters::Fill(&c);
  EXPECT_EQ(b.bytesAllocated - a.bytesAllocated, 1000000u);
  EXPECT_EQ(b.allocations - a.allocations, 1u);
  EXPECT_EQ(c.bytesFreed - b.bytesFreed, 1000000u);
  EXPECT_EQ(c.frees - b.frees, 1u);
  // The peak must cover at least what was live at this snapshot, which is bytes allocated minus
  // bytes freed.
  EXPECT_GE(b.peakLiveBytes, b.bytesAllocated - b.bytesFreed);
  EXPECT_EQ(c.peakLiveBytes, b.peakLiveBytes) << "the peak never decreases";
}

}  // namespace
}  // namespace arx::runtime
