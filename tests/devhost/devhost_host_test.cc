// The host core with a plugin loaded, over real HTTP on a loopback port: description,
// endpoint calls, bad input, core resources and their events, yields, the event stream.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/http_front.h"
#include "devhost/plugin_host.h"

namespace arx::devhost {
namespace {

using namespace std::chrono_literals;

// Handed to the front as its body limit. One byte more, 4097, must be answered with 413, while the
// 3000 nested brackets in the bad-input test stay below it and so reach the JSON check. Shrinking
// it under 3000 would turn that case's 400 into a 413.
constexpr size_t kMaxBody = 4096;

// A file that cannot be opened gives an empty string, so a search in the result simply fails. The
// file is read from the start on each call, which lets a polling test see lines written since the
// last look.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The parse check is an EXPECT because an ASSERT needs a function that returns void. After a parse
// error the document stays null, and indexing a null value trips a RapidJSON assertion, so several
// tests check IsObject before they go on.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// Gives each test a complete host of its own: log file, seeded core, loaded and initialized
// plugin, HTTP front and a client pointed at it. Tests drive it over HTTP and reach into host_
// directly for the route list, the call clock and the shutdown. What the plugin did is read back
// through its events endpoint or from the log file.
class HostTest : public testing::Test {
 protected:
  // The order matters. The log is opened first so that lines written during initialization reach
  // the file, and the seed is loaded before Initialize because the plugin reads its region from
  // the core there. The ASSERTs end the setup at the first failure, and the test body is then
  // skipped.
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one program
    // share the name, so the file is removed before it is opened; leftover lines could satisfy or
    // spoil a search in the log.
    log_path_ = testing::TempDir() + "devhost_host_test_" + std::to_string(getpid()) + ".log";
    std::remove(log_path_.c_str());
    std::string error;
    log_.SetQuiet(true);
    ASSERT_TRUE(log_.OpenFile(log_path_, &error)) << error;
    ASSERT_TRUE(store_.LoadSeed(
        R"({"resources": {"/data-store/v1/install-settings/globals": {"region": "DEV1"}}})",
        &error));
    host_ = std::make_unique<PluginHost>(log_, core_, events_);
    ASSERT_TRUE(host_->Load(DEVHOST_TEST_PLUGIN, &error)) << error;
    ASSERT_TRUE(host_->Initialize(&error)) << error;
    front_ = std::make_unique<HttpFront>(log_, *host_, core_, events_);
    HttpOptions options;
    // Port 0 lets the system pick a free port, so the real number is known once Start has returned
    // and is read from front_->port().
    options.port = 0;
    options.max_body = kMaxBody;
    ASSERT_TRUE(front_->Start(options, &error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", front_->port());
    client_->set_read_timeout(10, 0);
    // Cases such as /test/v1/items/%zz depend on this: a client that encoded the target again
    // would send a valid escape in place of the broken one.
    client_->set_url_encode(false);  // targets go out exactly as written
  }

  // Takes things down in the reverse order of their setup: the front was handed *host_, so it goes
  // before the host does. Log, store, core and event stream are plain members and outlive both.
  void TearDown() override {
    client_.reset();
    front_.reset();
    host_.reset();
    std::remove(log_path_.c_str());
  }

  // Polls until the condition holds or twenty seconds pass (a loaded machine is slow).
  template <typename F>
  bool Eventually(F condition) {
    // The sleep sits in the loop's step, so the condition is tried at once and then about every
    // ten milliseconds. It runs on the calling thread and may therefore use client_.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (condition()) return true;
    }
    // One last look after the deadline counts a condition that came true during the final sleep.
    return condition();
  }

  // Reads the event stream on a thread of its own into `received` until `marker` comes.
  // Returns once the stream is open (its first keep-alive came), so that events sent from
  // then on arrive.
  std::thread ListenUntil(std::string marker, std::string* received) {
    // The flag is shared because the listener thread goes on using it after this function has
    // returned. The marker is copied for the same reason, while `received` is a bare pointer: the
    // string must outlive the thread and must not be read before the join.
    auto open = std::make_shared<std::atomic<bool>>(false);
    std::thread listener([this, marker, received, open] {
      httplib::Client client("127.0.0.1", front_->port());
      client.set_read_timeout(10, 0);
      // Returning false from the receiver makes httplib end the request, and with it the thread.
      // The search covers all text received so far, so a marker split over two chunks is still
      // found.
      client.Get("/devhost/events", [&](const char* data, size_t length) {
        *open = true;
        received->append(data, length);
        return received->find(marker) == std::string::npos;
      });
    });
    // An EXPECT, so that the thread is handed back even when the stream did not open; destroying a
    // std::thread that was not joined would terminate the program.
    EXPECT_TRUE(Eventually([&] { return open->load(); }));
    return listener;
  }

