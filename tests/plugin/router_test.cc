// The router and the remoting client, driven through a loaded plugin library
// with test endpoints, as the host drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devhost/plugin_library.h"
#include "fake_host.h"

namespace arx::testing {
namespace {

// What Call keeps of a response: copies that stay valid after the response is freed. Either error
// or value is filled, depending on hasError; value is the rendered text of the native value.
struct Answer {
  uint32_t status = 0;
  std::string error;  // empty when none
  std::string value;
};

// Gives each test its own plugin instance, initialized against its own FakeHost. TearDown shuts
// the plugin down while the host and the library still exist, as members are destroyed only
// afterwards.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = devhost::PluginLibrary::Open(ARX_TEST_PLUGIN_PATH, &error);
    ASSERT_TRUE(library_ && library_->has_all_exports()) << error;
    record_.apiMajor = 17;
    record_.apiMinor = 1;
    library_->Create(&record_);
    ASSERT_NE(record_.callbacks, nullptr);
    ASSERT_EQ(record_.callbacks->initialize(record_.context, host_.context()), 1);
    // Drops the subscriptions made during startup, so tests can count and index just their own.
    host_.subscriptions.clear();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and callbacks is then still null unless Create had
    // succeeded.
    if (record_.callbacks) record_.callbacks->shutdown(record_.context);
  }

  const EndpointEntry* Find(const std::string& name) const {
    for (const EndpointEntry* e = record_.api->endpoints; e; e = e->next)
      if (name == e->functionName) return e;
    return nullptr;
  }

  // Sends one request the way the host does: looks up the endpoint by function name, invokes it,
  // copies the outcome and frees the response. It takes the path separately from the function, so
  // a test can pair an endpoint with a path that does not match it.
  Answer Call(const std::string& function, uint32_t method, const std::string& path,
              std::vector<NativeArgument> arguments = {}, const char* content_type = nullptr,
              const std::string* body = nullptr) {
    const EndpointEntry* entry = Find(function);
    EXPECT_NE(entry, nullptr) << function;
    if (!entry) return {};
    NativeRequest request{};
    request.method = method;
    request.path = path.c_str();
    request.arguments = arguments.empty() ? nullptr : arguments.data();
    request.argumentCount = static_cast<uint32_t>(arguments.size());
    // The entry's context goes back to the library with the request, next to the invoke pointer
    // from the same entry.
    request.endpointContext = entry->context;
    request.contentType = content_type;
    if (body) {
      request.body = reinterpret_cast<const uint8_t*>(body->data());
      // The length is passed explicitly, so zero bytes inside or at the end of the body count as
      // part of it.
      request.bodyLength = static_cast<uint32_t>(body->size());
    }
    NativeResponse response{};
    // Invoke returns 1 for failed requests too; the failure is told by hasError, error and status
    // in the response.
    EXPECT_EQ(entry->invoke(&response, &request), 1);
    Answer answer;
    answer.status = response.status;
    if (response.hasError)
      answer.error = response.error;
    else
      answer.value = RenderValue(response.value);
    EXPECT_NE(response.free, nullptr);
    // Must come after the copies above, since it releases and clears what they were read from.
    if (response.free) response.free(&response);
    EXPECT_EQ(response.value.kind, 0u) << "free zeroes the record";
    EXPECT_EQ(response.error, nullptr);
    return answer;
  }

  std::unique_ptr<devhost::PluginLibrary> library_;
  PluginRegistration record_{};
  FakeHost host_;
};

NativeArgument Named(const char* name, int64_t value) {
  NativeArgument a{};
  a.name = name;
  a.value.kind = kNativeSigned;
  a.value.u.i64 = value;
  return a;
}

// A null name marks an argument as positional, to be matched by its place in the list.
NativeArgument Positional(int64_t value) { return Named(nullptr, value); }

NativeArgument NamedText(const char* name, const char* text) {
  NativeArgument a{};
  a.name = name;
  a.value = TextValue(text);
  return a;
}

