// The longest stretch a host thread spends inside the plugin over a scripted session, timed by
// the development host's call clock (arx-devhost --time-calls, GET /devhost/timing): a stretch
// runs from a call's entry, or the return of a yield the plugin made in it, to the call's
// return or its next yield. What a game's frame waits for is the longest of them.
//
// The session, for a player with 2,000 friends and again for one with 10,000 (the same
// conversations and peers):
//   login          credentials to "loaded";
//   conversations  four friends (bare clients of ours) send 2,000 messages each, so that the
//                  player holds four conversations of 2,000 messages;
//   lists          GET of every list: friends, groups and each group's friends, friend
//                  requests, blocked players, conversations, each conversation's messages and
//                  participants, the player, session, settings, config, errors, single friends;
//   sends          100 messages from the player, spread over the conversations;
//   presences      20 friends change their presence 50 times each, back to back, while the
//                  friends list is read;
//   history        each conversation made active (a history fetch) and its messages read again.
// Every stretch is filed under its call; the table shows the longest calls, their medians and
// how much of each longest stretch the host's own functions took (the sanitizer's requests,
// event delivery). Each session runs HOST_CALL_BENCH_ROUNDS times (default 3), each time in a
// fresh host, and its figure is the median of the rounds' longest stretches;
// HOST_CALL_BENCH_ONLY=2k|10k runs one of the two sessions.
//
// The service lives in a data folder of its own (build/<tree>/devservice-hostcalls) with 24
// accounts. The last lines are the ratio lines.
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_friends.h"
#include "chat_host.h"
#include "dev_service.h"
#include "service_stores.h"

namespace {

using arx::testing::BareFriends;
using arx::testing::ChatHost;
using arx::testing::FriendPresence;
using arx::testing::PlayerAddress;
using arx::testing::RemoveConversationLogs;
using arx::testing::WriteRosterStore;
using arx::testing::WriteSubscriptions;
using arx::xmpp::testing::DevService;
using Clock = std::chrono::steady_clock;

constexpr int kPlayer2k = 1001;
constexpr int kPlayer10k = 1002;
// The friends with accounts: the first kTalkers write the conversations, all of them change
// their presence in the storm.
constexpr int kFirstPeer = 1003;
constexpr int kPeers = 20;
constexpr int kTalkers = 4;
constexpr int kAccounts = 24;
constexpr int kMessagesPerConversation = 2000;
constexpr int kSends = 100;
constexpr int kPresencesPerPeer = 50;

struct Session {
  const char* name;
  int player;
  int friends;
  const char* ratio;
};

// The player's friends: the peers first, then ids without accounts.
std::vector<long> FriendIds(int count) {
  std::vector<long> ids;
  for (int i = 0; i < kPeers; ++i) ids.push_back(kFirstPeer + i);
  for (long id = 4000000; ids.size() < static_cast<size_t>(count); ++id) ids.push_back(id);
  return ids;
}

bool Seed(const DevService& service, const std::vector<Session>& sessions, std::string* error) {
  std::vector<long> players;
  for (const Session& session : sessions) {
    RemoveConversationLogs(service, session.player);
    std::vector<long> friends = FriendIds(session.friends);
    if (!WriteRosterStore(service, session.player, friends, error) ||
        !WriteSubscriptions(service, session.player,
                            std::vector<long>(friends.begin(), friends.begin() + kPeers), error)) {
      return false;
    }
    players.push_back(session.player);
  }
  for (int i = 0; i < kPeers; ++i) {
    if (!WriteSubscriptions(service, kFirstPeer + i, players, error)) return false;
  }
  // The service reads its stores at start.
  if (!service.Run("restart")) {
    *error = "the service did not restart";
    return false;
  }
  return true;
}

std::string MessageStanza(const DevService& service, int to, int peer, int n) {
  static const char* kLines[] = {
      "good game, that last fight was close",
      "want to queue again after this one?",
      "I'll take top lane if you go jungle",
      "did you see the new patch notes",
      "brb two minutes",
  };
  return "<message type='chat' to='" + PlayerAddress(service, to) + "' id='hc" +
         std::to_string(peer) + "_" + std::to_string(n) + "'><body>" + kLines[n % 5] + " (" +
         std::to_string(n) + ")</body></message>";
}

// The number of elements of the JSON array a GET answers; -1 when it is none.
int ListSize(ChatHost& host, const std::string& path) {
  std::string body;
  if (host.Status(path, &body) != 200) return -1;
  rapidjson::Document list;
  list.Parse(body.c_str());
  return list.IsArray() ? static_cast<int>(list.Size()) : -1;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (done()) return true;
  }
  return done();
}

