// A large account through the plugin in a development host, three figures in one program:
//   loaded_vs_bare           from the credentials to the session's "loaded" event, for a player
//                            with 500 friends, 100 conversations and 20 blocked players, beside
//                            a bare client of ours that logs the same player in and asks the
//                            same three requests (roster, privacy list, recent conversations),
//                            until their answers are in; LARGE_BENCH_ROUNDS (default 5) rounds
//                            of each in turn, the median of the rounds' ratios;
//   idle_wakeups_per_second  the same player loaded, no traffic, for LARGE_BENCH_IDLE_SECONDS
//                            (default 60): the wake-ups a second of the busiest plugin thread
//                            (the host's plugin thread and the plugin's own threads), counted as
//                            the kernel counts a thread's context switches;
//   memory_vs_json           a second player with 1,000 friends sends 200 messages into each of
//                            100 conversations; the plugin's live bytes (its allocation
//                            counters, everything it holds) against the same data as compact
//                            JSON, the answers of GET friends, conversations and each
//                            conversation's messages.
// The accounts' friends, blocked players and conversations are written into the stores of a
// development chat service of the benchmark's own (build/<tree>/devservice-largebench, or
// ARX_DEVSERVICE_DIR) while the players are offline; it has 102 test accounts, since the second
// player's conversations are with real accounts. LARGE_BENCH_ONLY=<figure> measures that one.
// The last lines are the ratio lines.
#include <httplib.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_host.h"
#include "dev_service.h"
#include "process_cpu.h"
#include "service_stores.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::ChatHost;
using arx::testing::IsPluginThread;
using arx::testing::PlayerAddress;
using arx::testing::ServiceHostData;
using arx::testing::ServicePathEncode;
using arx::testing::ThreadSwitchCounts;
using arx::testing::ThreadSwitches;
using arx::testing::WriteRosterStore;
using arx::xmpp::EngineState;
using arx::xmpp::XmlElement;
using arx::xmpp::XmppClient;
using arx::xmpp::testing::DevService;
using arx::xmpp::testing::XmppConnection;
using Clock = std::chrono::steady_clock;

// The loaded player and the one whose memory is counted.
constexpr int kLoadedPlayer = 1001;
constexpr int kMemoryPlayer = 1002;
// The second player's conversations are with these accounts (1003-1102).
constexpr int kFirstPeer = 1003;
constexpr int kAccounts = 102;

constexpr int kLoadedFriends = 500;
constexpr int kLoadedConversations = 100;
constexpr int kBlocked = 20;
constexpr int kMemoryFriends = 1000;
constexpr int kMemoryConversations = 100;
constexpr int kMessagesPerConversation = 200;
constexpr int kHttpClients = 4;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

bool Wanted(const char* figure) {
  const char* only = std::getenv("LARGE_BENCH_ONLY");
  return only == nullptr || *only == '\0' || std::string(only) == figure;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The service's stores -------------------------------------------------------------------------

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  if (!file) *error = "cannot write " + path;
  return static_cast<bool>(file);
}

bool WriteBlocked(const DevService& service, int player, long first, int count,
                  std::string* error) {
  std::string dir = ServiceHostData(service) + "/arx_privacy";
  if (!MakeDir(dir)) {
    *error = "cannot make " + dir;
    return false;
  }
  std::string text = "return {\n";
  for (int i = 0; i < count; ++i) text += "\t\"" + PlayerAddress(service, first + i) + "\";\n";
  text += "};\n";
  return WriteFile(dir + "/sum" + std::to_string(player) + ".dat", text, error);
}

// The service's form of a stamp, `seconds_ago` before now.
std::string Stamp(long seconds_ago, int millis) {
  std::time_t at = std::time(nullptr) - seconds_ago;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", millis % 1000);
  return std::string(text) + ms;
}

// A conversation log of the player with each peer, a few lines each, the latest within the
// last hours, so that the recent list has every one of them to choose from.
bool WriteConversations(const DevService& service, int player, const std::vector<long>& peers,
                        std::string* error) {
  std::string dir = ServiceHostData(service) + "/arx_conversations";
  std::string own = "sum" + std::to_string(player);
  if (!MakeDir(dir) || !MakeDir(dir + "/" + ServicePathEncode(own))) {
    *error = "cannot make " + dir;
    return false;
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    std::string peer = PlayerAddress(service, peers[i]);
    std::string mine = PlayerAddress(service, player);
    std::string text;
    for (int m = 0; m < 5; ++m) {
      bool from_peer = m % 2 == 0;
      text += Stamp(static_cast<long>(600 + i * 60 + (5 - m) * 10), m) + "\t" +
              (from_peer ? peer : mine) + "\t" + (from_peer ? mine : peer) + "\tseed" +
              std::to_string(i) + "_" + std::to_string(m) + "\tchat\tgood game, " +
              std::to_string(m) + "\n";
    }
    if (!WriteFile(dir + "/" + ServicePathEncode(own) + "/" + ServicePathEncode(peer) + ".log",
                   text, error))
      return false;
  }
  return true;
}