TEST_F(RouterTest, DescriptionListsTheEndpoints) {
  const EndpointEntry* e = Find("GetTestV1FriendsById");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->pathTemplate, "/test/v1/friends/{id}") << "trailing slash dropped";
  EXPECT_EQ(e->method, kNativeMethodGet);
  EXPECT_STREQ(e->description, "Echoes the id.");
  ASSERT_EQ(e->argumentCount, 1u) << "the second registration changed nothing";
  EXPECT_STREQ(e->arguments[0].name, "id");
  EXPECT_EQ(e->arguments[0].type.code, 12u);
  ASSERT_NE(e->argumentLocations, nullptr);
  EXPECT_EQ(e->argumentLocations[0].location, 2);
  EXPECT_EQ(e->argumentLocations[0].next, nullptr);
  ASSERT_EQ(e->tagCount, 2u);
  EXPECT_STREQ(e->tags[0], "Plugins");
  EXPECT_STREQ(e->tags[1], "Plugin arx-chat");
  EXPECT_STREQ(e->methodText, "");
  const EndpointEntry* sum = Find("PostTestV1Sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->argumentLocations, nullptr) << "no argument has a location";
  EXPECT_EQ(sum->arguments[1].optional, 1);
}

TEST_F(RouterTest, MatchingBindingAndAnswers) {
  const uint32_t kGet = kNativeMethodGet, kPut = kNativeMethodPut, kPost = kNativeMethodPost;
  struct Case {
    const char* function;
    uint32_t method;
    const char* path;
    uint32_t status;
    const char* error;
    const char* value;
  } cases[] = {
      {"GetTestV1FriendsById", kGet, "/test/v1/friends/abc", 0, "", "'abc'"},
      {"GetTestV1FriendsById", kGet, "/test/v1/friends/a%2Fb+c", 0, "", "'a/b c'"},
      {"GetTestV1FriendsById", kGet, "/test/v1/friends/x%4", 0, "", "'x4'"},
      {"GetTestV1FriendsById", kGet, "/test/v1/friends/a/b", 404, "Invalid function", ""},
      {"GetTestV1FriendsById", kPost, "/test/v1/friends/abc", 404, "Invalid function", ""},
      {"GetTestV1FriendsById", 99, "/test/v1/friends/abc", 404, "Invalid function", ""},
      {"GetTestV1FilesByPath", kGet, "/test/v1/files/x/y/z", 0, "", "'x/y/z'"},
      // A path's integers are decimal: other spellings of the number name none.
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/1032", 0, "", "1032"},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/01032", 0, "", "1032"},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/-7", 0, "", "-7"},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/0x408", 0,
       "Value 0x408 for 'n' of type int32 is in an incorrect format", ""},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/%201032", 0,
       "Value  1032 for 'n' of type int32 is in an incorrect format", ""},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/+1032", 0,
       "Value  1032 for 'n' of type int32 is in an incorrect format", ""},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/%2B1032", 0,
       "Value +1032 for 'n' of type int32 is in an incorrect format", ""},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/99999999999999999999", 0,
       "Value 99999999999999999999 for 'n' of type int32 is out of range", ""},
      {"GetTestV1NumbersByN", kGet, "/test/v1/numbers/", 0, "Expected value for argument 'n'.", ""},
      {"PutTestV1FlagsByFlag", kPut, "/test/v1/flags/", 0, "", "true"},
      {"PutTestV1FlagsByFlag", kPut, "/test/v1/flags/false", 0, "", "false"},
      {"GetTestV1DeepByList2Name", kGet, "/test/v1/deep/bob", 0, "", "[null,null,{name:'bob'}]"},
      {"GetTestV1QueryByQ", kGet, "/test/v1/query/x", 0,
       "Argument 'q' for 'GetTestV1QueryByQ' was specified in an invalid location.", ""},
      {"GetTestV1Missing", kGet, "/test/v1/missing", 404, "Not found", ""},
      {"GetTestV1UnknownByNope", kGet, "/test/v1/unknown/x", 0,
       "Unknown argument 'nope' for 'GetTestV1UnknownByNope'.", ""},
      {"GetTestV1BadByList0x1g", kGet, "/test/v1/bad/x", 0, "Index 0x1g is in an incorrect format",
       ""},
      {"GetTestV1BigByList2147483648", kGet, "/test/v1/big/x", 0,
       "Index 2147483648 is out of range", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.path);
    Answer a = Call(c.function, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.value, c.value);
  }
}