  // Whether the plugin's wait endpoint is inside its yield within twenty seconds.
  bool WaitingInAYield() {
    // The status request is answered while the plugin thread is busy, which is what makes this
    // poll possible. A failed request counts as not there yet. The text matches just one open
    // wait, so a second one beside it would not pass.
    return Eventually([&] {
      auto s = client_->Get("/devhost/status");
      return s && s->body.find(R"("waits":["Wait: yield"])") != std::string::npos;
    });
  }

  // A failed request gives an empty string, so callers inside Eventually just try again.
  std::string EventsSeen() {
    auto r = client_->Get("/test/v1/events");
    return r ? r->body : std::string();
  }

  std::string log_path_;
  HostLog log_;
  CoreStore store_;
  // Built from store_, which therefore has to be declared before it.
  CoreService core_{store_};
  EventStream events_;
  // Host, front and client are pointers so that SetUp can create them after the log and the seed
  // are ready, and TearDown can end them in a chosen order.
  std::unique_ptr<PluginHost> host_;
  std::unique_ptr<HttpFront> front_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HostTest, OpenApiDescribesEveryEndpoint) {
  auto r = client_->Get("/openapi.json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  rapidjson::Document doc = Parse(r->body);
  ASSERT_TRUE(doc.IsObject());
  // A search that may match at position 0 alone is a prefix test, so any 3.x version passes.
  EXPECT_EQ(std::string(doc["openapi"].GetString()).rfind("3.", 0), 0u);
  EXPECT_TRUE(doc["info"].HasMember("title") && doc["info"].HasMember("version"));
  const auto& paths = doc["paths"];
  // The route table leaves out templates it cannot read, so equal counts show that no endpoint of
  // the plugin was dropped. Without this the loop below could pass over a missing one unnoticed.
  ASSERT_EQ(host_->routes().routes().size(), host_->api()->endpointCount);
  for (const EndpointRoute& route : host_->routes().routes()) {
    std::string method = route.method;
    // OpenAPI writes methods in lower case as keys of a path, so GET is looked up as "get".
    for (char& c : method) c = static_cast<char>(std::tolower(c));
    // The document uses the plain form of a template: /files/{+path} is listed as /files/{path}.
    std::string path = route.path.OpenApiPath();
    // Both lookups are asserted because indexing a member that does not exist trips a RapidJSON
    // assertion instead of failing the test.
    ASSERT_TRUE(paths.HasMember(path.c_str())) << path;
    ASSERT_TRUE(paths[path.c_str()].HasMember(method.c_str())) << method << " " << path;
    EXPECT_STREQ(paths[path.c_str()][method.c_str()]["operationId"].GetString(),
                 route.entry->functionName);
  }
  // Arguments keep their locations.
  const auto& by_id = paths["/test/v1/items/{id}"]["get"]["parameters"][0];
  EXPECT_STREQ(by_id["in"].GetString(), "path");
  EXPECT_TRUE(by_id["required"].GetBool());
  EXPECT_STREQ(paths["/test/v1/echo"]["get"]["parameters"][0]["in"].GetString(), "query");
  EXPECT_STREQ(paths["/test/v1/items"]["post"]["requestBody"]["content"]["application/json"]
                    ["schema"]["$ref"]
                        .GetString(),
               "#/components/schemas/TestItem");
  // Records with typed fields, enumerations with their names.
  const auto& schemas = doc["components"]["schemas"];
  const auto& item = schemas["TestItem"]["properties"];
  EXPECT_STREQ(item["name"]["type"].GetString(), "string");
  EXPECT_STREQ(item["size"]["type"].GetString(), "integer");
  EXPECT_STREQ(item["tags"]["items"]["type"].GetString(), "string");
  EXPECT_STREQ(item["kind"]["$ref"].GetString(), "#/components/schemas/TestKind");
  const auto& kinds = schemas["TestKind"]["enum"];
  ASSERT_EQ(kinds.Size(), 2u);
  EXPECT_STREQ(kinds[0].GetString(), "Small");
  EXPECT_STREQ(kinds[1].GetString(), "Large");
  // Every reference resolves.
  std::function<void(const rapidjson::Value&)> check = [&](const rapidjson::Value& v) {
    if (v.IsObject()) {
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        if (std::string(it->name.GetString()) == "$ref") {
          std::string ref = it->value.GetString();
          // Inside the lambda an ASSERT leaves this one call, not the test; the walk goes on with
          // the rest of the document.
          ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << ref;
          // The prefix "#/components/schemas/" is 21 characters long, so the rest is the schema's
          // bare name: "#/components/schemas/TestItem" gives "TestItem".
          EXPECT_TRUE(schemas.HasMember(ref.substr(21).c_str())) << ref;
        } else {
          check(it->value);
        }
      }
    } else if (v.IsArray()) {
      for (const auto& e : v.GetArray()) check(e);
    }
  };
  check(doc);
}

TEST_F(HostTest, CallsEndpointsOverHttp) {
  // The first case decodes both forms of escape: "+" becomes a blank and "%21" an exclamation
  // mark. In the second, the escaped slash does not split the path, so "a%2Fb" still fits the
  // single segment of {id}. The two HEAD cases keep the status of their GET, 404 included, and
  // lose the body.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/test/v1/echo?text=hello+world%21", 200, R"({"text":"hello world!"})"},
      {"GET", "/test/v1/items/a%2Fb", 200, R"({"id":"a%2Fb"})"},  // decoded by the plugin
      {"GET", "/test/v1/items/missing", 404, R"({"httpStatus":404,"message":"Not found"})"},
      {"DELETE", "/test/v1/items/7", 204, ""},
      {"GET", "/test/v1/files/x/y/z", 200, R"({"id":"z"})"},
      {"GET", "/test/v1/stream", 200, R"({"streamed":[1,2,3],"text":"in several chunks"})"},
      {"HEAD", "/test/v1/echo?text=hello", 200, ""},  // the GET endpoint, without the body
      {"HEAD", "/test/v1/items/missing", 404, ""},
  };
  for (const Case& c : cases) {
    // A hand-built request sends each method through the same code, HEAD and DELETE included, so
    // the table can name the method as data.
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto r = client_->send(request);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(HostTest, PassesBodiesWithTheirContentType) {
  // The MessagePack body is 8 bytes: a map of one pair, a four-letter key with its marker, and a
  // one-letter string with its marker. The literal is broken before the last letter because
  // "\xa1a" would be read as one longer hex escape.
  struct Case {
    const char* type;
    std::string body;
  } cases[] = {
      {"application/json; charset=utf-8", R"({"name":"a"})"},
      {"application/x-msgpack", std::string("\x81\xa4name\xa1"
                                            "a",
                                            8)},
      {"application/x-yaml", "name: a\n"},
  };
  for (const Case& c : cases) {
    auto r = client_->Post("/test/v1/items", c.body, c.type);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << c.type << ": " << r->body;
    rapidjson::Document answer = Parse(r->body);
    // The type must arrive whole: the first case carries its charset parameter along.
    EXPECT_STREQ(answer["contentType"].GetString(), c.type);
    EXPECT_EQ(answer["bodyLength"].GetInt64(), static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(answer["terminated"].GetInt64(), 1);  // text bodies end with a zero byte
    // Built from pointer and length, so the comparison covers the entire answer even if it holds a
    // zero byte.
    EXPECT_EQ(std::string(answer["body"].GetString(), answer["body"].GetStringLength()), c.body);
  }
}

TEST_F(HostTest, BadInputGetsAClearErrorAndServingGoesOn) {
  // Each message is searched for as a part of the answer's text, so details such as a parse offset
  // may follow it. The cases cover routing, JSON and MessagePack syntax, nesting, size, content
  // type, escapes, the core and event paths, and a plugin answer with a value kind that has no
  // JSON form.
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"GET", "/nowhere", "", "", 404, "No endpoint for GET /nowhere"},
      {"PUT", "/test/v1/echo", "", "", 405, "Method PUT not allowed for /test/v1/echo"},
      {"POST", "/test/v1/items", "application/json", "{\"name\": ", 400, "Malformed JSON body"},
      {"POST", "/test/v1/items", "application/json", std::string(3000, '['), 400,
       "Malformed JSON body: JSON nested deeper"},
      {"POST", "/test/v1/items", "application/x-msgpack",
       std::string("\x81\xa1"
                   "a",
                   3),
       400, "Malformed MessagePack body"},
      {"POST", "/test/v1/items", "text/plain", "name", 415, "Unsupported body content type"},
      {"POST", "/test/v1/items", "application/json", std::string(kMaxBody + 1, ' '), 413,
       "Request body too large"},
      {"GET", "/test/v1/items/%zz", "", "", 400, "Invalid percent escape"},
      {"GET", "/test/v1/echo?text=%4", "", "", 400, "Invalid percent escape"},
      {"GET", "/core/no/such/thing", "", "", 404, "No core resource at /no/such/thing"},
      {"PUT", "/core/a/v1/b", "application/json", "[1,", 400, "Malformed JSON body"},
      {"PUT", "/core/a/v1/b", "", "", 400, "needs a JSON body"},
      {"POST", "/devhost/events/x", "text/plain", "x", 415, "JSON bodies"},
      {"GET", "/test/v1/broken", "", "", 502,
       "The plugin's answer cannot be rendered as JSON: unknown value kind 42"},
  };
  for (const Case& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    // Cases without a type send no Content-Type header at all, which differs from sending an empty
    // one.
    if (*c.type) request.set_header("Content-Type", c.type);
    auto r = client_->send(request);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
    rapidjson::Document answer = Parse(r->body);
    // Errors share one shape, a JSON object with a message, whichever part of the host refused the
    // request.
    ASSERT_TRUE(answer.IsObject() && answer.HasMember("message")) << r->body;
    EXPECT_NE(std::string(answer["message"].GetString()).find(c.message), std::string::npos)
        << r->body;
    // A good call after each bad one ties a host that stopped answering to the case that caused
    // it.
    auto after = client_->Get("/test/v1/echo?text=ok");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
  auto r = client_->Put("/test/v1/echo", "", "application/json");
  ASSERT_TRUE(r);
  // A 405 names the methods the path does take. HEAD is listed because the GET endpoint answers it
  // too.
  EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(HostTest, CoreChangesReachThePlugin) {
  // The plugin's own read of the core during initialize.
  EXPECT_NE(ReadFile(log_path_).find("globals region DEV1"), std::string::npos);
  auto r = client_->Get("/test/v1/core?path=/data-store/v1/install-settings/globals");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":200,"value":{"region":"DEV1"}})");
  // The core's 404 and its message pass through the plugin's endpoint to the HTTP answer.
  r = client_->Get("/test/v1/core?path=/not/seeded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("No core resource at /not/seeded"), std::string::npos);

  // The three changes form one life of a resource: PUT creates it with 201, PATCH merges {"y":2}
  // into {"x":1}, and DELETE removes it with 204. Each should be announced to the plugin.
  r = client_->Put("/core/test-core/v1/settings/abc", R"({"x": 1})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  r = client_->Patch("/core/test-core/v1/settings/abc", R"({"y": 2})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"x":1,"y":2})");
  r = client_->Delete("/core/test-core/v1/settings/abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // Events are delivered apart from the HTTP answers, so the plugin may see them a little later
  // and the test polls. The event is named after the path's first three segments, with the full
  // path and the kind of change behind it.
  EXPECT_TRUE(Eventually([&] {
    std::string seen = EventsSeen();
    return seen.find("OnJsonApiEvent_test-core_v1_settings /test-core/v1/settings/abc Create") !=
               std::string::npos &&
           seen.find("/test-core/v1/settings/abc Update") != std::string::npos &&
           seen.find("/test-core/v1/settings/abc Delete") != std::string::npos;
  })) << EventsSeen();
  r = client_->Get("/core");
  ASSERT_TRUE(r);
  // Just the seeded path is left: a deleted resource leaves no entry in the list.
  EXPECT_EQ(r->body, R"(["/data-store/v1/install-settings/globals"])");
}

TEST_F(HostTest, InjectedEventsReachTheirSubscribers) {
  auto r = client_->Post("/devhost/events/OnServiceProxyAsyncEvent",
                         R"({"serviceName": "s", "methodName": "m"})", "application/json");
  ASSERT_TRUE(r);
  // 202 says the event was taken in, and the count tells how many subscribers it goes to. Handling
  // happens later, hence the poll of the log below, where "s.m" is made from the two names in the
  // body.
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"({"delivered":1})");
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(log_path_).find(
               "ERROR  devhost-test: Could not find registered handler for async service proxy "
               "event s.m") != std::string::npos;
  })) << ReadFile(log_path_);
  r = client_->Post("/devhost/events/NobodyListens", "{}", "application/json");
  ASSERT_TRUE(r);
  // An event without subscribers is no error; the answer just counts zero.
  EXPECT_EQ(r->body, R"({"delivered":0})");
}

