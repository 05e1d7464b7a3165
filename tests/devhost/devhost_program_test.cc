// Starts the arx-devhost program on a free loopback port, talks to it over HTTP and stops
// it with SIGTERM, as a person or a script would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/plugin_host.h"
#include "devhost_process.h"

namespace {

using namespace std::chrono_literals;

// The program under test, with the plugin and seed of each test.
class Program : public arx::testing::DevhostProcess {
 public:
  // Each test fills in just one of the two seed arguments, the JSON text or the path of a seed
  // file, and leaves the other empty.
  Program(const std::string& plugin, const std::string& seed_text, const std::string& seed_path)
      : DevhostProcess(DEVHOST_PROGRAM, plugin, seed_text, seed_path) {}
};

using arx::testing::Eventually;

// Collects the operationId of every operation under "paths" as a set, so callers compare names
// without regard to order, and a name used twice counts once. It relies on each operation being an
// object with a string operationId, since RapidJSON asserts on anything else.
std::set<std::string> OperationIds(const std::string& openapi) {
  rapidjson::Document doc;
  doc.Parse(openapi.c_str());
  std::set<std::string> ids;
  // An unreadable document gives the empty set, so the caller's comparison fails with a readable
  // difference instead of the test crashing here.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("paths")) return ids;
  for (auto& path : doc["paths"].GetObject()) {
    for (auto& op : path.value.GetObject()) ids.insert(op.value["operationId"].GetString());
  }
  return ids;
}

TEST(DevhostProgramTest, ServesThePluginAndStopsOnSigterm) {
  Program program(DEVHOST_TEST_PLUGIN,
                  R"({"resources": {"/data-store/v1/install-settings/globals": {"region": "X"}}})",
                  "");
  int port = program.WaitForPort();
  ASSERT_GT(port, 0) << program.log();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  client.set_url_encode(false);  // targets go out exactly as written

  auto r = client.Get("/openapi.json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // With the key present, the two offsets agree only if its first occurrence is followed by a
  // version string that begins with 3.
  EXPECT_EQ(r->body.find("\"openapi\": \"3."), r->body.find("\"openapi\""));
  std::set<std::string> expected = {
      "GetTestV1Echo",     "PostTestV1Items", "GetTestV1ItemsById",   "DeleteTestV1ItemsById",
      "GetTestV1Core",     "GetTestV1Events", "PostTestV1Wait",       "PostTestV1Release",
      "PostTestV1Publish", "GetTestV1Stream", "GetTestV1FilesByPath", "GetTestV1Broken"};
  // Comparing whole sets catches an operation too many as well as one that is missing.
  EXPECT_EQ(OperationIds(r->body), expected);

  r = client.Get("/test/v1/echo?text=over+http");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"text":"over http"})");
  // "zz" is not a pair of hex digits. Because the client does no encoding of its own, the broken
  // escape reaches the host as written and must be answered with 400.
  r = client.Get("/test/v1/items/%zz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // The seed has no such resource, so the PUT creates it and gives 201. The /core prefix belongs
  // to the host's HTTP side: the log line below names the path without it.
  r = client.Put("/core/test-core/v1/settings/k", R"({"v": true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // The line may reach the log after the reply reaches the client, so it is waited for and not
  // looked up once.
  EXPECT_TRUE(Eventually([&] {
    return program.log().find(
               "OKAY   devhost-test: event OnJsonApiEvent_test-core_v1_settings "
               "/test-core/v1/settings/k Create") != std::string::npos;
  })) << program.log();
  // An event can also be posted by its name. The plugin joins the two members into "svc.call", and
  // its complaint about that name proves the payload arrived.
  r = client.Post("/devhost/events/OnServiceProxyAsyncEvent",
                  R"({"serviceName": "svc", "methodName": "call"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_TRUE(Eventually([&] {
    return program.log().find(
               "ERROR  devhost-test: Could not find registered handler for async "
               "service proxy event svc.call") != std::string::npos;
  })) << program.log();