// Trailing letters must not be cut off silently to give 12. Only the argument's name is looked for
// in the error, so the rest of its wording may change.
TEST_F(RouterTest, NumbersThatDoNotFitFailWithTheConversionMessage) {
  Answer a = Call("GetTestV1NumbersByN", kNativeMethodGet, "/test/v1/numbers/12abc");
  EXPECT_EQ(a.status, 0u);
  EXPECT_NE(a.error.find("'n'"), std::string::npos) << a.error;
}

// Named and positional arguments reach the same parameters: 4 and 5 by place give 9. A surplus
// positional argument is reported by its zero-based index, hence '2' for the third one.
TEST_F(RouterTest, RequestArguments) {
  struct Case {
    std::vector<NativeArgument> arguments;
    const char* error;
    const char* value;
  } cases[] = {
      {{Named("a", 2), Named("b", 3)}, "", "5"},
      {{Positional(4), Positional(5)}, "", "9"},
      {{Named("a", 7)}, "", "7"},  // b is optional
      {{Positional(1), Positional(2), Positional(3)},
       "Unknown argument '2' for 'PostTestV1Sum'.",
       ""},
      {{Named("c", 1)}, "Unknown argument 'c' for 'PostTestV1Sum'.", ""},
  };
  for (Case& c : cases) {
    Answer a = Call("PostTestV1Sum", kNativeMethodPost, "/test/v1/sum", c.arguments);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.value, c.value);
  }
}

