/*
 * Tests a module's remoting client in both directions: requests go out to a fake host and their
 * answers are converted, while events are published to that host or delivered from it. The client
 * is taken from the module once the fixture has initialized it, and what the host recorded is
 * compared with what was asked. Conversion sits on each of these ways, and the tests show that a
 * value that cannot be converted stops the operation there. The last test covers the router's
 * decoding of text parameters and needs neither module nor host.
 */
#include "runtime/remoting_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/binding_property.h"
#include "binding/type_builder.h"
#include "fake_host.h"
#include "runtime/app_module.h"
#include "runtime/router.h"

namespace arx::runtime {
namespace {

using arx::testing::FakeHost;
using binding::BindingProperty;

// A record type nobody registered: converting it fails.
struct Unregistered {
  int32_t x = 0;
};

class RemotingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_.SetIdentity("arx-chat");
    module_.RegisterRuntimeApi();
    ASSERT_TRUE(module_.Initialize(host_.context()));
  }
  void TearDown() override { module_.Shutdown(); }

  // Comes before the module so that it is destroyed after it; the module is initialized with this
  // host's context.
  FakeHost host_;
  AppModule module_;
};

// Parameters are converted before the host is called. The 400 is therefore the client's own
// status, and the host has recorded no request.
TEST_F(RemotingClientTest, UnconvertibleParametersNeverReachTheHost) {
  Outcome<> o = module_.remoting()->Request(kNativeMethodGet, "/x/y", Unregistered{});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.error.rfind("Request not sent: Error converting parameters for GET /x/y: ", 0), 0u)
      << o.error;
  EXPECT_TRUE(host_.requests.empty());
}

// Here the request does reach the host, and only the conversion of its text to int32_t fails. The
// handler sets no status and the outcome shows 0, so callers must look at ok and not at the status
// alone. The error names the place that did not fit, <result>.
TEST_F(RemotingClientTest, TypedAnswersThatDoNotAssignFail) {
  static char kText[] = "not a number";
  host_.on_request = [](NativeResponse* out, NativeRequest*) {
    out->value = testing::TextValue(kText);
  };
  Outcome<int32_t> o = module_.remoting()->Get<int32_t>("/a/b");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.error.rfind("Error converting response for GET /a/b: ", 0), 0u) << o.error;
  EXPECT_NE(o.error.find("<result>"), std::string::npos) << o.error;
}

TEST_F(RemotingClientTest, SettingsAndTelemetryPaths) {
  // The outcomes of the two setting calls are ignored, since only the method and path they send
  // are checked.
  module_.remoting()->InstallSetting("chat.region");
  module_.remoting()->SystemSetting("chat.host");
  BindingProperty data = BindingProperty::Structure();
  data["k"].SetString("v");
  std::future<Outcome<>> sent = module_.remoting()->Telemetry("chat_opened", data);
  // Checked with a zero wait first, so that a future that is not ready fails the test here and the
  // get below cannot block.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Outcome<> result = sent.get();
  EXPECT_TRUE(result.ok) << "the core accepts telemetry";
  EXPECT_EQ(host_.core().Counters()["telemetry/chat_opened"], 1u);
  ASSERT_EQ(host_.requests.size(), 3u);
  EXPECT_EQ(host_.requests[0].path, "/data-store/v1/install-settings/chat.region");
  EXPECT_EQ(host_.requests[0].method, static_cast<uint32_t>(kNativeMethodGet));
  EXPECT_EQ(host_.requests[1].path, "/data-store/v1/system-settings/chat.host");
  EXPECT_EQ(host_.requests[2].path, "/telemetry/v1/events/chat_opened");
  EXPECT_EQ(host_.requests[2].method, static_cast<uint32_t>(kNativeMethodPost));
}

// The listener receives a struct already filled from the payload. A payload that cannot fill it
// never reaches the listener, which is why one uuid is recorded for two deliveries.
TEST_F(RemotingClientTest, TypedEventsAreDeliveredOrDropped) {
  std::vector<std::string> seen;
  module_.remoting()->OnEvent<PluginServiceProxyResponse>(
      "OnSomething", [&](const PluginServiceProxyResponse& r) { seen.push_back(r.uuid); }, 1);
  NativeField good[] = {testing::Field("uuid", testing::TextValue("u1"))};
  host_.Deliver("OnSomething", testing::Record(good, 1));
  NativeValue number{};
  number.kind = kNativeSigned;
  host_.Deliver("OnSomething", number);  // not a structure: dropped
  EXPECT_EQ(seen, std::vector<std::string>{"u1"});
}

TEST_F(RemotingClientTest, DeletionsCarryAnEmptyData) {
  EXPECT_TRUE(module_.remoting()->PublishDeletion("/arx-chat/v1/friends/1"));
  // One publication is sent twice, first under the name made from the path and then as plain
  // OnJsonApiEvent. The count is still 2 after the failed publication below, so a resource that
  // cannot be converted sends neither.
  ASSERT_EQ(host_.sent_events.size(), 2u);
  EXPECT_EQ(host_.sent_events[1].name, "OnJsonApiEvent");
  EXPECT_EQ(host_.sent_events[1].payload,
            "{data:null,eventType:'Delete',uri:'/arx-chat/v1/friends/1'}");
  EXPECT_FALSE(module_.remoting()->PublishResourceEvent(PluginResourceEventType::Update, "/a",
                                                        Unregistered{}));
  EXPECT_EQ(host_.sent_events.size(), 2u);
}