TEST_F(HostTest, YieldRunsOtherCallsAndTimers) {
  // Atomic because it is read while the waiter still runs. wait_body is a plain string and is read
  // after the join.
  std::atomic<bool> done{false};
  std::string wait_body;
  std::thread waiter([&] {
    // The waiter needs its own client: its request stays open for the whole wait, during which
    // client_ sends the other calls.
    httplib::Client client("127.0.0.1", front_->port());
    client.set_read_timeout(10, 0);
    auto r = client.Post("/test/v1/wait", "", "application/json");
    if (r) wait_body = r->body;
    done = true;
  });
  // The plugin thread is inside the wait: only a yield can run the next calls.
  ASSERT_TRUE(WaitingInAYield());
  auto echo = client_->Get("/test/v1/echo?text=inside");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"({"text":"inside"})");
  // The echo has come back while the wait is still open, so it ran inside the yield and not after
  // the wait.
  EXPECT_FALSE(done);
  auto release = client_->Post("/test/v1/release", "", "application/json");
  ASSERT_TRUE(release);
  waiter.join();
  rapidjson::Document answer = Parse(wait_body);
  ASSERT_TRUE(answer.IsObject()) << wait_body;
  EXPECT_GE(answer["yields"].GetInt64(), 1);
  EXPECT_EQ(answer["endWait"].GetInt64(), 0);
  auto status = client_->Get("/devhost/status");
  ASSERT_TRUE(status);
  // The wait is taken off the status list once it has ended.
  EXPECT_NE(status->body.find(R"("waits":[])"), std::string::npos) << status->body;
}