// The type is matched without regard to case or parameters, and a '+json' suffix counts as JSON.
// JSON and YAML bodies here end in a zero byte that is included in their length and must be
// accepted, whereas one byte after a complete MessagePack value is an error. In the truncated case
// the lead byte 0xa3 announces 3 characters and 2 follow. The 100000 open brackets must end in an
// error answer, not in an exhausted stack.
TEST_F(RouterTest, BodiesAreDecodedByContentType) {
  struct Case {
    const char* content_type;
    std::string body;
    const char* error;  // prefix
    const char* value;
  } cases[] = {
      {"application/json; charset=utf-8", std::string("{\"b\":[1,-2],\"a\":\"x\"}\0", 22), "",
       "{a:'x',b:[1,-2]}"},
      {"Application/VND.api+json", std::string("[true]\0", 7), "", "[true]"},
      {"application/x-yaml", std::string("a: 1\n\0", 6), "", "{a:1}"},
      {"application/x-msgpack", std::string("\x81\xa1\x61\x01", 4), "", "{a:1}"},
      {"application/x-msgpack-ext", std::string("\x81\xa1\x61\x01\x00", 5),
       "Extra MessgePack data found in body", ""},
      {"application/x-msgpack", std::string("\xa3\x61\x62", 3),
       "Invalid MessagePack data. String of size 3 at position 1 is truncated.", ""},
      {"text/plain", "hello", "Unsupported body content type", ""},
      {nullptr, "hello", "Unsupported body content type", ""},
      {"application/json", std::string("{\"a\":\0", 6), "Error: ", ""},
      {"application/json", std::string(100000, '['), "Error: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type ? c.content_type : "(none)");
    Answer a =
        Call("PostTestV1Items", kNativeMethodPost, "/test/v1/items", {}, c.content_type, &c.body);
    // Finds the expected text at position 0, so this compares a prefix. An empty prefix fits any
    // error; rows that should succeed are pinned by the value, which Call leaves empty on an
    // error.
    EXPECT_EQ(a.error.rfind(c.error, 0), 0u) << a.error;
    EXPECT_EQ(a.value, c.value);
  }
}

// Invokes the endpoint directly instead of using Call, which would free the response before its
// stream could be read.
TEST_F(RouterTest, StreamedAnswerIsHandedOver) {
  const EndpointEntry* e = Find("GetTestV1Stream");
  ASSERT_NE(e, nullptr);
  NativeRequest request{};
  request.method = kNativeMethodGet;
  request.path = "/test/v1/stream";
  request.endpointContext = e->context;
  NativeResponse response{};
  e->invoke(&response, &request);
  EXPECT_EQ(response.status, 206u);
  EXPECT_STREQ(response.statusText, "Partial");
  ASSERT_EQ(response.headerCount, 1u);
  EXPECT_STREQ(response.headers[0].name, "X-Test");
  EXPECT_STREQ(response.headers[0].value, "1");
  ASSERT_NE(response.read, nullptr);
  EXPECT_EQ(response.streamLength, 13u);
  std::string body;
  uint8_t more = 1;
  while (more) {
    char buffer[5];
    // Goes in as the room in the buffer and comes back as the number of bytes written. With 5
    // bytes of room, the 13-byte body needs at least three reads.
    uint32_t length = sizeof buffer;
    ASSERT_EQ(response.read(response.stream, buffer, &length, &more), 1);
    body.append(buffer, length);
  }
  EXPECT_EQ(body, "streamed body");
  // The stream is closed before free, because free clears the record that holds these pointers.
  response.close(response.stream);
  response.free(&response);
}

// A core answer delivered in pieces of the given sizes, as a JSON string.
struct Chunks {
  // Size of each piece in order. None may exceed the reader's 4096-byte buffer, and together they
  // must not run past the end of text.
  std::vector<uint32_t> sizes;
  std::string text;
  size_t offset = 0;
  size_t piece = 0;
  // Counts calls to ReadChunk, including the one that is made to fail.
  int reads = 0;
  bool fail_at_second = false;
};
// ReadChunk ignores its stream argument and works on this. A test points it at a local object
// before the request and resets it before that object goes away.
Chunks* g_chunks = nullptr;

// Plays the core's read function: returns 0 for a failure, otherwise hands out the next piece and
// sets more while sizes remain.
int ReadChunk(void*, char* buffer, uint32_t* length, uint8_t* more) {
  Chunks& c = *g_chunks;
  ++c.reads;
  if (c.fail_at_second && c.reads == 2) return 0;
  // The remoting client must offer its full 4096 bytes on every read, also after a short piece.
  EXPECT_EQ(*length, 4096u);
  uint32_t n = c.sizes[c.piece++];
  memcpy(buffer, c.text.data() + c.offset, n);
  c.offset += n;
  *length = n;
  *more = c.piece < c.sizes.size();
  return 1;
}

// Both size lists add up to 8202, which is 8200 letters and two quotes. Pieces end in the middle
// of the JSON string, so the answer can only be parsed once all of them are joined.
TEST_F(RouterTest, StreamedCoreAnswersAreReadInChunksAndParsedOnce) {
  struct Case {
    std::vector<uint32_t> sizes;
    // A short piece with more to come makes the reader yield to the host, as the 100 bytes do in
    // the second case. The short last piece does not, hence 0 in the first.
    int yields;
  } cases[] = {{{4096, 4096, 10}, 0}, {{4096, 100, 4006}, 1}};
  for (const Case& c : cases) {
    Chunks chunks;
    chunks.sizes = c.sizes;
    chunks.text = "\"" + std::string(8200, 'x') + "\"";
    g_chunks = &chunks;
    // The same host serves both cases, so its counter starts over for each.
    host_.yields = 0;
    host_.on_request = [this](NativeResponse* out, NativeRequest* in) {
      EXPECT_EQ(in->argumentCount, 1u);
      // A request sent on to the core names this plugin as its origin.
      EXPECT_EQ(in->origin, host_.plugin_handle());
      out->read = &ReadChunk;
      out->streamLength = 8202;
    };
    Answer a = Call("GetTestV1RemoteByPath", kNativeMethodGet, "/test/v1/remote/core/big");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.value, "'" + std::string(8200, 'x') + "'");
    EXPECT_EQ(chunks.reads, 3);
    EXPECT_EQ(host_.yields, c.yields);
    g_chunks = nullptr;
  }
}

