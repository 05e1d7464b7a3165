// The chat settings, the errors resource and the core's stand-ins behind
// them, through the development host over HTTP, as the client reaches them.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "devhost_process.h"

namespace {

using arx::testing::DevhostProcess;
using arx::testing::Eventually;

constexpr char kRecord[] = "/arx-player-preferences/v1/preference/VeySocialPreferences";
constexpr char kOldBucket[] = "/arx-settings/v2/account/VEYPreferences/arx-chat";
constexpr char kReady[] = "/arx-player-preferences/v1/player-preferences-ready";

// The resources every host here starts with, plus `more` (members of
// "resources", each followed by a comma).
std::string Seed(const std::string& more) {
  return R"({"resources": {)" + more + R"(
    "/data-store/v1/install-settings/globals": {"region": "DEV"},
    "/data-store/v1/system-settings/region_data":
        {"DEV": {"servers": {"chat": {"chat_host": "127.0.0.1", "chat_port": 5223}}}},
    "/sanitizer/v1/status": {"ready": true, "platformID": "DEV", "locale": "en_US"},
    "/sanitizer/v1/words": ["darn"]
  }})";
}

// Collects the lines of the host's event stream as "<eventType> <uri> <data>".
class EventRecorder {
 public:
  explicit EventRecorder(int port) {
    thread_ = std::thread([this, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      client.Get("/devhost/events", [this](const char* data, size_t length) {
        connected_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.append(data, length);
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          std::string frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (frame.rfind("data: ", 0) != 0) continue;
          rapidjson::Document line;
          line.Parse(frame.c_str() + 6);
          if (!line.IsObject() || !line["uri"].IsString()) continue;
          std::string data_text = Render(line["data"]);
          events_.push_back(std::string(line["eventType"].GetString()) + " " +
                            line["uri"].GetString() + " " + data_text);
        }
        return !stop_;
      });
    });
    EXPECT_TRUE(Eventually([this] { return connected_.load(); }));
  }
  ~EventRecorder() {
    stop_ = true;
    thread_.join();
  }
  bool Saw(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  // Events of a type at a path, whatever their data ("Create /arx-chat/v1/settings").
  int Count(const std::string& type_and_uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& e : events_) count += e.rfind(type_and_uri + " ", 0) == 0 ? 1 : 0;
    return count;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& e : events_) all += e + "\n";
    return all;
  }

 private:
  static std::string Render(const rapidjson::Value& value);

  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string buffer_;
  std::vector<std::string> events_;
};

}  // namespace

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

