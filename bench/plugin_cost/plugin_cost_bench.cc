// The plugin's own instructions, counted by callgrind, for two things a game client asks of it
// all the time, each beside a reference that does the least the same work takes:
//
//   plugin_instructions_per_message_vs_bare
//       a chat message sent: POST of /arx-chat/v1/conversations/{id}/messages called in this
//       process through the plugin's function table (no HTTP), everything the plugin does for
//       it on every thread (the answer, the change events, the sanitizer's request, the stanza
//       written over TLS), over a bare client of ours building and sending the same stanza;
//   get_friends_instructions_vs_json_write
//       GET /arx-chat/v1/friends with 500 friends, the call and the release of its answer, over
//       writing the same friends as JSON with RapidJSON's writer.
//
// Each figure is taken by difference, so that the login and everything else a run does once
// cancels: the program runs itself under `valgrind --tool=callgrind` with a small and a large
// count (PLUGIN_COST_SMALL, PLUGIN_COST_LARGE: 100 and 400 messages, 4 and 20 answers), each
// between a zeroing and a dump of callgrind's counters, and divides the difference of the
// instructions by the difference of the counts. The host's own work inside the plugin's calls
// (its functions: the sanitizer's answer, event delivery, the log) is left out of the counts
// with callgrind's --toggle-collect; the rest of the in-process host is the development
// host's core, which a message costs nothing of. A message's run waits, outside the count,
// until the receiver (a bare client in the parent process) has every message, so the count
// holds all of the connection thread's work. PLUGIN_COST_ROUNDS (default 3) repeats the
// figures, which end as the medians of the rounds (the plugin's count repeats within a
// fraction of a percent; the bare client's within about 2%, as its share of the service's
// acknowledgements varies with timing); PLUGIN_COST_PROFILE=messages counts a GET of a
// conversation of 2,000 messages instead, for its profile; PLUGIN_COST_PLUGIN=<library> counts
// another build of the plugin (the figures of a change before it).
//
// The service lives in a data folder of its own (build/<tree>/devservice-plugincost).
// The last lines are the ratio lines.
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat_host.h"
#include "dev_service.h"
#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/event_stream.h"
#include "devhost/host_log.h"
#include "devhost/native_value_json.h"
#include "devhost/plugin_host.h"
#include "message_counter.h"
#include "service_stores.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp_connection.h"

namespace {

using arx::devhost::CoreService;
using arx::devhost::CoreStore;
using arx::devhost::EventStream;
using arx::devhost::HostLog;
using arx::devhost::PluginHost;
using arx::testing::PlayerAddress;
using arx::testing::WriteRosterStore;
using arx::xmpp::EngineState;
using arx::xmpp::XmlElement;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using Clock = std::chrono::steady_clock;

constexpr int kPlayer = 1001;
constexpr int kReceiver = 1002;
constexpr int kFriends = 500;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// The body of message `n`: every message a text of its own, as in a real conversation.
std::string Body(int n) {
  char text[80];
  std::snprintf(text, sizeof text, "good game, see you in the next one (message %05d)", n);
  return text;
}

// The plugin in this process ------------------------------------------------------------------

// The development host's core and plugin loader, with the plugin's entries called directly,
// as the client core calls them.
class InProcessHost {
 public:
  // The host's log goes to the service's folder, for when a run fails.
  explicit InProcessHost(const DevService& service) : service_(service) {
    log_.SetQuiet(true);
    std::string error;
    (void)log_.OpenFile(service.dir + "/plugin_cost_host.log", &error);
  }
  ~InProcessHost() { host_.Shutdown(); }

  bool Start(std::string* error) {
    const std::string seed = arx::testing::DevhostSeed(service_);
    if (!store_.LoadSeed(seed, error)) return false;
    // A yield that finds nothing due waits a little before it looks, so that an awaiting
    // plugin leaves the other threads (valgrind runs one at a time) the processor.
    host_.boundary().SetYieldHook([this] {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      host_.thread().RunPending();
    });
    // Another build of the plugin, for a figure before and after a change.
    const char* plugin = std::getenv("PLUGIN_COST_PLUGIN");
    return host_.Load(plugin && *plugin ? plugin : ARX_PLUGIN_PATH, error) &&
           host_.Initialize(error);
  }

