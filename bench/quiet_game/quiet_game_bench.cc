// The quiet game: a loaded player with 200 friends plays a game in which chat is silenced,
// while every friend (a bare client of ours, logged in as the desktop client does) changes
// presence every 10 to 60 seconds and a few friends send the player messages. On each server
// the game runs twice, on the same schedule:
//   with     the service offers client state indication and the plugin tells it that the
//            player does not look while the game silences chat;
//   without  the same service restarted without its client-state module (Prosody's
//            mod_csi_simple, ejabberd's mod_client_state), so that it offers nothing and the
//            plugin tells it nothing: the same client, the same server otherwise, the same
//            traffic, so the difference is the indication alone.
// During each game it counts the friends' presences that reach the plugin (each presence
// changes its friend, so each that arrives publishes one friend Update event) and the wake-ups
// of the plugin's threads (the kernel's context switches of the host's plugin thread and the
// plugin's own threads). After each game it checks that every message sent during it is in its
// conversation exactly once: on Prosody the catch-up after the game brings them from our
// archive; ejabberd has no archive of ours, so there only what the plugin kept of the live
// messages can be there.
//
//   quiet_game_bench [--game-seconds=N] [--server=prosody|ejabberd|both]
//     --game-seconds  default 30, to stay within five minutes with the friends' logins; the
//                     game of the issue is 300
//     --server        default prosody; both runs Prosody's games, then ejabberd's
//
// Each service lives in a data folder of its own with 201 test accounts (Prosody's
// build/<tree>/devservice-quietgame or ARX_DEVSERVICE_DIR, ejabberd's
// build/<tree>/ejabberd-quietgame or ARX_EJABBERD_DIR) and is left running with every module.
// The friends are in both directions of each server's own roster (subscription "both"):
// written into Prosody's stores beside our service's roster, imported in one go into
// ejabberd. The last lines are the ratio lines, Prosody's first, ejabberd's with the suffix
// "_ejabberd":
//   ratio csi_presences_in_game <with/without>
//   ratio csi_wakeups_in_game <with/without>
//   ratio csi_messages_lost <messages missing or doubled after the catch-up, both games>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bare_friends.h"
#include "chat_host.h"
#include "dev_service.h"
#include "devhost_process.h"
#include "process_cpu.h"
#include "service_stores.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp_connection.h"

namespace {

using arx::testing::BareFriends;
using arx::testing::ChatHost;
using arx::testing::Eventually;
using arx::testing::FriendPresence;
using arx::testing::IsPluginThread;
using arx::testing::PlayerAddress;
using arx::testing::ServiceHostData;
using arx::testing::ThreadSwitchCounts;
using arx::testing::ThreadSwitches;
using arx::testing::WriteRosterStore;
using arx::testing::WriteSubscriptions;
using arx::xmpp::testing::DevService;
using Clock = std::chrono::steady_clock;

constexpr int kPlayer = 1001;
constexpr int kFirstFriend = 1002;
constexpr int kFriends = 200;
constexpr int kAccounts = 1 + kFriends;
// Friends who write to the player during the game, and how many messages each.
constexpr int kWriters = 4;
constexpr int kMessagesPerWriter = 2;
constexpr int kMinInterval = 10;
constexpr int kMaxInterval = 60;

// The friends' presence changes and messages in one game, in seconds from its start.
struct Step {
  double at;
  int friend_index;
  bool message;
};

std::vector<Step> Schedule(int game_seconds) {
  std::vector<Step> steps;
  for (int i = 0; i < kFriends; ++i) {
    // One generator per friend, seeded by the friend: both games follow the same schedule.
    std::mt19937 random(static_cast<unsigned>(i + 1));
    std::uniform_real_distribution<double> interval(kMinInterval, kMaxInterval);
    for (double at = std::uniform_real_distribution<double>(0, kMinInterval)(random);
         at < game_seconds; at += interval(random)) {
      steps.push_back({at, i, false});
    }
  }
  const int messages = kWriters * kMessagesPerWriter;
  for (int m = 0; m < messages; ++m)
    steps.push_back({game_seconds * (m + 1.0) / (messages + 1.0), m % kWriters, true});
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  return steps;
}

// The service's stores ----------------------------------------------------------------------

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  if (!file) *error = "cannot write " + path;
  return static_cast<bool>(file);
}