std::string EventRecorder::Render(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

class Host {
 public:
  explicit Host(const std::string& seed)
      : process_(ARX_DEVHOST_PROGRAM, ARX_PLUGIN_PATH, seed, "") {
    port_ = process_.WaitForPort();
    EXPECT_GT(port_, 0) << process_.log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
  }

  std::string Get(const std::string& path) {
    auto r = client_->Get(path);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  std::string Put(const std::string& path, const std::string& json) {
    auto r = client_->Put(path, json, "application/json");
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  std::string Delete(const std::string& path) {
    auto r = client_->Delete(path);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  // The record's document text, as the plugin stored it in the core.
  std::string StoredDocument() {
    auto r = client_->Get(std::string("/core") + kRecord);
    if (!r || r->status != 200) return "";
    rapidjson::Document record;
    record.Parse(r->body.c_str());
    return record.IsObject() && record["data"].IsString() ? record["data"].GetString() : "";
  }
  uint64_t Counter(const std::string& name) {
    auto r = client_->Get("/devhost/status");
    if (!r) return 0;
    rapidjson::Document status;
    status.Parse(r->body.c_str());
    const auto& counters = status["counters"];
    return counters.HasMember(name.c_str()) ? counters[name.c_str()].GetUint64() : 0;
  }
  int port() const { return port_; }
  DevhostProcess& process() { return process_; }

 private:
  DevhostProcess process_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

std::string WithoutBlanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  return text;
}

TEST(ChatSettingsHttp, SettingSurvivesARestartOnTheSameCoreState) {
  std::string record;
  {
    Host first(Seed(std::string("\"") + kReady + R"(": true,)"));
    EXPECT_EQ(first.Put("/arx-chat/v1/settings/greeting", R"({"text":"hello"})"),
              R"(200 {"text":"hello"})");
    EXPECT_EQ(WithoutBlanks(first.StoredDocument()), R"({"greeting":{"text":"hello"}})");
    record = first.Get(std::string("/core") + kRecord).substr(4);
  }
  // The second host starts on the first one's record, before the core
  // reports player preferences ready.
  Host second(
      Seed(std::string("\"") + kRecord + "\": " + record + ",\n\"" + kReady + "\": false,"));
  EXPECT_EQ(second.Get("/arx-chat/v1/settings"), "200 {}");
  EXPECT_EQ(second.Put(std::string("/core") + kReady, "true").substr(0, 3), "200");
  EXPECT_TRUE(Eventually([&] {
    return second.Get("/arx-chat/v1/settings/greeting") == R"(200 {"text":"hello"})";
  })) << second.Get("/arx-chat/v1/settings");
}

TEST(ChatSettingsHttp, FirstLoadMigratesTheOldBucketAndEventsFollowEachChange) {
  Host host(Seed(std::string("\"") + kReady + "\": false,\n\"" + kOldBucket +
                 R"(": {"chatFilterDisabled": true, "linkClickWarningEnabled": false,
                        "muted-conversations": ["1002"],
                        "closed-conversations": "{\"1003\": 5}"},)"));
  EventRecorder events(host.port());
  ASSERT_EQ(host.Put(std::string("/core") + kReady, "true").substr(0, 3), "200");

  const std::string migrated =
      R"({"closed-conversations":{"1003":5},"muted-conversations":["1002"]})";
  EXPECT_TRUE(Eventually([&] { return host.Get("/arx-chat/v1/settings") == "200 " + migrated; }))
      << host.Get("/arx-chat/v1/settings");
  EXPECT_EQ(WithoutBlanks(host.StoredDocument()), migrated);
  EXPECT_EQ(host.Get(std::string("/core") + kOldBucket),
            R"(200 {"chatFilterDisabled":true,"linkClickWarningEnabled":false})");

  EXPECT_EQ(host.Put("/arx-chat/v1/settings/chatGroupMobile", "true"), "200 true");
  EXPECT_EQ(host.Delete("/arx-chat/v1/settings/chatGroupMobile"), "200 true");
  // The host renders an answer without a value (null) as 204.
  EXPECT_EQ(host.Delete("/arx-chat/v1/settings/never-set"), "204 ");
  EXPECT_EQ(host.Get("/arx-chat/v1/settings/never-set"), "204 ");
  EXPECT_TRUE(Eventually([&] {
    return events.Saw("Create /arx-chat/v1/settings " + migrated) &&
           events.Saw("Update /arx-chat/v1/settings/chatGroupMobile true") &&
           events.Saw("Delete /arx-chat/v1/settings/chatGroupMobile null") &&
           events.Saw("Delete /arx-chat/v1/settings/never-set null");
  })) << events.All();
}

// A migration whose write of the new record fails leaves the old bucket as it was: the settings
// are still there for the next load instead of lost with the failed write.
TEST(ChatSettingsHttp, MigrationThatCannotWriteTheRecordKeepsTheOldBucket) {
  Host host(Seed(std::string("\"") + kReady +
                 "\": false,\n\"/arx-player-preferences/v1/store-failing\": true,\n\"" +
                 kOldBucket +
                 R"(": {"chatFilterDisabled": true, "muted-conversations": ["1002"]},)"));
  ASSERT_EQ(host.Put(std::string("/core") + kReady, "true").substr(0, 3), "200");
  EXPECT_TRUE(Eventually([&] {
    return host.Get("/arx-chat/v1/settings") == R"(200 {"muted-conversations":["1002"]})";
  })) << host.Get("/arx-chat/v1/settings");
  EXPECT_EQ(host.Get(std::string("/core") + kOldBucket),
            R"(200 {"chatFilterDisabled":true,"muted-conversations":["1002"]})");
}

// A record that exists but cannot be read is not a missing record: nothing is
// migrated over it, nothing is saved and no load is announced.
TEST(ChatSettingsHttp, UnreadableRecordIsLeftAloneAndNothingIsMigrated) {
  Host host(Seed(std::string("\"") + kRecord + "\": \"not a record\",\n\"" + kReady +
                 "\": false,\n\"" + kOldBucket + R"(": {"chatFilterDisabled": true, "k": 1},)"));
  EventRecorder events(host.port());
  ASSERT_EQ(host.Put(std::string("/core") + kReady, "true").substr(0, 3), "200");
  EXPECT_TRUE(Eventually([&] {
    return host.process().log().find("failed to read player preferences") != std::string::npos;
  })) << host.process().log();
  EXPECT_EQ(host.Get(std::string("/core") + kRecord), R"(200 "not a record")");
  EXPECT_EQ(host.Get(std::string("/core") + kOldBucket),
            R"(200 {"chatFilterDisabled":true,"k":1})");
  EXPECT_EQ(host.Get("/arx-chat/v1/settings"), "200 {}");
  // A later event fences the stream: a load announced before it would be there by now. The
  // fence is a queued write, which a store that never loaded cannot take either.
  EXPECT_EQ(host.Delete("/arx-chat/v1/settings/fence?doAsync=true"), "204 ");
  ASSERT_TRUE(Eventually([&] { return events.Saw("Delete /arx-chat/v1/settings/fence null"); }))
      << events.All();
  EXPECT_EQ(events.Count("Create /arx-chat/v1/settings"), 0) << events.All();
  EXPECT_EQ(host.Get(std::string("/core") + kRecord), R"(200 "not a record")");
}

TEST(ChatSettingsHttp, DocumentsThatAreNotObjectsBreakNoKeyedOperation) {
  Host host(
      Seed(std::string("\"") + kReady + "\": true,\n\"" + kRecord +
           R"(": {"type": "VeySocialPreferences", "data": "[1, 2]", "hash": "", "modified": 0},)"));
  EXPECT_TRUE(Eventually([&] { return host.Put("/arx-chat/v1/settings/k", "1") == "200 1"; }));
  EXPECT_EQ(host.Get("/arx-chat/v1/settings"), R"(200 {"k":1})");
  for (const char* body : {"5", "\"text\"", "[1]", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(host.Put("/arx-chat/v1/settings", body).substr(0, 3), "400");
  }
  EXPECT_EQ(host.Get("/arx-chat/v1/settings"), R"(200 {"k":1})");
}

TEST(ChatSettingsHttp, QueuedWritesSurviveAFailingStoreAndUploadOnceWhenItIsBack) {
  Host host(Seed(std::string("\"") + kReady +
                 "\": true,\n\"/arx-player-preferences/v1/store-failing\": true,"));
  EXPECT_TRUE(Eventually([&] { return host.Get("/arx-chat/v1/settings") == "200 {}"; }));
  EXPECT_EQ(host.Put("/arx-chat/v1/settings/a?doAsync=true", "1"), "200 1");
  EXPECT_EQ(host.Get("/arx-chat/v1/settings/a"), "200 1");
  // Retries keep coming while the store fails.
  EXPECT_TRUE(Eventually([&] { return host.Counter("preference-upload-failed") >= 3; }));
  EXPECT_GE(host.Counter("telemetry/settings-upload"), 3u);
  EXPECT_EQ(host.Put("/arx-chat/v1/settings/b?doAsync=true", "2"), "200 2");

  ASSERT_EQ(host.Put("/core/arx-player-preferences/v1/store-failing", "false").substr(0, 3), "200");
  EXPECT_TRUE(Eventually([&] { return host.Counter("preference-upload") >= 1; }));
  EXPECT_EQ(WithoutBlanks(host.StoredDocument()), R"({"a":1,"b":2})");
  // A write saved at once comes after every upload the plugin had started: with it in, the
  // queued writes went up exactly once.
  EXPECT_EQ(host.Put("/arx-chat/v1/settings/c", "3"), "200 3");
  EXPECT_EQ(WithoutBlanks(host.StoredDocument()), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(host.Counter("preference-upload"), 2u);
  // Nothing is left to save at shutdown. (The exit status is not checked: leak
  // checkers may change it.)
  EXPECT_NE(host.process().Stop(SIGTERM), -1);
  std::string log = host.process().log();
  EXPECT_NE(log.find("chat plugin finalize complete."), std::string::npos) << log;
  EXPECT_EQ(log.find("Settings have not been saved"), std::string::npos) << log;
}

TEST(ChatErrorsHttp, UnknownErrorIsNotFoundWithoutASession) {
  Host host(Seed(""));
  EXPECT_EQ(host.Get("/arx-chat/v1/errors"), "200 []");
  std::string answer = host.Delete("/arx-chat/v1/errors/5");
  EXPECT_EQ(answer.substr(0, 3), "404");
  EXPECT_NE(answer.find("Error not found"), std::string::npos) << answer;
}

}  // namespace

namespace {

// A queued write that never reached the store gets one more try at shutdown.
TEST(ChatSettingsHttp, ShutdownTriesOnceMoreToSaveWhatIsStillQueued) {
  Host host(Seed(std::string("\"") + kReady +
                 "\": true,\n\"/arx-player-preferences/v1/store-failing\": true,"));
  EXPECT_TRUE(Eventually([&] { return host.Get("/arx-chat/v1/settings") == "200 {}"; }));
  EXPECT_EQ(host.Put("/arx-chat/v1/settings/a?doAsync=true", "1"), "200 1");
  EXPECT_TRUE(Eventually([&] { return host.Counter("preference-upload-failed") >= 1; }));
  EXPECT_NE(host.process().Stop(SIGTERM), -1);
  std::string log = host.process().log();
  EXPECT_NE(log.find("Settings have not been saved, attempting one more time."), std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to save settings on shutdown. Some settings will have been lost."),
            std::string::npos)
      << log;
}

}  // namespace
