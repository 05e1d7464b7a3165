/*
 * Loads the built plugin library and checks what it offers a core: version negotiation, the
 * assertion report on a refusal, memory counters, and event subscriptions. Tests go through
 * CreateWith, which hands the library a record holding just a core version; on acceptance the
 * library fills in callbacks and a context, and the tests drive the plugin through these.
 * Initialization runs against a FakeHost, which records subscriptions and log lines, and shutdown
 * ends the instance.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devhost/plugin_library.h"
#include "fake_host.h"

namespace arx::testing {
namespace {

// Opens the library anew for each test. A failed ASSERT in SetUp keeps the test body from running,
// so tests can use library_ without checking it.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = devhost::PluginLibrary::Open(ARX_PLUGIN_PATH, &error_);
    ASSERT_TRUE(library_ && library_->has_all_exports()) << error_;
  }

  // Creates with the given core version; the record stays untouched by a refusal.
  PluginRegistration CreateWith(uint32_t major, uint32_t minor, uint32_t patch) {
    // All other fields start out zero, so a non-null pointer after Create was put there by the
    // library.
    PluginRegistration record{};
    record.apiMajor = major;
    record.apiMinor = minor;
    record.apiPatch = patch;
    library_->Create(&record);
    return record;
  }

  std::unique_ptr<devhost::PluginLibrary> library_;
  std::string error_;
};

// Checks a list that can be walked both by its next pointers and as an array. An empty list may
// have any first pointer.
template <class Entry>
void ExpectListOfLength(const Entry* first, uint32_t count) {
  if (count == 0) return;
  ASSERT_NE(first, nullptr);
  uint32_t seen = 0;
  for (const Entry* e = first; e; e = e->next) {
    // Stops the walk once it goes past count, so a list that loops back fails instead of running
    // forever.
    ASSERT_LT(seen, count);
    EXPECT_EQ(e, first + seen) << "the list is also an array";
    ++seen;
  }
  EXPECT_EQ(seen, count);
}

TEST_F(PluginTest, AcceptsCompatibleCores) {
  struct Version {
    uint32_t major, minor, patch;
  } versions[] = {{17, 1, 0}, {17, 1, 5}, {17, 4, 0}};
  for (const Version& v : versions) {
    SCOPED_TRACE(std::to_string(v.minor) + "." + std::to_string(v.patch));
    PluginRegistration record = CreateWith(v.major, v.minor, v.patch);
    ASSERT_NE(record.callbacks, nullptr);
    ASSERT_NE(record.context, nullptr);
    // An accepted record carries the plugin's own API version, not the core's: an offer of 17.4.0
    // comes back as 17.1.0.
    EXPECT_EQ(record.apiMajor, 17u);
    EXPECT_EQ(record.apiMinor, 1u);
    EXPECT_EQ(record.apiPatch, 0u);
    EXPECT_STREQ(record.name, "arx-chat");
    ASSERT_NE(record.api, nullptr);
    ExpectListOfLength(record.api->endpoints, record.api->endpointCount);
    ExpectListOfLength(record.api->types, record.api->typeCount);
    ExpectListOfLength(record.api->events, record.api->eventCount);
    ASSERT_NE(record.callbacks->shutdown, nullptr);
    record.callbacks->shutdown(record.context);
  }
}

TEST_F(PluginTest, RefusesIncompatibleCoresWithAssertionReport) {
  struct Version {
    uint32_t major, minor, patch;
  } versions[] = {{17, 0, 9}, {16, 9, 0}, {18, 0, 0}};
  // 17.0.9 fails on the minor number despite its high patch; the other two fail on the major
  // number, one below and one above 17.
  for (const Version& v : versions) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    ::testing::internal::CaptureStderr();
    PluginRegistration record = CreateWith(v.major, v.minor, v.patch);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Assertion failed!"), std::string::npos) << err;
    EXPECT_NE(err.find("Expression: ALE-EECF0606"), std::string::npos) << err;
    EXPECT_EQ(record.apiMajor, v.major);
    EXPECT_EQ(record.callbacks, nullptr);
    EXPECT_EQ(record.context, nullptr);
    EXPECT_EQ(record.name, nullptr);
    EXPECT_EQ(record.api, nullptr);
  }
}

// The native callback is a plain function pointer without a context argument, so what it collects
// has to go into a global.
std::vector<std::string> g_xml;
int32_t CollectXml(const char* xml) {
  g_xml.push_back(xml);
  return 1;
}

TEST_F(PluginTest, EventXmlCarriesAssertionReportUntilCallbackRemoved) {
  g_xml.clear();
  library_->EnableEventXMLLogTarget();
  // The second call is deliberate: a repeated enable must not add a second target, which would
  // double the event counted below.
  library_->EnableEventXMLLogTarget();
  EXPECT_EQ(library_->RegisterNativeEventCallback(&CollectXml), &CollectXml);
  ::testing::internal::CaptureStderr();
  // A refused version is used here simply to make the library log an assertion.
  CreateWith(17, 0, 9);
  ASSERT_EQ(g_xml.size(), 1u) << "one target, one event";
  EXPECT_EQ(g_xml[0],
            "<?xml version=\"1.0\"?>\n"
            "<Event>\n"
            "   <Name>Log</Name>\n"
            "   <Params>\n"
            "      <Type> ERROR</Type>\n"
            "      <Tags>DBG</Tags>\n"
            "      <Message>Assertion failed!\n\nExpression: ALE-EECF0606\n</Message>\n"
            "   </Params>\n"
            "</Event>\n");
  // Registering returns the callback now in force, so removal gives null. The refusal that follows
  // must leave the count at 1.
  EXPECT_EQ(library_->RegisterNativeEventCallback(nullptr), nullptr);
  CreateWith(16, 9, 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_xml.size(), 1u);
}

TEST_F(PluginTest, MemoryCountersFollowTheLibrarysAllocations) {
  PluginRegistration record = CreateWith(17, 1, 0);
  ASSERT_NE(record.callbacks, nullptr);
  MemoryStats before{};
  // A value other than 0 shows that the call really writes this field.
  before.zero = 99;
  // The counters can be read without a plugin context, which the last reading needs because the
  // context is shut down by then.
  record.callbacks->getMemoryStats(nullptr, &before);
  EXPECT_EQ(before.zero, 0u);
  EXPECT_GT(before.allocations, 0u) << "creating the plugin allocates";
  EXPECT_GT(before.bytesAllocated, 0u);
  EXPECT_GE(before.allocations, before.frees);
  // Allocated minus freed bytes are those live now, and the peak cannot be lower.
  EXPECT_GE(before.peakLiveBytes, before.bytesAllocated - before.bytesFreed);
  EXPECT_LE(before.peakLiveAllocations, before.allocations);

  // Initializing and shutting down allocates and frees more.
  FakeHost host;
  MemoryStats during{};
  ASSERT_EQ(record.callbacks->initialize(record.context, host.context()), 1);
  record.callbacks->getMemoryStats(record.context, &during);
  // Copied out beforehand, so the reading after shutdown does not go through the record's callback
  // table.
  void (*get_stats)(void*, MemoryStats*) = record.callbacks->getMemoryStats;
  record.callbacks->shutdown(record.context);
  MemoryStats after{};
  get_stats(nullptr, &after);
  EXPECT_GT(during.allocations, before.allocations);
  EXPECT_GT(after.frees, during.frees);
  EXPECT_GT(after.bytesFreed, during.bytesFreed);
  EXPECT_GE(during.peakLiveBytes, before.peakLiveBytes);
  EXPECT_GE(after.peakLiveBytes, during.peakLiveBytes);
  EXPECT_LT(after.bytesAllocated - after.bytesFreed, during.bytesAllocated - during.bytesFreed)
      << "shutting down gives memory back";
}

TEST_F(PluginTest, InitializeRoutesLogAndSubscribesServiceProxyEvents) {
  PluginRegistration record = CreateWith(17, 1, 0);
  ASSERT_NE(record.callbacks, nullptr);
  FakeHost host;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(record.callbacks->initialize(record.context, host.context()), 1);

  // The runtime's own service-proxy subscriptions come first, before the chat plugin's start.
  ASSERT_GE(host.subscriptions.size(), 3u);
  std::vector<std::string> names;
  // Only the first three subscriptions are compared, in order; those the chat plugin adds while
  // starting may follow.
  for (size_t i = 0; i < 3; ++i) {
    const FakeHost::Subscription& s = host.subscriptions[i];
    names.push_back(s.name);
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.handle, host.plugin_handle());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"OnServiceProxyUuidEvent", "OnServiceProxyMethodEvent",
                                             "OnServiceProxyAsyncEvent"}));

  // The uuid and method events are accepted quietly; an async one has no handler.
  NativeField fields[] = {Field("serviceName", TextValue("s")),
                          Field("methodName", TextValue("m"))};
  // Starting may already have logged lines, so the checks compare against this count instead of
  // zero.
  const size_t logged_by_start = host.log.size();
  host.Deliver("OnServiceProxyUuidEvent", Record(fields, 2));
  host.Deliver("OnServiceProxyMethodEvent", Record(fields, 2));
  EXPECT_EQ(host.log.size(), logged_by_start);
  host.Deliver("OnServiceProxyAsyncEvent", Record(fields, 2));
  ASSERT_EQ(host.log.size(), logged_by_start + 1);
  EXPECT_EQ(host.log.back().level, 2);
  EXPECT_EQ(host.log.back().message,
            "Could not find registered handler for async service proxy event s.m");

  // Taken before shutdown, which must then unsubscribe once for each of these.
  const size_t subscribed = host.subscriptions.size();
  record.callbacks->shutdown(record.context);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "console targets are off";
  // Every event name that had a handler is unsubscribed, the service-proxy ones included.
  EXPECT_EQ(host.unsubscriptions.size(), subscribed);
}

}  // namespace
}  // namespace arx::testing