TEST_F(HostTest, TheCallClockSplitsACallAtItsYields) {
  // The clock is enabled here and then cleared over HTTP, so the counts below start from zero.
  host_->clock().Enable(true);
  ASSERT_TRUE(client_->Delete("/devhost/timing"));
  std::string wait_body;
  std::thread waiter([&] {
    httplib::Client client("127.0.0.1", front_->port());
    client.set_read_timeout(10, 0);
    auto r = client.Post("/test/v1/wait", "", "application/json");
    if (r) wait_body = r->body;
  });
  ASSERT_TRUE(WaitingInAYield());
  ASSERT_TRUE(client_->Get("/test/v1/echo?text=inside"));
  ASSERT_TRUE(client_->Post("/test/v1/release", "", "application/json"));
  waiter.join();
  rapidjson::Document answer = Parse(wait_body);
  ASSERT_TRUE(answer.IsObject()) << wait_body;
  const int64_t yields = answer["yields"].GetInt64();

  auto timing = client_->Get("/devhost/timing");
  ASSERT_TRUE(timing);
  rapidjson::Document report = Parse(timing->body);
  ASSERT_TRUE(report.IsObject()) << timing->body;
  // Indexing a label that is missing gives 0, so an absent stretch fails its comparison with the
  // whole report printed.
  std::map<std::string, uint64_t> counts;
  for (const rapidjson::Value& stretch : report["stretches"].GetArray())
    counts[stretch["label"].GetString()] = stretch["count"].GetUint64();
  // One stretch before the first yield and one after each.
  EXPECT_EQ(counts["POST /test/v1/wait"], static_cast<uint64_t>(yields) + 1) << timing->body;
  // The calls the yields ran are stretches of their own, released apart.
  EXPECT_EQ(counts["GET /test/v1/echo"], 1u) << timing->body;
  EXPECT_EQ(counts["GET /test/v1/echo (release)"], 1u) << timing->body;
  EXPECT_EQ(counts["POST /test/v1/release"], 1u) << timing->body;
  std::map<std::string, uint64_t> calls;
  for (const rapidjson::Value& function : report["hostFunctions"].GetArray())
    calls[function["name"].GetString()] = function["calls"].GetUint64();
  EXPECT_EQ(calls["yield"], static_cast<uint64_t>(yields)) << timing->body;
  EXPECT_EQ(calls["beginWait"], 1u) << timing->body;

  ASSERT_TRUE(client_->Delete("/devhost/timing"));
  timing = client_->Get("/devhost/timing");
  ASSERT_TRUE(timing);
  // The report is empty again, which also shows that /devhost requests file no stretches of their
  // own.
  EXPECT_NE(timing->body.find(R"("stretches":[])"), std::string::npos) << timing->body;
}