// Covers two ways to fail: a stream that breaks off, and an error answer. In both, the error text
// is prefixed with the method and the path as the core sees it, without '/test/v1/remote'.
TEST_F(RouterTest, CoreFailuresKeepTheirStatusAndText) {
  Chunks chunks;
  chunks.sizes = {4096, 4096};
  chunks.text = std::string(8192, ' ');
  // The first 4096 bytes arrive, then the second read returns 0. No error is set in the response
  // itself, so the message must come from the failed read.
  chunks.fail_at_second = true;
  g_chunks = &chunks;
  host_.on_request = [](NativeResponse* out, NativeRequest*) { out->read = &ReadChunk; };
  Answer a = Call("GetTestV1RemoteByPath", kNativeMethodGet, "/test/v1/remote/p");
  EXPECT_EQ(a.error, "Error reading streamed response for GET /p: Stream read error");
  g_chunks = nullptr;

  // The response merely points to the text, so it has to outlive the callback; a static array
  // does.
  static char kText[] = "x";
  host_.on_request = [](NativeResponse* out, NativeRequest*) {
    out->error = kText;
    out->hasError = 1;
    out->status = 404;
  };
  a = Call("GetTestV1RemoteByPath", kNativeMethodGet, "/test/v1/remote/arx-login/v1/session");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.error, "Error response for GET /arx-login/v1/session: x");
}

// The specific name is built from the first three path segments joined by underscores, and the
// general name follows it. The last segment, 'abc', appears only in the payload's uri.
TEST_F(RouterTest, ResourceEventsGoOutUnderBothNames) {
  Answer a = Call("PostTestV1PublishByPath", kNativeMethodPost,
                  "/test/v1/publish/arx-chat/v1/friends/abc");
  EXPECT_EQ(a.value, "true");
  ASSERT_EQ(host_.sent_events.size(), 2u);
  EXPECT_EQ(host_.sent_events[0].name, "OnJsonApiEvent_arx-chat_v1_friends");
  EXPECT_EQ(host_.sent_events[1].name, "OnJsonApiEvent");
  EXPECT_EQ(host_.sent_events[0].payload,
            "{data:{name:'x'},eventType:'Update',uri:'/arx-chat/v1/friends/abc'}");
}

// Follows a message from subscription to handler. Dots in the type become underscores in the event
// name. Delivery only sets a timer of 0 seconds, and the handler runs when the host next runs its
// timers.
TEST_F(RouterTest, LcdsMessagesRunTheirHandlerLater) {
  Call("PostTestV1LcdsByType", kNativeMethodPost, "/test/v1/lcds/com.example.Foo");
  Call("PostTestV1LcdsByType", kNativeMethodPost, "/test/v1/lcds/com.example.Foo");
  ASSERT_EQ(host_.subscriptions.size(), 2u) << "subscribed on every call";
  EXPECT_EQ(host_.subscriptions[0].name, "OnLcdsEvent_com_example_Foo");
  EXPECT_EQ(host_.subscriptions[0].kind, 1);
  NativeField fields[] = {Field("body", TextValue("hello")), Field("clientId", TextValue("c")),
                          Field("subtopic", TextValue("s")),
                          Field("typeName", TextValue("com.example.Foo"))};
  host_.Deliver("OnLcdsEvent_com_example_Foo", Record(fields, 4));
  EXPECT_TRUE(host_.sent_events.empty()) << "not inside the delivery";
  // The host keeps one subscription per plugin and name: the second replaced the first.
  ASSERT_EQ(host_.timers().size(), 1u) << "one per subscription the host calls";
  EXPECT_EQ(host_.timers()[0].name, "Event: OnLcdsEvent (com.example.Foo)");
  EXPECT_EQ(host_.timers()[0].seconds, 0.0);
  host_.RunTimers();
  // One handler run accounts for both events, since a resource event goes out under two names; a
  // second run would make four.
  ASSERT_EQ(host_.sent_events.size(), 2u);
  EXPECT_EQ(host_.sent_events[0].payload,
            "{data:'hello',eventType:'Create',uri:'/test/v1/lcds/com.example.Foo'}");
}