std::vector<long> FriendIds() {
  std::vector<long> friends;
  for (int i = 0; i < kFriends; ++i) friends.push_back(kFirstFriend + i);
  return friends;
}

bool SeedProsody(const DevService& service, std::string* error) {
  std::vector<long> friends = FriendIds();
  if (!WriteRosterStore(service, kPlayer, friends, error) ||
      !WriteSubscriptions(service, kPlayer, friends, error)) {
    return false;
  }
  for (long id : friends)
    if (!WriteSubscriptions(service, static_cast<int>(id), {kPlayer}, error)) return false;
  if (!service.Run("restart")) {
    *error = "the service did not restart";
    return false;
  }
  return true;
}

// ejabberd's roster, in one server-data file (XEP-0227) for the service's import: the player
// with every friend, each friend with the player. Users without a password keep theirs.
bool SeedEjabberd(const DevService& service, std::string* error) {
  auto user = [&](long id, const std::vector<long>& contacts) {
    std::string text =
        "    <user name='sum" + std::to_string(id) + "'>\n      <query xmlns='jabber:iq:roster'>\n";
    for (long contact : contacts) {
      text += "        <item jid='" + PlayerAddress(service, contact) + "' subscription='both'/>\n";
    }
    return text + "      </query>\n    </user>\n";
  };
  std::vector<long> friends = FriendIds();
  std::string text =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<server-data xmlns='urn:xmpp:pie:0'>\n  <host jid='" +
      service.domain + "'>\n" + user(kPlayer, friends);
  for (long id : friends) text += user(id, {kPlayer});
  text += "  </host>\n</server-data>\n";
  const std::string file = service.dir + "/quiet-game-rosters.xml";
  if (!WriteFile(file, text, error)) return false;
  if (!service.Run("import '" + file + "'")) {
    *error = "the service did not import " + file;
    return false;
  }
  return true;
}

// The friends ---------------------------------------------------------------------------------

// One game ------------------------------------------------------------------------------------

struct GameFigures {
  int presences_sent = 0;
  int presences_reached = 0;
  long wakeups = 0;
  int messages_sent = 0;
  int messages_lost = 0;
};

long PluginSwitches(pid_t pid) {
  long total = 0;
  for (const auto& [tid, count] : ThreadSwitchCounts(pid))
    if (IsPluginThread(count.name)) total += count.switches;
  return total;
}

// How many friend Update events the text holds.
int FriendUpdates(const std::string& events) {
  static const std::regex update(
      R"re("name":"OnJsonApiEvent","source":"plugin","uri":"/arx-chat/v1/friends/[0-9]+","eventType":"Update")re");
  return static_cast<int>(
      std::distance(std::sregex_iterator(events.begin(), events.end(), update), {}));
}

std::string GameSession(const char* phase) {
  return std::string(R"({"phase":")") + phase +
         R"(","map":{"id":11},"gameData":{"queue":{"id":400,"type":"NORMAL"},"teamOne":[],)"
         R"("teamTwo":[],"playerChampionSelections":[]}})";
}

// The bodies of a conversation's messages, or nothing when it cannot be read.
std::vector<std::string> Bodies(ChatHost& host, int friend_id) {
  std::string body;
  std::vector<std::string> bodies;
  if (host.Status("/arx-chat/v1/conversations/" + std::to_string(friend_id) + "/messages", &body) !=
      200) {
    return bodies;
  }
  rapidjson::Document list;
  list.Parse(body.c_str());
  if (!list.IsArray()) return bodies;
  for (const auto& m : list.GetArray())
    if (m.HasMember("body") && m["body"].IsString()) bodies.push_back(m["body"].GetString());
  return bodies;
}