TEST_F(HostTest, EventStreamCarriesPluginEvents) {
  std::string received;
  // The listener has to be open before the publish, since a stream carries what is sent after it
  // was joined. The marker is the published item's uri.
  std::thread listener = ListenUntil("\"uri\":\"/test/v1/items/7\"", &received);
  auto r = client_->Post("/test/v1/publish?id=7", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"sent":0})");
  listener.join();
  // An event travels as a "data: " line ended by a blank line. The prefix is 6 characters, so the
  // JSON starts at start + 6 and is end - start - 6 characters long.
  size_t start = received.find("data: {\"name\":\"OnJsonApiEvent_test_v1_items\"");
  ASSERT_NE(start, std::string::npos) << received;
  size_t end = received.find("\n\n", start);
  rapidjson::Document event = Parse(received.substr(start + 6, end - start - 6));
  EXPECT_STREQ(event["source"].GetString(), "plugin");
  EXPECT_STREQ(event["uri"].GetString(), "/test/v1/items/7");
  EXPECT_STREQ(event["eventType"].GetString(), "Update");
  EXPECT_STREQ(event["data"]["id"].GetString(), "7");
  // The plugin subscribed to its own event name too and received it.
  EXPECT_TRUE(Eventually([&] {
    return EventsSeen().find("OnJsonApiEvent_test_v1_items /test/v1/items/7 Update") !=
           std::string::npos;
  }));
}