// Every list the player can read, once.
void ReadEveryList(ChatHost& host, const std::vector<std::string>& conversations) {
  static const char* kPaths[] = {
      "/arx-chat/v1/friends",
      "/arx-chat/v1/friend-groups",
      "/arx-chat/v1/friend-requests",
      "/arx-chat/v1/blocked-players",
      "/arx-chat/v1/conversations",
      "/arx-chat/v1/me",
      "/arx-chat/v1/session",
      "/arx-chat/v1/settings",
      "/arx-chat/v1/config",
      "/arx-chat/v1/errors",
      "/arx-chat/v1/conversations/notify",
  };
  for (const char* path : kPaths) host.Status(path);
  std::string groups;
  if (host.Status("/arx-chat/v1/friend-groups", &groups) == 200) {
    rapidjson::Document list;
    list.Parse(groups.c_str());
    if (list.IsArray()) {
      for (const rapidjson::Value& group : list.GetArray())
        host.Status("/arx-chat/v1/friend-groups/" + std::to_string(group["id"].GetUint()) +
                    "/friends");
    }
  }
  for (const std::string& id : conversations) {
    host.Status("/arx-chat/v1/conversations/" + id);
    host.Status("/arx-chat/v1/conversations/" + id + "/messages");
    host.Status("/arx-chat/v1/conversations/" + id + "/participants");
  }
  for (int i = 0; i < kPeers; ++i)
    host.Status("/arx-chat/v1/friends/" + std::to_string(kFirstPeer + i));
}

struct Stretch {
  std::string label;
  uint64_t count;
  double p50_ms;
  double longest_ms;
  double longest_own_ms;
};

// The clock's stretches, longest first; empty when the host has no clock.
std::vector<Stretch> ReadTiming(ChatHost& host, std::string* longest_label, double* longest_ms) {
  std::string body;
  std::vector<Stretch> stretches;
  if (host.Status("/devhost/timing", &body) != 200) return stretches;
  rapidjson::Document report;
  report.Parse(body.c_str());
  if (!report.IsObject() || !report["enabled"].GetBool()) return stretches;
  *longest_label = report["longest"]["label"].GetString();
  *longest_ms = report["longest"]["ms"].GetDouble();
  for (const rapidjson::Value& s : report["stretches"].GetArray()) {
    stretches.push_back({s["label"].GetString(), s["count"].GetUint64(), s["p50Ms"].GetDouble(),
                         s["longestMs"].GetDouble(), s["longestOwnMs"].GetDouble()});
  }
  return stretches;
}

// Runs the session; the longest stretch in ms, or -1 with the reason printed.
double RunSession(const DevService& service, const Session& session, BareFriends& peers) {
  std::printf("\n== %s: sum%d with %d friends\n", session.name, session.player, session.friends);
  ChatHost host(service, session.player);
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "host_call_bench: the host did not start: %s\n", error.c_str());
    return -1;
  }
  Clock::time_point start = Clock::now();
  host.Mark();
  host.LogIn();
  if (!host.WaitForEvent(R"("sessionState":"loaded")", std::chrono::seconds(120))) {
    std::fprintf(stderr, "host_call_bench: sum%d did not load (%s)\n", session.player,
                 session.friends > 4000 ? "a roster this large needs the larger bound for the "
                                          "answers to the plugin's own requests"
                                        : "see the host's log");
    return -1;
  }
  std::printf("loaded in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  if (int listed = ListSize(host, "/arx-chat/v1/friends"); listed < session.friends) {
    std::fprintf(stderr,
                 "host_call_bench: the plugin lists %d friends, not %d (a roster this large "
                 "needs the larger bound for the answers to the plugin's own requests)\n",
                 listed, session.friends);
    return -1;
  }

  std::vector<std::string> conversations;
  for (int t = 0; t < kTalkers; ++t) {
    std::vector<std::string> stanzas;
    for (int n = 0; n < kMessagesPerConversation; ++n)
      stanzas.push_back(MessageStanza(service, session.player, t, n));
    peers.Send(t, stanzas);
    conversations.push_back(std::to_string(kFirstPeer + t));
  }
  for (const std::string& id : conversations) {
    const std::string path = "/arx-chat/v1/conversations/" + id + "/messages";
    if (!WaitFor([&] { return ListSize(host, path) >= kMessagesPerConversation; },
                 std::chrono::seconds(120))) {
      std::fprintf(stderr, "host_call_bench: conversation %s holds %d messages, not %d\n",
                   id.c_str(), ListSize(host, path), kMessagesPerConversation);
      return -1;
    }
  }
  std::printf("conversations filled: %d x %d messages\n", kTalkers, kMessagesPerConversation);

  ReadEveryList(host, conversations);

  for (int i = 0; i < kSends; ++i) {
    const std::string& id = conversations[i % conversations.size()];
    host.Post("/arx-chat/v1/conversations/" + id + "/messages",
              R"({"type":"chat","body":"on my way, )" + std::to_string(i) + R"("})");
  }

  for (int i = 0; i < kPeers; ++i) {
    std::vector<std::string> presences;
    for (int change = 1; change <= kPresencesPerPeer; ++change)
      presences.push_back(FriendPresence(change));
    peers.Send(i, presences);
  }
  const std::string last = "round " + std::to_string(kPresencesPerPeer);
  bool storm_done = WaitFor(
      [&] {
        host.Status("/arx-chat/v1/friends");
        std::string body;
        host.Status("/arx-chat/v1/friends/" + std::to_string(kFirstPeer + kPeers - 1), &body);
        return body.find(last) != std::string::npos;
      },
      std::chrono::seconds(60));
  if (!storm_done) {
    std::string body;
    host.Status("/arx-chat/v1/friends/" + std::to_string(kFirstPeer + kPeers - 1), &body);
    std::fprintf(stderr, "host_call_bench: the presence storm did not end: %s\n", body.c_str());
  }

  for (const std::string& id : conversations) {
    host.Put("/arx-chat/v1/conversations/active", R"({"id":")" + id + R"("})");
    host.Status("/arx-chat/v1/conversations/" + id + "/messages");
  }
  // The lists once more, while the history answers merge on the connection's thread.
  ReadEveryList(host, conversations);

  std::string label;
  double longest = -1;
  std::vector<Stretch> stretches = ReadTiming(host, &label, &longest);
  if (stretches.empty()) {
    std::fprintf(stderr, "host_call_bench: the host's call clock is off\n");
    return -1;
  }
  std::printf("%-52s %7s %9s %11s %12s\n", "call", "count", "p50 ms", "longest ms", "of it own ms");
  for (size_t i = 0; i < stretches.size() && i < 15; ++i) {
    const Stretch& s = stretches[i];
    std::printf("%-52s %7llu %9.3f %11.3f %12.3f\n", s.label.c_str(),
                static_cast<unsigned long long>(s.count), s.p50_ms, s.longest_ms, s.longest_own_ms);
  }
  std::printf("longest: %s, %.3f ms\n", label.c_str(), longest);
  std::fflush(stdout);
  host.Stop();
  return longest;
}

}  // namespace