bool PlayGame(const DevService& service, const char* name, int game_seconds, GameFigures* figures,
              std::string* error) {
  BareFriends friends(service, kFirstFriend, kFriends);
  if (!friends.Connect(error)) return false;
  ChatHost host(
      service, kPlayer,
      R"("/arx-platform-config/v1/namespaces/VeySocial": {"SilenceChatWhileInGame": true},)");
  if (!host.Start(error)) return false;
  host.LogIn();
  if (!host.WaitLoaded(std::chrono::seconds(60))) {
    *error = "the player did not load";
    return false;
  }
  // Every friend is online in the player's list before the game starts.
  size_t listed = 0;
  if (!Eventually(
          [&] {
            std::string list;
            if (host.Status("/arx-chat/v1/friends", &list) != 200) return false;
            rapidjson::Document friends_list;
            friends_list.Parse(list.c_str());
            listed = friends_list.IsArray() ? friends_list.Size() : 0;
            return listed == kFriends &&
                   list.find("\"availability\":\"offline\"") == std::string::npos;
          },
          std::chrono::seconds(60))) {
    *error = "not every friend is online for the player (" + std::to_string(listed) + " of " +
             std::to_string(kFriends) + " friends listed)";
    return false;
  }
  // The login's own presence work (the presence data check sends what it has after 10 s) is
  // over before the game, so that the game measures the friends alone.
  if (!Eventually(
          [&] { return host.LogCount("job 'arx-chat.presence-data-verify' complete") >= 1; },
          std::chrono::seconds(30)) ||
      !host.Fence()) {
    *error = "the login's presence work did not end";
    return false;
  }

  std::vector<Step> steps = Schedule(game_seconds);
  std::vector<std::pair<int, std::string>> messages;
  std::vector<int> changes(kFriends, 0);
  host.Mark();
  if (host.Put("/core/arx-gameflow/v1/session", GameSession("InProgress")).rfind("20", 0) != 0) {
    *error = "the game did not start";
    return false;
  }
  const long switches_before = PluginSwitches(host.pid());
  const Clock::time_point start = Clock::now();
  for (const Step& step : steps) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(step.at)));
    if (step.message) {
      // The archive outlives the program: a message is told apart from earlier runs' by the
      // time this one began.
      static const std::string run = std::to_string(std::time(nullptr));
      std::string body = std::string(name) + " message " + std::to_string(messages.size()) +
                         " of run " + run + " from sum" +
                         std::to_string(kFirstFriend + step.friend_index);
      friends.Send(step.friend_index,
                   {"<message type='chat' to='" + PlayerAddress(service, kPlayer) + "'><body>" +
                    body + "</body></message>"});
      messages.emplace_back(kFirstFriend + step.friend_index, body);
    } else {
      friends.Send(step.friend_index, {FriendPresence(++changes[step.friend_index])});
      ++figures->presences_sent;
    }
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(game_seconds));
  const long switches_after = PluginSwitches(host.pid());
  // What the plugin published during the game is in the stream before the fence's marker;
  // the fence touches the plugin's settings only, never the service.
  if (!host.Fence()) {
    *error = "the event stream fell behind";
    return false;
  }
  figures->presences_reached = FriendUpdates(host.EventsSinceMark());
  figures->wakeups = switches_after - switches_before;
  figures->messages_sent = static_cast<int>(messages.size());

  // The game ends: the catch-up brings what was silenced.
  if (host.Put("/core/arx-gameflow/v1/session", GameSession("EndOfGame")).rfind("20", 0) != 0) {
    *error = "the game did not end";
    return false;
  }
  auto once = [&](const std::pair<int, std::string>& message) {
    std::vector<std::string> bodies = Bodies(host, message.first);
    return std::count(bodies.begin(), bodies.end(), message.second) == 1;
  };
  Eventually([&] { return std::all_of(messages.begin(), messages.end(), once); },
             std::chrono::seconds(30));
  for (const auto& message : messages) {
    if (once(message)) continue;
    ++figures->messages_lost;
    std::vector<std::string> bodies = Bodies(host, message.first);
    std::fprintf(stderr, "quiet_game_bench: \"%s\" is %zu times in the conversation of %d\n",
                 message.second.c_str(),
                 static_cast<size_t>(std::count(bodies.begin(), bodies.end(), message.second)),
                 message.first);
  }
  std::printf("%-17s %8d %10d %10ld %9d %6d\n", name, figures->presences_sent,
              figures->presences_reached, figures->wakeups, figures->messages_sent,
              figures->messages_lost);
  std::fflush(stdout);
  host.Stop();
  friends.Disconnect();
  return true;
}

// A server the game is played on, and how it goes without client state indication.
struct Server {
  const char* kind;
  const char* ratio_suffix;
  const char* dir_variable;
  const char* default_dir;
  const char* script;
  const char* csi_module;  // ARX_DEVSERVICE_LEAVE_OUT's name of the client-state module
  bool (*seed)(const DevService& service, std::string* error);
};