  // Hands the plugin the player's credentials and a succeeded login, then waits for "loaded".
  bool LogIn(int account) {
    const std::string user = "sum" + std::to_string(account);
    const std::string& password = service_.accounts.at(static_cast<size_t>(account - 1001)).second;
    Put("/arx-login/v1/login-platform-credentials",
        R"({"username":")" + user + R"(","password":")" + password + R"(","gasToken":null})");
    Put("/arx-login/v1/session", R"({"state":"SUCCEEDED","accountId":)" + std::to_string(account) +
                                     R"(,"username":")" + user +
                                     R"(","isNewPlayer":false,"gasToken":null})");
    for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (Call("GET", "/arx-chat/v1/session", "").find(R"("sessionState":"loaded")") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // An endpoint call through the host's loader, answered as JSON (not counted).
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    arx::devhost::RouteTable::Lookup found = host_.routes().Find(method, path);
    if (found.route == nullptr) return "no route";
    arx::devhost::EndpointCall call;
    call.method = method;
    call.path = path;
    call.has_body = !body.empty();
    call.content_type = "application/json";
    call.body = body;
    arx::devhost::HttpAnswer answer =
        host_.Invoke(*found.route, std::move(call), std::chrono::seconds(60));
    return std::to_string(answer.status) + " " + answer.body;
  }

  // The endpoint of a method and path, for calls made straight through its invoke entry.
  const EndpointEntry* Entry(const std::string& method, const std::string& path) {
    arx::devhost::RouteTable::Lookup found = host_.routes().Find(method, path);
    return found.route ? found.route->entry : nullptr;
  }

  // Calls the entry on this thread, as the client core does, and releases the answer; the
  // status (0 when the plugin set none).
  static uint32_t Invoke(const EndpointEntry* entry, uint32_t method, const char* path,
                         const std::string* body, NativeResponse* keep = nullptr) {
    NativeRequest request{};
    request.method = method;
    request.path = path;
    request.endpointContext = entry->context;
    if (body != nullptr) {
      request.contentType = "application/json";
      request.body = reinterpret_cast<const uint8_t*>(body->c_str());
      request.bodyLength = static_cast<uint32_t>(body->size());
    }
    NativeResponse response{};
    entry->invoke(&response, &request);
    uint32_t status =
        response.hasError ? (response.status ? response.status : 400) : response.status;
    if (keep != nullptr) {
      *keep = response;
    } else if (response.free != nullptr) {
      response.free(&response);
    }
    return status;
  }

  arx::devhost::PluginThread& thread() { return host_.thread(); }

 private:
  void Put(const std::string& path, const std::string& json) {
    rapidjson::Document value;
    value.Parse(json.c_str());
    core_.Handle("PUT", path, &value);
  }

  const DevService& service_;
  HostLog log_;
  CoreStore store_;
  CoreService core_{store_};
  EventStream events_;
  PluginHost host_{log_, core_, events_};
};

// A plugin in this process, logged in as the player and loaded; null, with the reason printed,
// otherwise.
std::unique_ptr<InProcessHost> LoadedHost(const DevService& service) {
  auto host = std::make_unique<InProcessHost>(service);
  std::string error;
  if (!host->Start(&error) || !host->LogIn(kPlayer)) {
    std::fprintf(stderr, "plugin_cost_bench: the plugin did not load: %s\n", error.c_str());
    return nullptr;
  }
  return host;
}

// Runs `work` as the host's plugin thread: on this thread when the plugin is idle.
void AsPluginThread(InProcessHost& host, std::function<void()> work) {
  arx::devhost::PluginThread::Task task = work;
  if (!host.thread().TryRunHere(task)) host.thread().RunAndWait(std::move(work));
}