// Removes the player's conversation logs, so that each run of the memory figure starts on
// empty conversations.
// The loaded player -------------------------------------------------------------------------

std::vector<long> Range(long first, int count) {
  std::vector<long> ids;
  for (int i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

bool SeedLoadedPlayer(const DevService& service, std::string* error) {
  std::vector<long> friends = Range(2000000, kLoadedFriends);
  std::vector<long> peers(friends.begin(), friends.begin() + kLoadedConversations);
  return WriteRosterStore(service, kLoadedPlayer, friends, error) &&
         WriteBlocked(service, kLoadedPlayer, 3000000, kBlocked, error) &&
         WriteConversations(service, kLoadedPlayer, peers, error);
}

// Seconds from the credentials to the "loaded" event; 0 when it did not load.
double PluginLoadSeconds(ChatHost& host) {
  host.Mark();
  Clock::time_point start = Clock::now();
  host.LogIn();
  if (!host.WaitForEvent(R"("sessionState":"loaded")", std::chrono::seconds(60))) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A started host of `player`, logged in and loaded; null, with the reason printed, otherwise.
std::unique_ptr<ChatHost> LoadedHost(const DevService& service, int player) {
  auto host = std::make_unique<ChatHost>(service, player);
  std::string error;
  if (!host->Start(&error)) {
    std::fprintf(stderr, "large_account_bench: the host did not start: %s\n", error.c_str());
    return nullptr;
  }
  if (PluginLoadSeconds(*host) <= 0) {
    std::fprintf(stderr, "large_account_bench: sum%d did not load\n", player);
    return nullptr;
  }
  return host;
}

// Counts the answers to the three requests as they come.
class Answers : public arx::xmpp::XmppTask {
 public:
  Answers(arx::xmpp::XmppTaskParentInterface* parent, std::mutex& mutex,
          std::condition_variable& changed, int& answered, int& failed)
      : XmppTask(parent), mutex_(mutex), changed_(changed), answered_(answered), failed_(failed) {}
  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != "iq" ||
        !stanza.GetAttribute(arx::xmpp::kQnId).starts_with("load-")) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++answered_;
    if (stanza.GetAttribute(arx::xmpp::kQnType) != "result") ++failed_;
    changed_.notify_all();
    return true;
  }

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
  int& answered_;
  int& failed_;
};

// The plugin's three requests after a login, in its form.
std::vector<std::string> LoadRequests(const DevService& service, int player) {
  const std::string own = PlayerAddress(service, player);
  std::time_t since = std::time(nullptr) - 21 * 24 * 3600;
  std::tm utc{};
  gmtime_r(&since, &utc);
  char since_text[40];
  std::strftime(since_text, sizeof since_text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return {
      "<iq xmlns='jabber:client' type='get' id='load-1' to='" + own +
          "'><query xmlns='jabber:iq:privacy'><list name='ARX'/></query></iq>",
      "<iq xmlns='jabber:client' type='get' id='load-2' to='" + own +
          "'><query xmlns='jabber:iq:orvolabs:roster'/></iq>",
      "<iq xmlns='jabber:client' type='get' id='load-3' to='" + own +
          "'><query xmlns='jabber:iq:orvolabs:archive:list'><since>" + since_text +
          "</since><count>10</count></query></iq>",
  };
}

// Seconds from the start of a bare client's login to the last of the three answers; 0 when
// they did not all come, or not all as results.
double BareLoadSeconds(const DevService& service, int player) {
  std::mutex mutex;
  std::condition_variable changed;
  int answered = 0, failed = 0;
  const std::vector<std::string> requests = LoadRequests(service, player);
  Clock::time_point start;
  double seconds = 0;
  {
    XmppConnection connection;
    connection.record_traffic = false;
    connection.on_state = [&](XmppClient* client, EngineState s) {
      if (s != EngineState::Open) return;
      (new Answers(client, mutex, changed, answered, failed))->Start();
      for (const std::string& request : requests)
        client->SendStanza(*XmlElement::ParseElement(request));
    };
    start = Clock::now();
    connection.Start(XmppConnection::Settings(service, static_cast<size_t>(player - 1001)));
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= 3; }) &&
        failed == 0) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return seconds;
}

// Wake-ups ------------------------------------------------------------------------------------