const Server kServers[] = {
    {"prosody", "", "ARX_DEVSERVICE_DIR", ARX_QUIETGAME_SERVICE_DIR, ARX_PROSODY_SCRIPT,
     "csi_simple", SeedProsody},
    {"ejabberd", "_ejabberd", "ARX_EJABBERD_DIR", ARX_QUIETGAME_EJABBERD_DIR, ARX_EJABBERD_SCRIPT,
     "client_state", SeedEjabberd},
};

// Both games on one server; appends its ratio lines to `ratios`.
bool PlayOn(const Server& server, int game_seconds, std::string* ratios, std::string* error) {
  const char* dir = std::getenv(server.dir_variable);
  unsetenv("ARX_DEVSERVICE_LEAVE_OUT");
  DevService service;
  if (!DevService::StartIn(dir != nullptr ? dir : server.default_dir, server.script, &service,
                           error)) {
    return false;
  }
  if (service.accounts.size() < static_cast<size_t>(kAccounts)) {
    *error = "the service has " + std::to_string(service.accounts.size()) + " accounts, not " +
             std::to_string(kAccounts) + " (stop it and run again: bash " + server.script +
             " stop " + service.dir + ")";
    return false;
  }
  if (!server.seed(service, error)) {
    *error = "seeding failed: " + *error;
    return false;
  }
  const std::string with_name = std::string(server.kind) + " with";
  const std::string without_name = std::string(server.kind) + " without";
  GameFigures with, without;
  if (!PlayGame(service, with_name.c_str(), game_seconds, &with, error)) {
    *error = "with client state indication: " + *error;
    return false;
  }
  setenv("ARX_DEVSERVICE_LEAVE_OUT", server.csi_module, 1);
  bool restarted = service.Run("start");
  unsetenv("ARX_DEVSERVICE_LEAVE_OUT");
  bool played = restarted && PlayGame(service, without_name.c_str(), game_seconds, &without, error);
  // The service is left as the tests expect a service: with every module.
  (void)service.Run("start");
  if (!played) {
    *error = "without client state indication: " + (restarted ? *error : "no restart");
    return false;
  }
  if (without.presences_reached == 0 || without.wakeups == 0) {
    *error = "nothing reached the plugin without the indication";
    return false;
  }
  char line[160];
  std::snprintf(line, sizeof line, "ratio csi_presences_in_game%s %.3f\n", server.ratio_suffix,
                static_cast<double>(with.presences_reached) / without.presences_reached);
  *ratios += line;
  std::snprintf(line, sizeof line, "ratio csi_wakeups_in_game%s %.3f\n", server.ratio_suffix,
                static_cast<double>(with.wakeups) / static_cast<double>(without.wakeups));
  *ratios += line;
  std::snprintf(line, sizeof line, "ratio csi_messages_lost%s %d\n", server.ratio_suffix,
                with.messages_lost + without.messages_lost);
  *ratios += line;
  return true;
}

// The option `name` ("--name=value"), or `fallback` when it is not given.
std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int game_seconds = std::atoi(Option(argc, argv, "game-seconds", "30").c_str());
  const std::string which = Option(argc, argv, "server", "prosody");
  std::vector<const Server*> servers;
  for (const Server& server : kServers)
    if (which == "both" || which == server.kind) servers.push_back(&server);
  if (game_seconds <= 0 || servers.empty()) {
    std::fprintf(stderr,
                 "usage: quiet_game_bench [--game-seconds=N] [--server=prosody|ejabberd|both]\n");
    return 2;
  }
  if (std::getenv("ARX_DEVSERVICE_ACCOUNTS") == nullptr)
    setenv("ARX_DEVSERVICE_ACCOUNTS", std::to_string(kAccounts).c_str(), 1);
  std::printf("a game of %d s, %d friends changing presence every %d-%d s, %d messages\n",
              game_seconds, kFriends, kMinInterval, kMaxInterval, kWriters * kMessagesPerWriter);
  std::printf("%-17s %8s %10s %10s %9s %6s\n", "run", "sent", "reached", "wakeups", "messages",
              "lost");
  std::fflush(stdout);
  std::string ratios;
  for (const Server* server : servers) {
    std::string error;
    if (!PlayOn(*server, game_seconds, &ratios, &error)) {
      std::fprintf(stderr, "quiet_game_bench: %s: %s\n", server->kind, error.c_str());
      return 1;
    }
  }
  std::fputs(ratios.c_str(), stdout);
  return 0;
}