// Blocks until the parent writes a byte to `fd` (the receiver has every message).
void AwaitParent(int fd) {
  char byte;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

int ChildPluginSend(const DevService& service, int count, int ready_fd) {
  std::unique_ptr<InProcessHost> loaded = LoadedHost(service);
  if (!loaded) return 1;
  InProcessHost& host = *loaded;
  const std::string id = std::to_string(kReceiver);
  std::string opened =
      host.Call("POST", "/arx-chat/v1/conversations", R"({"id":")" + id + R"(","type":"chat"})");
  if (opened.rfind("200", 0) != 0 && opened.find("already exists") == std::string::npos) {
    std::fprintf(stderr, "plugin_cost_bench: no conversation: %s\n", opened.c_str());
    return 1;
  }
  const std::string path = "/arx-chat/v1/conversations/" + id + "/messages";
  const EndpointEntry* post = host.Entry("POST", path);
  std::vector<std::string> bodies;
  for (int n = 0; n < count; ++n)
    bodies.push_back(R"({"type":"chat","body":")" + Body(n) + R"("})");
  // One message first, so that whatever the first send sets up is not counted.
  std::string first = R"({"type":"chat","body":"first"})";
  uint32_t refused = 0;
  AsPluginThread(host, [&] {
    refused += InProcessHost::Invoke(post, kNativeMethodPost, path.c_str(), &first) >= 400;
  });
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  AsPluginThread(host, [&] {
    for (const std::string& body : bodies)
      refused += InProcessHost::Invoke(post, kNativeMethodPost, path.c_str(), &body) >= 400;
  });
  AwaitParent(ready_fd);
  CALLGRIND_DUMP_STATS_AT("messages");
  if (refused != 0) {
    std::fprintf(stderr, "plugin_cost_bench: %u messages refused\n", refused);
    return 1;
  }
  return 0;
}

int ChildBareSend(const DevService& service, int count, int ready_fd) {
  XmppConnection connection;
  connection.record_traffic = false;
  connection.Start(XmppConnection::Settings(service, kPlayer - 1001));
  if (!connection.WaitForState(EngineState::Open, 120)) {
    std::fprintf(stderr, "plugin_cost_bench: the bare client did not log in\n");
    return 1;
  }
  const std::string to = PlayerAddress(service, kReceiver);
  auto send = [&](int n, const std::string& body) {
    XmlElement message(arx::xmpp::kQnMessage);
    message.SetAttribute(arx::xmpp::kQnTo, to);
    char id[24];
    std::snprintf(id, sizeof id, "m_%08x%08x", 0x5eedu, static_cast<unsigned>(n));
    message.SetAttribute(arx::xmpp::kQnId, id);
    message.SetAttribute(arx::xmpp::kQnType, "chat");
    auto text = std::make_unique<XmlElement>(arx::xmpp::kQnBody);
    text->SetText(body);
    message.AppendChild(std::move(text));
    connection.pump()->Client()->SendStanza(message);
  };
  std::vector<std::string> bodies;
  for (int n = 0; n < count; ++n) bodies.push_back(Body(n));
  connection.RunOnThread([&] { send(-1, "first"); });
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  connection.RunOnThread([&] {
    for (int n = 0; n < count; ++n) send(n, bodies[n]);
  });
  AwaitParent(ready_fd);
  CALLGRIND_DUMP_STATS_AT("messages");
  return 0;
}

// The friends as the plugin answers them, read back from its JSON.
std::vector<Orvo::Client::Api::FriendResource> ReadFriends(const std::string& json) {
  std::vector<Orvo::Client::Api::FriendResource> friends;
  rapidjson::Document list;
  list.Parse(json.c_str());
  if (!list.IsArray()) return friends;
  for (const rapidjson::Value& f : list.GetArray()) {
    Orvo::Client::Api::FriendResource r;
    r.id = f["id"].GetUint64();
    r.name = f["name"].GetString();
    r.icon = f["icon"].GetInt();
    r.availability = f["availability"].GetString();
    r.statusMessage = f["statusMessage"].GetString();
    r.note = f["note"].GetString();
    if (f.HasMember("lastSeenOnlineTimestamp") && f["lastSeenOnlineTimestamp"].IsString())
      r.lastSeenOnlineTimestamp = f["lastSeenOnlineTimestamp"].GetString();
    r.isP2PConversationMuted = f["isP2PConversationMuted"].GetBool();
    r.groupId = f["groupId"].GetUint();
    r.displayGroupId = f["displayGroupId"].GetUint();
    for (const auto& m : f["arx"].GetObject()) r.arx[m.name.GetString()] = m.value.GetString();
    friends.push_back(std::move(r));
  }
  return friends;
}

// The reference: the friends written as the answer's JSON with RapidJSON's writer.
std::string WriteFriendsJson(const std::vector<Orvo::Client::Api::FriendResource>& friends) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (const Orvo::Client::Api::FriendResource& f : friends) {
    writer.StartObject();
    writer.Key("arx");
    writer.StartObject();
    for (const auto& [key, value] : f.arx) {
      writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    writer.Key("availability");
    writer.String(f.availability.c_str(), static_cast<rapidjson::SizeType>(f.availability.size()));
    writer.Key("displayGroupId");
    writer.Uint(f.displayGroupId);
    writer.Key("groupId");
    writer.Uint(f.groupId);
    writer.Key("icon");
    writer.Int(f.icon);
    writer.Key("id");
    writer.Uint64(f.id);
    writer.Key("isP2PConversationMuted");
    writer.Bool(f.isP2PConversationMuted);
    if (f.lastSeenOnlineTimestamp) {
      writer.Key("lastSeenOnlineTimestamp");
      writer.String(f.lastSeenOnlineTimestamp->c_str(),
                    static_cast<rapidjson::SizeType>(f.lastSeenOnlineTimestamp->size()));
    }
    writer.Key("name");
    writer.String(f.name.c_str(), static_cast<rapidjson::SizeType>(f.name.size()));
    writer.Key("note");
    writer.String(f.note.c_str(), static_cast<rapidjson::SizeType>(f.note.size()));
    writer.Key("statusMessage");
    writer.String(f.statusMessage.c_str(),
                  static_cast<rapidjson::SizeType>(f.statusMessage.size()));
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

int ChildFriends(const DevService& service, int count) {
  std::unique_ptr<InProcessHost> loaded = LoadedHost(service);
  if (!loaded) return 1;
  InProcessHost& host = *loaded;
  const char* path = "/arx-chat/v1/friends";
  std::string answer = host.Call("GET", path, "");
  if (answer.rfind("200 ", 0) != 0) {
    std::fprintf(stderr, "plugin_cost_bench: no friends: %s\n", answer.substr(0, 200).c_str());
    return 1;
  }
  answer.erase(0, 4);
  std::vector<Orvo::Client::Api::FriendResource> friends = ReadFriends(answer);
  if (friends.size() != static_cast<size_t>(kFriends)) {
    std::fprintf(stderr, "plugin_cost_bench: the plugin lists %zu friends, not %d\n",
                 friends.size(), kFriends);
    return 1;
  }
  // The reference writes what the plugin answers, byte for byte.
  if (WriteFriendsJson(friends) != answer) {
    std::fprintf(stderr, "plugin_cost_bench: the reference JSON differs from the answer\n");
    return 1;
  }
  const EndpointEntry* get = host.Entry("GET", path);
  uint32_t failed = 0;
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  AsPluginThread(host, [&] {
    for (int i = 0; i < count; ++i)
      failed += InProcessHost::Invoke(get, kNativeMethodGet, path, nullptr) >= 400;
  });
  CALLGRIND_DUMP_STATS_AT("answers");
  size_t written = 0;
  for (int i = 0; i < count; ++i) written += WriteFriendsJson(friends).size();
  CALLGRIND_DUMP_STATS_AT("json");
  if (failed != 0 || written == 0) return 1;
  return 0;
}

// Not a figure of its own: GET of a conversation of 2,000 messages, for profiles of long
// answers (PLUGIN_COST_PROFILE=messages).
int ChildMessages(const DevService& service, int count) {
  std::unique_ptr<InProcessHost> loaded = LoadedHost(service);
  if (!loaded) return 1;
  InProcessHost& host = *loaded;
  const std::string id = std::to_string(kReceiver);
  (void)host.Call("POST", "/arx-chat/v1/conversations", R"({"id":")" + id + R"(","type":"chat"})");
  const std::string path = "/arx-chat/v1/conversations/" + id + "/messages";
  const EndpointEntry* post = host.Entry("POST", path);
  AsPluginThread(host, [&] {
    for (int n = 0; n < 2000; ++n) {
      std::string body = R"({"type":"chat","body":")" + Body(n) + R"("})";
      (void)InProcessHost::Invoke(post, kNativeMethodPost, path.c_str(), &body);
    }
  });
  const EndpointEntry* get = host.Entry("GET", path);
  AsPluginThread(
      host, [&] { (void)InProcessHost::Invoke(get, kNativeMethodGet, path.c_str(), nullptr); });
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  AsPluginThread(host, [&] {
    for (int i = 0; i < count; ++i)
      (void)InProcessHost::Invoke(get, kNativeMethodGet, path.c_str(), nullptr);
  });
  CALLGRIND_DUMP_STATS_AT("answers");
  return 0;
}

int RunChild(const std::vector<std::string>& args) {
  DevService service;
  std::string error;
  if (!DevService::Load(&service, &error)) {
    std::fprintf(stderr, "plugin_cost_bench: %s\n", error.c_str());
    return 1;
  }
  const std::string& what = args.at(0);
  int count = std::atoi(args.at(1).c_str());
  int ready_fd = args.size() > 2 ? std::atoi(args[2].c_str()) : -1;
  if (what == "plugin-send") return ChildPluginSend(service, count, ready_fd);
  if (what == "bare-send") return ChildBareSend(service, count, ready_fd);
  if (what == "friends") return ChildFriends(service, count);
  if (what == "messages") return ChildMessages(service, count);
  return 2;
}

// The parent -----------------------------------------------------------------------------------

// The instructions of each dump of a callgrind run, in order; empty when the run failed.
std::vector<double> DumpTotals(const std::string& prefix) {
  std::vector<double> totals;
  for (int part = 1;; ++part) {
    std::ifstream file(prefix + "." + std::to_string(part));
    if (!file) break;
    double total = -1;
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
        total = std::atof(line.c_str() + line.find(':') + 1);
    }
    totals.push_back(total);
  }
  return totals;
}

void RemoveDumps(const std::string& prefix) {
  std::remove(prefix.c_str());
  for (int part = 1; part < 16; ++part) std::remove((prefix + "." + std::to_string(part)).c_str());
}

// Runs this program as a child under callgrind; the instructions of each of its dumps. While
// it runs, `until`, when given, is polled, and once it holds the child is told through a pipe.
std::vector<double> Counted(const std::string& self, const std::string& what, int count,
                            const std::function<bool()>& until, const std::string& work_dir) {
  int pipe_fds[2] = {-1, -1};
  if (until && pipe(pipe_fds) != 0) return {};
  const std::string prefix = work_dir + "/callgrind." + what + "." + std::to_string(count);
  RemoveDumps(prefix);
  std::vector<std::string> args = {
      "valgrind", "--tool=callgrind", "--callgrind-out-file=" + prefix, "--dump-instr=no",
      "--dump-line=no", "--compress-strings=no", "--toggle-collect=*HostBoundary::HostRequest*",
      "--toggle-collect=*HostBoundary::HostSendEvent*",
      "--toggle-collect=*HostBoundary::HostLogEntry*",
      "--toggle-collect=*HostBoundary::HostSetTimer*",
      "--toggle-collect=*HostBoundary::HostSubscribe*",
      "--toggle-collect=*HostBoundary::HostUnsubscribe*",
      "--toggle-collect=*HostBoundary::HostBeginWait*",
      "--toggle-collect=*HostBoundary::HostEndWait*",
      // Counted but for the host's functions (a toggle alone
      // would start with counting off), once the child starts
      // the instrumentation for its count: the login runs at
      // full speed before.
      "--collect-atstart=yes", "--instr-atstart=no", "--log-file=" + prefix + ".log", self,
      "--child", what, std::to_string(count)};
  if (until) args.push_back(std::to_string(pipe_fds[0]));
  pid_t pid = fork();
  if (pid == 0) {
    if (until) close(pipe_fds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("valgrind", argv.data());
    _exit(127);
  }
  if (until) {
    close(pipe_fds[0]);
    // Until the receiver has every message, or the child has given up.
    int status = 0;
    bool exited = false;
    for (auto end = Clock::now() + std::chrono::minutes(4); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (until()) break;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
    }
    (void)!write(pipe_fds[1], "x", 1);
    close(pipe_fds[1]);
    if (exited) {
      std::fprintf(stderr, "plugin_cost_bench: %s %d ended early (see %s.log)\n", what.c_str(),
                   count, prefix.c_str());
      return {};
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "plugin_cost_bench: %s %d failed (see %s.log)\n", what.c_str(), count,
                 prefix.c_str());
    return {};
  }
  return DumpTotals(prefix);
}

// The receiver of the messages, in this process: counts what reaches it.
class Receiver {
 public:
  bool Start(const DevService& service) {
    arx::xmpp::testing::CountMessagesOnOpen(&connection_, &count_);
    connection_.record_traffic = false;
    connection_.Start(XmppConnection::Settings(service, kReceiver - 1001));
    if (!connection_.WaitForState(EngineState::Open, 60)) return false;
    connection_.RunOnThread([&] {
      connection_.pump()->Client()->SendStanza(*XmlElement::ParseElement("<presence/>"));
    });
    return true;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(connection_.mutex());
    count_ = 0;
  }
  int count() {
    std::lock_guard<std::mutex> lock(connection_.mutex());
    return count_;
  }

 private:
  XmppConnection connection_;
  int count_ = 0;
};

// Instructions per unit between the small and the large run of `what`, for dump `part`; -1
// when a run failed.
double PerUnit(const std::string& self, const std::string& what, int small, int large, size_t part,
               Receiver* receiver, const std::string& work_dir, double* second = nullptr) {
  std::vector<double> totals[2];
  int counts[2] = {small, large};
  for (int i = 0; i < 2; ++i) {
    std::function<bool()> until;
    if (receiver != nullptr) {
      receiver->Reset();
      // The first message, sent before the counters were zeroed, comes too.
      until = [receiver, n = counts[i]] { return receiver->count() >= n + 1; };
    }
    totals[i] = Counted(self, what, counts[i], until, work_dir);
    if (totals[i].size() <= part) return -1;
  }
  if (second != nullptr) {
    if (totals[0].size() <= part + 1 || totals[1].size() <= part + 1) return -1;
    *second = (totals[1][part + 1] - totals[0][part + 1]) / (large - small);
  }
  return (totals[1][part] - totals[0][part]) / (large - small);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--child") {
    return RunChild(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // A child that gave up early has closed its end of the pipe.
  std::signal(SIGPIPE, SIG_IGN);
  if (system("valgrind --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "plugin_cost_bench: valgrind is needed (bash scripts/setup.sh)\n");
    return 1;
  }
  const DevService& service =
      DevService::Started(ARX_PLUGINCOST_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  std::string error;
  std::vector<long> friends = {kReceiver};
  for (long id = 5000000; friends.size() < static_cast<size_t>(kFriends); ++id)
    friends.push_back(id);
  if (!WriteRosterStore(service, kPlayer, friends, &error) || !service.Run("restart")) {
    std::fprintf(stderr, "plugin_cost_bench: cannot seed the service: %s\n", error.c_str());
    return 1;
  }
  // The ports stay: they follow from the data folder.
  const DevService& restarted = service;
  Receiver receiver;
  if (!receiver.Start(restarted)) {
    std::fprintf(stderr, "plugin_cost_bench: the receiver did not log in\n");
    return 1;
  }
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return 1;
  self.resize(static_cast<size_t>(n));
  const std::string work_dir = restarted.dir;

  if (const char* profile = std::getenv("PLUGIN_COST_PROFILE");
      profile != nullptr && std::string(profile) == "messages") {
    double per_answer = PerUnit(self, "messages", 1, 3, 0, nullptr, work_dir);
    std::printf("GET of 2,000 messages: %.0f instructions (profiles in %s)\n", per_answer,
                work_dir.c_str());
    return per_answer > 0 ? 0 : 1;
  }
  const int rounds = EnvInt("PLUGIN_COST_ROUNDS", 3);
  const int small = EnvInt("PLUGIN_COST_SMALL", 100);
  const int large = EnvInt("PLUGIN_COST_LARGE", 400);
  std::vector<double> message_ratios, friends_ratios;
  std::printf("%-8s %6s %16s %16s %8s\n", "figure", "round", "plugin instr", "reference", "ratio");
  for (int round = 1; round <= rounds; ++round) {
    double plugin = PerUnit(self, "plugin-send", small, large, 0, &receiver, work_dir);
    double bare = PerUnit(self, "bare-send", small, large, 0, &receiver, work_dir);
    if (plugin <= 0 || bare <= 0) return 1;
    message_ratios.push_back(plugin / bare);
    std::printf("%-8s %6d %16.0f %16.0f %8.2f\n", "message", round, plugin, bare, plugin / bare);
    double json = 0;
    double answer = PerUnit(self, "friends", small / 25, large / 20, 0, nullptr, work_dir, &json);
    if (answer <= 0 || json <= 0) return 1;
    friends_ratios.push_back(answer / json);
    std::printf("%-8s %6d %16.0f %16.0f %8.2f\n", "friends", round, answer, json, answer / json);
    std::fflush(stdout);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("ratio plugin_instructions_per_message_vs_bare %.2f\n", median(message_ratios));
  std::printf("ratio get_friends_instructions_vs_json_write %.2f\n", median(friends_ratios));
  return 0;
}