// Wake-ups a second of the busiest plugin thread over `seconds`; -1 when none was found.
double IdleWakeups(pid_t pid, int seconds) {
  std::map<long, ThreadSwitches> before = ThreadSwitchCounts(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::map<long, ThreadSwitches> after = ThreadSwitchCounts(pid);
  double busiest = -1;
  std::printf("%-8s %-18s %10s\n", "thread", "name", "wakeups/s");
  for (const auto& [tid, count] : after) {
    auto earlier = before.find(tid);
    long switches = count.switches - (earlier == before.end() ? 0 : earlier->second.switches);
    double rate = static_cast<double>(switches) / seconds;
    std::printf("%-8ld %-18s %10.3f%s\n", tid, count.name.c_str(), rate,
                IsPluginThread(count.name) ? "  (plugin)" : "");
    if (IsPluginThread(count.name)) busiest = std::max(busiest, rate);
  }
  return busiest;
}

// Memory --------------------------------------------------------------------------------------

bool SeedMemoryPlayer(const DevService& service, std::string* error) {
  std::vector<long> friends = Range(kFirstPeer, kMemoryConversations);
  for (long id = 2100000; friends.size() < static_cast<size_t>(kMemoryFriends); ++id)
    friends.push_back(id);
  arx::testing::RemoveConversations(service, kMemoryPlayer);
  return WriteRosterStore(service, kMemoryPlayer, friends, error) &&
         WriteBlocked(service, kMemoryPlayer, 3000000, 0, error);
}

// The plugin's live bytes (allocated and not freed); 0 without the counters.
uint64_t LiveBytes(ChatHost& host) {
  std::string body;
  if (host.Status("/devhost/status", &body) != 200) return 0;
  rapidjson::Document status;
  status.Parse(body.c_str());
  if (!status.IsObject() || !status.HasMember("memory")) return 0;
  const rapidjson::Value& memory = status["memory"];
  return memory["bytesAllocated"].GetUint64() - memory["bytesFreed"].GetUint64();
}

// Sends the messages of every conversation from `clients` keep-alive clients; false when one
// was refused.
bool SendAll(ChatHost& host, std::string* error) {
  for (int c = 0; c < kMemoryConversations; ++c) {
    std::string opened =
        host.Post("/arx-chat/v1/conversations",
                  R"({"id":")" + std::to_string(kFirstPeer + c) + R"(","type":"chat"})");
    if (opened.rfind("200", 0) != 0 && opened.find("already exists") == std::string::npos) {
      *error = "a conversation did not open: " + opened;
      return false;
    }
  }
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  const int total = kMemoryConversations * kMessagesPerConversation;
  std::vector<std::thread> clients;
  for (int c = 0; c < kHttpClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", host.port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      for (int i; (i = next.fetch_add(1)) < total;) {
        std::string path = "/arx-chat/v1/conversations/" +
                           std::to_string(kFirstPeer + i % kMemoryConversations) + "/messages";
        std::string body = R"({"type":"chat","body":"message )" + std::to_string(i) +
                           R"( of the memory figure, about as long as a chat line is"})";
        auto r = client.Post(path, body, "application/json");
        if (!r || r->status != 200) ++refused;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  if (refused > 0) *error = std::to_string(refused.load()) + " messages were refused";
  return refused == 0;
}

// The compact JSON of the player's friends, conversations and every conversation's messages,
// as the plugin answers them; 0 when an answer is missing or short.
size_t JsonBytes(ChatHost& host, std::string* error) {
  std::string friends, conversations;
  if (host.Status("/arx-chat/v1/friends", &friends) != 200 ||
      host.Status("/arx-chat/v1/conversations", &conversations) != 200) {
    *error = "no list of friends or conversations";
    return 0;
  }
  rapidjson::Document list;
  list.Parse(conversations.c_str());
  if (!list.IsArray() || list.Size() < static_cast<unsigned>(kMemoryConversations)) {
    *error =
        "the plugin lists " + std::to_string(list.IsArray() ? list.Size() : 0) + " conversations";
    return 0;
  }
  size_t bytes = friends.size() + conversations.size();
  size_t messages = 0;
  for (const rapidjson::Value& conversation : list.GetArray()) {
    std::string id = conversation["id"].GetString();
    std::string body;
    if (host.Status("/arx-chat/v1/conversations/" + id + "/messages", &body) != 200) {
      *error = "no messages of " + id;
      return 0;
    }
    rapidjson::Document parsed;
    parsed.Parse(body.c_str());
    if (parsed.IsArray()) messages += parsed.Size();
    bytes += body.size();
  }
  rapidjson::Document friend_list;
  friend_list.Parse(friends.c_str());
  std::printf("memory: %u friends, %zu conversations, %zu messages\n",
              friend_list.IsArray() ? friend_list.Size() : 0, static_cast<size_t>(list.Size()),
              messages);
  if (messages < static_cast<size_t>(kMemoryConversations * kMessagesPerConversation)) {
    *error = "the plugin holds " + std::to_string(messages) + " messages";
    return 0;
  }
  return bytes;
}

}  // namespace