std::vector<std::string> g_event_xml;
int32_t CollectEventXml(const char* xml) {
  g_event_xml.push_back(xml);
  return 1;
}

// Writes the same rows with and without the event-XML target and expects the host to see the same
// lines both times. An entry in the XTR category is dropped whatever its level or other
// categories.
TEST_F(RouterTest, LogEntriesReachTheHostUnlessSuppressed) {
  struct Row {
    int32_t level;
    // A set of bits, as the messages spell out: 1 is DBG, 2 is GEN and 4 is XTR, so 3 is DBG with
    // GEN and 5 is DBG with XTR.
    int64_t categories;
    const char* message;
    bool reaches_host;
  };
  const Row rows[] = {
      {0, 1, "level 0 DBG", true},
      {2, 3, "error DBG GEN", true},
      {0, 4, "level 0 XTR", false},
      {2, 5, "error DBG XTR", false},
  };
  // Clears the host's log, sends every row through the log endpoint and returns the level and
  // message of what arrived, in order. Clearing first lets the two runs be compared with the same
  // list.
  auto write_all = [&] {
    host_.log.clear();
    for (const Row& row : rows) {
      std::vector<NativeArgument> arguments = {Named("level", row.level),
                                               Named("categories", row.categories),
                                               NamedText("message", row.message)};
      EXPECT_EQ(Call("PostTestV1Log", kNativeMethodPost, "/test/v1/log", arguments).value, "true");
    }
    std::vector<std::pair<int32_t, std::string>> seen;
    for (const FakeHost::LogLine& line : host_.log) seen.emplace_back(line.level, line.message);
    return seen;
  };
  std::vector<std::pair<int32_t, std::string>> expected;
  for (const Row& row : rows)
    if (row.reaches_host) expected.emplace_back(row.level, row.message);

  EXPECT_EQ(write_all(), expected) << "the host gets the raw message, XTR entries are dropped";

  g_event_xml.clear();
  library_->EnableEventXMLLogTarget();
  library_->RegisterNativeEventCallback(&CollectEventXml);
  EXPECT_EQ(write_all(), expected) << "the event-XML target changes nothing for the host";
  // Removed before the checks, so a failing ASSERT cannot leave the collector registered while
  // TearDown shuts the plugin down.
  library_->RegisterNativeEventCallback(nullptr);
  ASSERT_FALSE(g_event_xml.empty()) << "the error entry went to the event-XML target too";
  // The rows after the error one are both XTR, so the error must be the last event if they were
  // dropped here too.
  EXPECT_NE(g_event_xml.back().find("error DBG GEN"), std::string::npos) << g_event_xml.back();
  for (const std::string& xml : g_event_xml)
    for (const Row& row : rows) {
      // Searches every event for the suppressed messages, because the target may also have
      // received other entries.
      if (!row.reaches_host) {
        EXPECT_EQ(xml.find(row.message), std::string::npos) << xml;
      }
    }
}

}  // namespace
}  // namespace arx::testing