int main() {
  if (std::getenv("ARX_DEVSERVICE_ACCOUNTS") == nullptr)
    setenv("ARX_DEVSERVICE_ACCOUNTS", std::to_string(kAccounts).c_str(), 1);
  // The hosts this program starts time their calls.
  setenv("ARX_DEVHOST_TIME_CALLS", "1", 1);
  const DevService& service =
      DevService::Started(ARX_HOSTCALLS_SERVICE_DIR, ARX_DEVSERVICE_DEFAULT_SCRIPT);
  if (service.accounts.size() < static_cast<size_t>(kAccounts)) {
    std::fprintf(stderr,
                 "host_call_bench: the service has %zu accounts, not %d (stop it and run "
                 "again: bash devservice/prosody.sh stop %s)\n",
                 service.accounts.size(), kAccounts, service.dir.c_str());
    return 1;
  }
  std::vector<Session> sessions = {
      {"2k", kPlayer2k, 2000, "longest_host_call_ms"},
      {"10k", kPlayer10k, 10000, "longest_host_call_10k_friends_ms"},
  };
  const char* only = std::getenv("HOST_CALL_BENCH_ONLY");
  if (only != nullptr && *only != '\0') {
    std::erase_if(sessions, [&](const Session& s) { return std::string(s.name) != only; });
  }
  std::string error;
  if (!Seed(service, sessions, &error)) {
    std::fprintf(stderr, "host_call_bench: %s\n", error.c_str());
    return 1;
  }
  // The friends with accounts, logged in under the desktop client's resource, whose presences
  // the service passes on.
  BareFriends peers(service, kFirstPeer, kPeers);
  if (!peers.Connect(&error)) {
    std::fprintf(stderr, "host_call_bench: %s\n", error.c_str());
    return 1;
  }
  std::map<std::string, double> ratios;
  // The longest stretch of a session is a maximum on a shared machine: a thread descheduled
  // for a few milliseconds shows in it. The figure is the median of the rounds' longest.
  const char* rounds_text = std::getenv("HOST_CALL_BENCH_ROUNDS");
  const int rounds = rounds_text && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 3;
  for (const Session& session : sessions) {
    std::vector<double> longest;
    for (int round = 1; round <= rounds; ++round) {
      std::printf("\n-- round %d of %d\n", round, rounds);
      double ms = RunSession(service, session, peers);
      if (ms < 0) break;
      longest.push_back(ms);
    }
    if (longest.size() != static_cast<size_t>(rounds)) continue;
    std::printf("\n%s: longest stretch of each round:", session.name);
    for (double ms : longest) std::printf(" %.3f ms", ms);
    std::printf("\n");
    std::sort(longest.begin(), longest.end());
    ratios[session.ratio] = longest[longest.size() / 2];
  }
  for (const Session& session : sessions) {
    auto it = ratios.find(session.ratio);
    if (it != ratios.end()) std::printf("ratio %s %.3f\n", session.ratio, it->second);
  }
  return ratios.size() == sessions.size() ? 0 : 1;
}