TEST_F(HostTest, TheEventStreamShowsSecretsMasked) {
  std::string received;
  // The last change below; the stream keeps the order of the changes.
  std::thread listener = ListenUntil("\"uri\":\"/arx-login/v1/session\"", &received);
  // The four values appear in the bodies below and are searched for in everything the stream sent,
  // so a leak in another field or event would show as well.
  const char* secrets[] = {"Pass-4711", "Gas-4711", "Token-4711", "Auth-4711"};
  // The bodies cover a plain string, a nested object and members that must stay readable. The
  // session comes last because its uri is the listener's marker; moved up, it would end the
  // listening before the other changes arrived.
  const std::pair<const char*, const char*> changes[] = {
      {"/arx-login/v1/login-platform-credentials",
       R"({"username":"sum1001","password":"Pass-4711","gasToken":{"t":"Gas-4711"}})"},
      {"/osa-auth/v1/authorization/access-token", R"({"token":"Token-4711","scopes":[]})"},
      {"/arx-login/v1/session", R"({"state":"SUCCEEDED","userAuthToken":"Auth-4711"})"},
  };
  for (const auto& [path, body] : changes) {
    auto r = client_->Put(std::string("/core") + path, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << path << ": " << r->body;
  }
  listener.join();
  // The object under gasToken is replaced whole by one mask, while the user name is shown as it
  // is.
  EXPECT_NE(received.find(R"("data":{"username":"sum1001","password":"********",)"
                          R"("gasToken":"********"})"),
            std::string::npos)
      << received;
  EXPECT_NE(received.find(R"("data":{"token":"********","scopes":[]})"), std::string::npos)
      << received;
  for (const char* secret : secrets) EXPECT_EQ(received.find(secret), std::string::npos) << secret;
  // Only what is shown is masked: the plugin reads the credentials as they are.
  auto r = client_->Get("/test/v1/core?path=/arx-login/v1/login-platform-credentials");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("Pass-4711"), std::string::npos) << r->body;
}

// Sends `request` as it stands on a new connection and reads the answer until the host
// closes it. The connection's sending side stays open, as a client's does while it waits.
std::string RawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Ends at 0, when the host has closed, and at a negative result, such as the timeout. What has
    // arrived until then is kept.
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