int main() {
  // The second player's peers are real accounts: a message to an address without an account
  // comes back as an error.
  if (std::getenv("ARX_DEVSERVICE_ACCOUNTS") == nullptr)
    setenv("ARX_DEVSERVICE_ACCOUNTS", std::to_string(kAccounts).c_str(), 1);
  const DevService& service =
      DevService::Started(ARX_LARGEBENCH_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  if (service.accounts.size() < static_cast<size_t>(kAccounts)) {
    std::fprintf(stderr,
                 "large_account_bench: the service has %zu accounts, not %d (stop it and run "
                 "again: bash devservice/prosody.sh stop %s)\n",
                 service.accounts.size(), kAccounts, service.dir.c_str());
    return 1;
  }
  std::string error;
  std::map<std::string, double> ratios;

  if (Wanted("loaded_vs_bare") || Wanted("idle_wakeups_per_second")) {
    if (!SeedLoadedPlayer(service, &error)) {
      std::fprintf(stderr, "large_account_bench: %s\n", error.c_str());
      return 1;
    }
  }

  if (Wanted("loaded_vs_bare")) {
    const int rounds = EnvInt("LARGE_BENCH_ROUNDS", 5);
    std::vector<double> round_ratios;
    std::printf("%-16s %6s %10s %10s %8s\n", "figure", "round", "bare ms", "plugin ms", "ratio");
    for (int round = 1; round <= rounds; ++round) {
      // The bare client first, so that neither side finds the service's caches colder.
      double bare = BareLoadSeconds(service, kLoadedPlayer);
      ChatHost host(service, kLoadedPlayer);
      if (!host.Start(&error)) {
        std::fprintf(stderr, "large_account_bench: the host did not start: %s\n", error.c_str());
        return 1;
      }
      double plugin = PluginLoadSeconds(host);
      if (bare <= 0 || plugin <= 0) {
        std::fprintf(stderr, "large_account_bench: %s did not load\n",
                     bare <= 0 ? "the bare client" : "the plugin");
        return 1;
      }
      round_ratios.push_back(plugin / bare);
      std::printf("%-16s %6d %10.1f %10.1f %8.2f\n", "loaded_vs_bare", round, bare * 1e3,
                  plugin * 1e3, plugin / bare);
      std::fflush(stdout);
      host.Stop();
    }
    ratios["loaded_vs_bare"] = Median(round_ratios);
  }

  if (Wanted("idle_wakeups_per_second")) {
    std::unique_ptr<ChatHost> loaded = LoadedHost(service, kLoadedPlayer);
    if (!loaded) return 1;
    ChatHost& host = *loaded;
    // What the login set going (presences, the first settings save) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int seconds = EnvInt("LARGE_BENCH_IDLE_SECONDS", 60);
    std::printf("at rest for %d s, host pid %d\n", seconds, host.pid());
    double wakeups = IdleWakeups(host.pid(), seconds);
    if (wakeups < 0) {
      std::fprintf(stderr, "large_account_bench: no plugin thread found\n");
      return 1;
    }
    ratios["idle_wakeups_per_second"] = wakeups;
    host.Stop();
  }

  if (Wanted("memory_vs_json")) {
    if (!SeedMemoryPlayer(service, &error)) {
      std::fprintf(stderr, "large_account_bench: %s\n", error.c_str());
      return 1;
    }
    std::unique_ptr<ChatHost> loaded = LoadedHost(service, kMemoryPlayer);
    if (!loaded) return 1;
    ChatHost& host = *loaded;
    uint64_t empty = LiveBytes(host);
    Clock::time_point start = Clock::now();
    if (!SendAll(host, &error)) {
      std::fprintf(stderr, "large_account_bench: %s\n", error.c_str());
      return 1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t live = LiveBytes(host);
    size_t json = JsonBytes(host, &error);
    if (live == 0 || json == 0) {
      std::fprintf(stderr, "large_account_bench: %s\n",
                   live == 0 ? "no memory counters" : error.c_str());
      return 1;
    }
    std::printf(
        "memory: %.0f KB live before the messages, %.0f KB after (%d messages in %.1f s); "
        "%.0f KB of JSON\n",
        empty / 1024.0, live / 1024.0, kMemoryConversations * kMessagesPerConversation, seconds,
        json / 1024.0);
    ratios["memory_vs_json"] = static_cast<double>(live) / static_cast<double>(json);
    host.Stop();
  }

  for (const char* name : {"loaded_vs_bare", "memory_vs_json", "idle_wakeups_per_second"}) {
    auto it = ratios.find(name);
    if (it != ratios.end()) std::printf("ratio %s %.2f\n", name, it->second);
  }
  return 0;
}