// Combines text, a number registered with kFieldOmitDefault, a list and an enum, so that omitted
// and empty members are compared too.
struct Sample {
  std::string name;
  uint32_t count = 0;
  std::vector<std::string> tags;
  PluginResourceEventType kind = PluginResourceEventType::Create;
};

// A resource is made straight into its event; what the host sees is what a
// PluginResourceEvent made around the converted resource carries.
TEST_F(RemotingClientTest, ResourceEventsCarryTheConvertedResource) {
  binding::RegisterRecord<Sample>(module_.registry(), "Sample")
      .Field("name", &Sample::name)
      .Field("count", &Sample::count, "", binding::kFieldOmitDefault)
      .Field("tags", &Sample::tags)
      .Field("kind", &Sample::kind);
  // Publishes the resource, then sends the same event built by hand. The host then holds four
  // records, 0 and 1 from the first way and 2 and 3 from the second, so record i must equal record
  // i + 2. A failed ASSERT leaves only this lambda, and the checks after it still run.
  auto check = [&](const auto& resource, const std::string& label) {
    host_.sent_events.clear();
    ASSERT_TRUE(module_.remoting()->PublishResourceEvent(PluginResourceEventType::Update,
                                                         "/arx-chat/v1/friends/7", resource))
        << label;
    PluginResourceEvent event;
    event.uri = "/arx-chat/v1/friends/7";
    event.eventType = PluginResourceEventType::Update;
    // The reference way: the resource becomes a tree first and is then placed in the event.
    event.data = binding::ToBindingProperty(resource, &module_.registry()).TakeValue();
    ASSERT_TRUE(module_.remoting()->SendEvent("OnJsonApiEvent", event).ok()) << label;
    ASSERT_EQ(host_.sent_events.size(), 4u) << label;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(host_.sent_events[i].name, host_.sent_events[i + 2].name) << label;
      EXPECT_EQ(host_.sent_events[i].payload, host_.sent_events[i + 2].payload) << label;
    }
    EXPECT_EQ(host_.sent_events[0].name, "OnJsonApiEvent_arx-chat_v1_friends") << label;
    EXPECT_NE(host_.sent_events[0].payload.find("eventType:'Update'"), std::string::npos)
        << label << ": " << host_.sent_events[0].payload;
  };
  const std::vector<Sample> samples = {{"a", 0, {}, PluginResourceEventType::Delete},
                                       {"b", 3, {"x", "y"}, PluginResourceEventType::Update}};
  // This sample has count 0 and no tags, so it meets both the omitted member and the empty list.
  check(samples[0], "record with omitted and empty members");
  check(samples[1], "record");
  check(samples, "list");
  check(std::vector<Sample>{}, "empty list");
  // A resource may also be a tree that was converted beforehand.
  check(binding::ToBindingProperty(samples[1], &module_.registry()).TakeValue(), "value");
  check(std::string("text"), "text");
}

// A given content type decides how the text is read, and text that does not parse is an error
// naming the parameter and the function. Without a type the text stays a string, so "12" does not
// become a number, unless detection is on and the text looks structured. For YAML the --- must
// stand on its own line: "--- a" remains a string.
TEST(RouterDecodeTest, TextDecodingByContentTypeAndDetection) {
  struct Case {
    std::string text;
    const char* content_type;
    bool detect;
    const char* expected;  // kind name, or the failure prefix
  } cases[] = {
      {"{\"a\":1}", "", true, "structure"},
      {"  [1]", "", true, "collection"},
      {"{\"a\":1}", "", false, "string"},
      {"--- a", "", true, "string"},
      {"---\na: 1", "", true, "structure"},
      {"\x91\x01", "", true, "collection"},
      {"\x91\x01", "", false, "string"},
      {"abc", "application/octet-stream", false, "blob"},
      {"12", "", false, "string"},
      {"{", "application/json", false,
       "Couldn't deserialize JSON value for parameter 'p' of 'F': Error: "},
      {"\xa3\x61", "application/x-msgpack", false,
       "Couldn't deserialize MessagePack value for parameter 'p' of 'F': "},
      {"a: [", "text/x-yaml", false,
       "Couldn't deserialize YAML value for parameter 'p' of 'F': YAML parser error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    binding::BindingResult r = Router::DecodeText(c.text, c.content_type, c.detect, "p", "F");
    if (r.ok()) {
      EXPECT_STREQ(binding::PropertyKindName(r.value().kind()), c.expected);
    } else {
      // Only the beginning is compared where a parser's own wording follows.
      EXPECT_EQ(std::string(r.error()).rfind(c.expected, 0), 0u) << r.error();
    }
  }
}

}  // namespace
}  // namespace arx::runtime