// A request with neither Content-Length nor Transfer-Encoding has an empty body: it reaches
// its endpoint at once instead of waiting for a body that never comes.
TEST_F(HostTest, RequestsWithoutBodyFramingHaveAnEmptyBody) {
  // The PUT case is refused for its empty body with the core's own message, which shows that it
  // got as far as the core.
  struct Case {
    const char* method;
    const char* path;
    const char* status_line;
    const char* body;
  } cases[] = {
      {"POST", "/test/v1/publish?id=7", "HTTP/1.1 200 OK", R"({"sent":0})"},
      {"DELETE", "/test/v1/items/7", "HTTP/1.1 204 No Content", ""},
      {"PUT", "/core/a/v1/b", "HTTP/1.1 400 Bad Request",
       R"({"httpStatus":400,"message":"PUT of a core resource needs a JSON body"})"},
  };
  for (const Case& c : cases) {
    // "Connection: close" makes the host close after its answer, which is what ends the read loop
    // in RawExchange.
    std::string answer = RawExchange(front_->port(), std::string(c.method) + " " + c.path +
                                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                         "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    // The body begins after the four characters of the blank line; for the 204 nothing may follow.
    EXPECT_EQ(answer.substr(body + 4), c.body) << c.method << " " << c.path;
  }
}

TEST_F(HostTest, OnlyThisMachinesNamesAndTheConsolesOriginAreServed) {
  // The port was picked by the system, and both headers are compared with it, so the cases are
  // built at run time.
  const std::string port = std::to_string(front_->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"loopback address", {{"Host", "127.0.0.1:" + port}}, 200},
      {"localhost", {{"Host", "LocalHost:" + port}}, 200},
      {"IPv6 loopback", {{"Host", "[::1]:" + port}}, 200},
      {"rebound name", {{"Host", "attacker.example:" + port}}, 403},
      {"rebound name without port", {{"Host", "attacker.example"}}, 403},
      {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"own origin by name", {{"Origin", "http://localhost:" + port}}, 200},
      {"foreign origin", {{"Origin", "http://attacker.example"}}, 403},
      {"loopback on another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", {{"Origin", "null"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path belongs to the core and one to the plugin, so the check is seen to stand before
    // both.
    for (const char* path : {"/core", "/test/v1/echo?text=x"}) {
      auto r = client_->Get(path, c.headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << path << ": " << r->body;
    }
  }
  // A refused write changes nothing.
  auto r = client_->Put("/core/test-core/v1/settings/x", {{"Origin", "http://attacker.example"}},
                        "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = client_->Get("/core/test-core/v1/settings/x");
  ASSERT_TRUE(r);
  // 404 shows that the refused PUT was turned away before it could store anything.
  EXPECT_EQ(r->status, 404);
}

TEST_F(HostTest, ManyOpenEventStreamsLeaveTheApiAnswering) {
  constexpr int kStreams = 64;
  std::atomic<int> connected{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> listeners;
  for (int i = 0; i < kStreams; ++i) {
    // Each listener holds one connection open for the whole test. The captured counters live on
    // this stack frame, so the threads have to be joined before the test returns.
    listeners.emplace_back([&] {
      httplib::Client client("127.0.0.1", front_->port());
      client.set_read_timeout(10, 0);
      // Keep-alives go on arriving, so this flag makes a stream count once and `connected` stop at
      // 64.
      bool counted = false;
      client.Get("/devhost/events", [&](const char*, size_t) {
        if (!counted) {
          counted = true;
          ++connected;
        }
        // The stop is noticed when the next chunk arrives, so the joins at the end may wait for
        // one more keep-alive.
        return !stop.load();
      });
    });
  }
  // Every stream gets its first keep-alive, so every one holds its connection now.
  EXPECT_TRUE(Eventually([&] { return connected.load() == kStreams; })) << connected.load();
  auto r = client_->Get("/devhost/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client_->Get("/test/v1/echo?text=still");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"text":"still"})");
  stop = true;
  for (std::thread& listener : listeners) listener.join();
}

TEST_F(HostTest, ShutdownRunsOnceAndEndsTheCalls) {
  host_->Shutdown();
  // The second call must have no effect; the log below may hold the plugin's shutdown line once.
  host_->Shutdown();
  std::string log = ReadFile(log_path_);
  const std::string line = "ALWAYS devhost-test: test plugin shutdown ran";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The search starts behind the first hit, so any second run would be found.
  EXPECT_EQ(log.find("test plugin shutdown ran", first + line.size()), std::string::npos);
  auto r = client_->Get("/test/v1/echo?text=late");
  ASSERT_TRUE(r);
  // The front still answers after the host's shutdown, with 503 for plugin endpoints, while core
  // resources can still be read and written.
  EXPECT_EQ(r->status, 503);
  // Core changes after shutdown are stored but reach no plugin.
  void* plugin = dlopen(DEVHOST_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(plugin, nullptr);
  auto event_count =
      reinterpret_cast<size_t (*)()>(dlsym(plugin, "devhost_test_plugin_event_count"));
  ASSERT_NE(event_count, nullptr);
  // The count is read straight from the plugin because its HTTP endpoints answer 503 by now.
  size_t events_before = event_count();
  r = client_->Put("/core/test-core/v1/settings/late", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // Work runs on the plugin thread in order: once a later call has come back, a delivery
  // of the change would have run.
  r = client_->Get("/test/v1/echo?text=later");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(event_count(), events_before);
  r = client_->Get("/core/test-core/v1/settings/late");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  dlclose(plugin);
}

// Soak programs watch the plugin's counters over hours, before and after it has shut down.
TEST_F(HostTest, StatusShowsThePluginsMemoryCounters) {
  // Six different numbers, so two counters swapped on their way into the status would show. The
  // text is matched as a whole, order included.
  const std::string expected =
      R"("memory":{"peakLiveBytes":11,"peakLiveAllocations":12,"bytesAllocated":13,)"
      R"("allocations":14,"bytesFreed":15,"frees":16})";
  auto r = client_->Get("/devhost/status");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(expected), std::string::npos) << r->body;
  // Afterwards the same numbers must still be there, although the plugin itself has ended.
  host_->Shutdown();
  r = client_->Get("/devhost/status");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(expected), std::string::npos) << r->body;
}

// A stop that comes before the server thread has begun to accept must still end it; the
// window is narrow, so the start and stop are repeated to meet it.
TEST_F(HostTest, StopRightAfterStartEndsTheServer) {
  for (int round = 0; round < 200; ++round) {
    // A fresh front on its own port each round, beside the fixture's, which goes on running. Both
    // share the same host and core.
    HttpFront front(log_, *host_, core_, events_);
    HttpOptions options;
    options.port = 0;
    std::string error;
    ASSERT_TRUE(front.Start(options, &error)) << error;
    front.Stop();
    httplib::Client late("127.0.0.1", front.port());
    late.set_connection_timeout(1, 0);
    // No answer at all is expected. The short connection timeout keeps 200 rounds bounded should a
    // connect hang.
    EXPECT_FALSE(late.Get("/test/v1/echo?text=late")) << "round " << round;
  }
}

// Works without the fixture, whose SetUp demands a plugin that loads and starts. Each block has
// its own PluginHost, so one refusal cannot influence the next.
TEST(PluginHostLoadTest, RefusesWhatCannotRun) {
  HostLog log;
  log.SetQuiet(true);
  CoreStore store;
  CoreService core(store);
  EventStream events;
  std::string error;
  {
    PluginHost host(log, core, events);
    EXPECT_FALSE(host.Load("/nonexistent/plugin.so", &error));
    EXPECT_NE(error.find("cannot load plugin"), std::string::npos) << error;
  }
  {
    PluginHost host(log, core, events);
    // The library itself loads, but the plugin does not register with a core of version 16.9.0, so
    // Load fails and names that version.
    EXPECT_FALSE(host.Load(DEVHOST_TEST_PLUGIN, &error, CoreVersion{16, 9, 0}));
    EXPECT_NE(error.find("did not register with core 16.9.0"), std::string::npos) << error;
  }
  {
    // The plugin refuses to start while this variable is set. Load still succeeds and the refusal
    // appears in Initialize, which keeps the two steps apart.
    setenv("DEVHOST_TEST_PLUGIN_REFUSE", "1", 1);
    PluginHost host(log, core, events);
    ASSERT_TRUE(host.Load(DEVHOST_TEST_PLUGIN, &error)) << error;
    EXPECT_FALSE(host.Initialize(&error));
    EXPECT_NE(error.find("failed to start"), std::string::npos) << error;
    // The variable belongs to the whole process; left set, it would make the plugin refuse in
    // tests that run later.
    unsetenv("DEVHOST_TEST_PLUGIN_REFUSE");
  }
}

}  // namespace
}  // namespace arx::devhost