  // Stop gives the exit status, and a stop by signal has to count as success, which is 0.
  EXPECT_EQ(program.Stop(SIGTERM), 0);
  // The log is fetched again because the lines checked next are written during the shutdown.
  std::string log = program.log();
  EXPECT_NE(log.find("received SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("ALWAYS devhost-test: test plugin shutdown ran"), std::string::npos) << log;
  EXPECT_NE(log.find("OKAY   devhost: stopped"), std::string::npos) << log;
}

TEST(DevhostProgramTest, SigintStopsItToo) {
  Program program(DEVHOST_TEST_PLUGIN, R"({"resources": {}})", "");
  ASSERT_GT(program.WaitForPort(), 0) << program.log();
  EXPECT_EQ(program.Stop(SIGINT), 0);
  EXPECT_NE(program.log().find("test plugin shutdown ran"), std::string::npos) << program.log();
}

TEST(DevhostProgramTest, LoadsTheSampleSeed) {
  Program program(DEVHOST_TEST_PLUGIN, "", DEVHOST_SAMPLE_SEED);
  int port = program.WaitForPort();
  ASSERT_GT(port, 0) << program.log();
  httplib::Client client("127.0.0.1", port);
  // The resource comes from the sample seed alone, as this test writes nothing to the core
  // beforehand.
  auto r = client.Get("/core/data-store/v1/system-settings/region_data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"chat_host\":\"127.0.0.1\""), std::string::npos) << r->body;
  EXPECT_NE(program.log().find("globals region DEV"), std::string::npos) << program.log();
  EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// The port is the host's alone while it listens, and free again at once when it stops, though
// the connections it closed still linger in TIME_WAIT: the console's address stays the same
// from one run to the next.
TEST(DevhostProgramTest, OwnsItsPortAndFreesItOnStop) {
  // The first host picks a free port; the runs below then ask for that same number explicitly.
  Program first(DEVHOST_TEST_PLUGIN, R"({"resources": {}})", "");
  int port = first.WaitForPort();
  ASSERT_GT(port, 0) << first.log();
  // The process id keeps test programs running side by side from sharing a log file.
  const std::string scratch = ::testing::TempDir() + "devhost-port-" + std::to_string(getpid());
  // `seconds` after its start the program gets SIGINT; its exit status, or -1.
  auto run_on_port = [&](int seconds) {
    // With --preserve-status, timeout passes on the host's own exit status in place of its usual
    // 124, so a clean end after SIGINT shows as 0.
    std::string command = "timeout --preserve-status -s INT " + std::to_string(seconds) +
                          " '" DEVHOST_PROGRAM "' --plugin '" DEVHOST_TEST_PLUGIN
                          "' --quiet --port " +
                          std::to_string(port) + " --log-file '" + scratch + ".log' 2>/dev/null";
    // std::system gives a wait status, which has to be unpacked before it can be compared with an
    // exit code.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The twenty seconds are only an upper bound, since a refused host exits by itself with 1. Had
  // it managed to listen, SIGINT would end it with 0 and the check would fail.
  EXPECT_EQ(run_on_port(20), 1) << "a second host listened on the port of the first";
  std::ifstream refused(scratch + ".log");
  std::string refusal((std::istreambuf_iterator<char>(refused)), std::istreambuf_iterator<char>());
  EXPECT_NE(refusal.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << refusal;

  {
    // A connection kept open across the stop is closed by the host, which leaves it waiting.
    httplib::Client client("127.0.0.1", port);
    // TIME_WAIT stays with the side that closes first. The client must therefore still be in
    // scope, with its connection open, when the host stops; destroyed earlier, it would take the
    // waiting state to its own end.
    client.set_keep_alive(true);
    auto r = client.Get("/openapi.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  // Without the old log, the text read next can come only from the run that follows.
  std::remove((scratch + ".log").c_str());
  // Here the host is meant to listen until SIGINT arrives, so this step takes about three seconds.
  EXPECT_EQ(run_on_port(3), 0) << "the port was not free after the host stopped";
  std::ifstream log(scratch + ".log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << text;
  std::remove((scratch + ".log").c_str());
}

TEST(DevhostProgramTest, RefusesABadSeed) {
  Program program(DEVHOST_TEST_PLUGIN, "{\"resources\": [", "");
  // No port is waited for, because the program gives up over the seed before it serves anything.
  EXPECT_TRUE(Eventually([&] { return program.log().find("seed file") != std::string::npos; }));
  // The program ends on its own, and its status 2 differs from the 1 that a port in use gives.
  EXPECT_EQ(program.Stop(SIGTERM), 2);
  EXPECT_NE(program.log().find("seed is not valid JSON"), std::string::npos) << program.log();
}

// The chat plugin itself, with the sample seed: its description served whole, its endpoints
// answered, a core event reaching it, and a clean stop.
TEST(DevhostProgramTest, RunsTheChatPlugin) {
  // GTEST_SKIP returns from the test, so neither the load nor the program start below is
  // attempted.
  if (std::string(DEVHOST_CHAT_PLUGIN).empty()) GTEST_SKIP() << "the chat plugin is not built";
  // The description as the plugin gives it, read in this process through Create alone.
  std::set<std::string> described;
  std::vector<std::pair<std::string, std::string>> plain_gets;
  {
    // These objects live in a block of their own so that the in-process plugin is gone before the
    // program starts. The host is declared last and so destroyed first, while the log, core and
    // events it was given still exist.
    arx::devhost::HostLog log;
    log.SetQuiet(true);
    arx::devhost::CoreStore store;
    arx::devhost::CoreService core(store);
    arx::devhost::EventStream events;
    arx::devhost::PluginHost host(log, core, events);
    std::string error;
    ASSERT_TRUE(host.Load(DEVHOST_CHAT_PLUGIN, &error)) << error;
    for (const auto& route : host.routes().routes()) {
      described.insert(route.entry->functionName);
      // Only a GET without path parameters can be called knowing nothing but its path.
      if (route.method == "GET" && route.path.parameters().empty()) {
        // Names and paths are copied into strings, because the route table does not outlive this
        // block.
        plain_gets.emplace_back(route.entry->functionName, route.path.text());
      }
    }
  }
  Program program(DEVHOST_CHAT_PLUGIN, "", DEVHOST_SAMPLE_SEED);
  int port = program.WaitForPort();
  ASSERT_GT(port, 0) << program.log();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);

  auto r = client.Get("/openapi.json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(OperationIds(r->body), described);
  // Every parameterless GET is routed to the plugin and answered in JSON.
  for (const auto& [name, path] : plain_gets) {
    r = client.Get(path);
    ASSERT_TRUE(r) << path;
    // Any other status passes, errors included: the loop checks routing and the form of the
    // answer, not success.
    EXPECT_NE(r->status, 405) << name;
    EXPECT_EQ(r->body.find("No endpoint for"), std::string::npos) << name << ": " << r->body;
    // A 204 carries no body, and empty text would count as a JSON parse error.
    if (r->status != 204) {
      rapidjson::Document body;
      body.Parse(r->body.c_str());
      EXPECT_FALSE(body.HasParseError()) << name << ": " << r->body;
    }
  }
  r = client.Post("/devhost/events/OnServiceProxyAsyncEvent",
                  R"({"uuid": "", "serviceName": "svc", "methodName": "call", "payload": "",
                      "status": "", "error": ""})",
                  "application/json");
  ASSERT_TRUE(r);
  // The count shows that one subscriber, the plugin, received the event.
  EXPECT_EQ(r->body, R"({"delivered":1})");
  EXPECT_TRUE(Eventually([&] {
    return program.log().find(
               "Could not find registered handler for async service proxy event "
               "svc.call") != std::string::npos;
  })) << program.log();

  EXPECT_EQ(program.Stop(SIGTERM), 0);
  std::string log = program.log();
  EXPECT_NE(log.find("devhost: plugin 'arx-chat' shut down"), std::string::npos) << log;
  EXPECT_NE(log.find("OKAY   devhost: stopped"), std::string::npos) << log;
}

}  // namespace
