/*
 * Checks how ApplyGameStatus rewrites a player's own presence record from the game flow, lobby and
 * spectating inputs. The table test fills an Inputs per case, applies it to the record from
 * Player() and compares the availability and the arx keys, including those that must not change.
 * The time test feeds the result of one call into the next, because the time stamp depends on the
 * status already in the record. HostingStatus, which maps hosting names to published ones, is also
 * checked alone.
 */
#include "chat/core/game_status.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

using namespace Orvo::Client::Api;

constexpr uint64_t kMe = 1001;
// kEarlier is the stamp already in Player() and kNow the default time given to Apply, so the value
// shows whether a stamp was kept (1000) or restarted (5000).
constexpr int64_t kEarlier = 1000;
constexpr int64_t kNow = 5000;

// The presence inputs of one case, as the plugin keeps them.
struct Inputs {
  // The type of queue 400 has a row in the hosting table and that of 450 has none, so lobby cases
  // reach both outcomes.
  std::vector<Queue> queues = {{400, "NORMAL"}, {450, "ARAM_WEIRD"}};
  std::optional<GameflowSession> session;
  bool spectating = false;
  std::optional<Lobby> lobby;
  std::optional<SpectateGameInfoResource> spectate_info;
  std::vector<GameDataChampionSummary> champions = {{1, "ChampionOne"}, {2, "ChampionTwo"}};

  // Takes the record by value: ApplyGameStatus changes this copy in place, and the caller can
  // still compare the result with its own.
  OwnRecord Apply(OwnRecord me, int64_t now = kNow) const {
    // The braces fill the inputs by position, so their order must follow the declaration of that
    // type.
    ApplyGameStatus({queues, session, spectating, lobby, spectate_info, champions}, now, me);
    return me;
  }
};

GameflowSession Phase(GameflowPhase phase) {
  GameflowSession session;
  session.phase = phase;
  return session;
}

Lobby LobbyOf(int32_t queue_id, bool owner) {
  Lobby lobby;
  lobby.queueId = queue_id;
  // Another member comes first with the opposite owner flag, so the player's entry has to be found
  // by id; taking the first one would give the wrong owner.
  lobby.members = {{7, !owner}, {kMe, owner}};
  return lobby;
}

GameflowSession GameOf(GameflowPhase phase, int32_t champion) {
  GameflowSession session = Phase(phase);
  session.gameData.teamOne = {{5, "five", "Five"}};
  session.gameData.teamTwo = {{kMe, "me-internal", "Me"}};
  // Selections are keyed by internal name, not by id. The lookup goes from kMe to "me-internal" in
  // a team, and from there to the champion and skin variant 3. The other player's selection comes
  // first, so a wrong match would show as champion 1.
  session.gameData.playerChampionSelections = {{"five", 1, 0}, {"me-internal", champion, 3}};
  return session;
}

// A player who had set "away" and has game keys from an earlier game.
OwnRecord Player() {
  OwnRecord me;
  me.id = kMe;
  me.availability = "away";
  // The availability that comes back when no game status calls for "dnd" any more.
  me.restoreAvailability = "away";
  me.arx = {{"gameStatus", "inGame"},
            {"timeStamp", std::to_string(kEarlier)},
            {"championId", "9"},
            {"skinname", "Old"},
            {"skinVariant", "1"},
            {"mapId", "12"},
            {"gameQueueType", "NORMAL"},
            {"isObservable", "LOBBYONLY"},
            {"dropInSpectateGameId", "g1"},
            {"level", "30"}};
  return me;
}

TEST(GameStatusTest, DerivesAvailabilityAndGameKeys) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> setup;
    std::string availability;
    std::map<std::string, std::string> keys;  // the keys checked; others keep their values
  };
  // The keys blanked when the player is out of the game flow. The status outOfGame alone does not
  // blank them: a lobby member who is not the owner gets it too, yet keeps the champion and map
  // keys.
  const std::map<std::string, std::string> kBlank = {{"gameQueueType", ""},
                                                     {"championId", ""},
                                                     {"skinname", ""},
                                                     {"skinVariant", ""},
                                                     {"mapId", ""}};
  // Entries of `more` win over those of `base`, and `base` is a copy, so kBlank stays the same for
  // the next case.
  auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
    for (auto& [key, value] : more) base[key] = value;
    return base;
  };
  // Two rules run through the table. Spectating, queueing, champion select and being in game give
  // "dnd", while a lobby or no game leaves the restore value. Details that are not available leave
  // their keys as they were, as in spectating without details.
  const Case cases[] = {
      {"no game flow: the restore value, game keys blanked, the rest kept", [](Inputs&) {}, "away",
       with(kBlank, {{"gameStatus", "outOfGame"},
                     {"timeStamp", std::to_string(kEarlier)},
                     {"isObservable", "LOBBYONLY"},
                     {"dropInSpectateGameId", "g1"}})},
      {"end of game is out of game",
       [](Inputs& in) { in.session = Phase(GameflowPhase::EndOfGame); }, "away",
       with(kBlank, {{"gameStatus", "outOfGame"}, {"timeStamp", std::to_string(kEarlier)}})},
      {"a phase the table does not know is out of game",
       [](Inputs& in) { in.session = Phase(static_cast<GameflowPhase>(99)); }, "away",
       with(kBlank, {{"gameStatus", "outOfGame"}})},
      {"spectating without details",
       [](Inputs& in) { in.spectating = true; },
       "dnd",
       {{"gameStatus", "spectating"}, {"gameQueueType", "NORMAL"}, {"isObservable", "LOBBYONLY"}}},
      {"spectating with details and no observe mode",
       [](Inputs& in) {
         in.spectating = true;
         // Game id and queue type are taken over from the details; the missing observe mode is
         // published as ALL.
         in.spectate_info = SpectateGameInfoResource{"g-77", "ARAM_WEIRD", ""};
       },
       "dnd",
       {{"gameStatus", "spectating"},
        {"dropInSpectateGameId", "g-77"},
        {"gameQueueType", "ARAM_WEIRD"},
        {"isObservable", "ALL"}}},
      {"a spectator of the own custom lobby spectates, whatever the game flow says",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         in.lobby = LobbyOf(-1, false);
         // `spectating` stays false here: finding kMe among the lobby's spectators is enough. It
         // has to be tested before the Lobby phase, which would give outOfGame for a member who is
         // not the owner.
         in.lobby->customGameLobby = LobbyCustomGameLobby{{}, {{kMe, false}}};
         in.spectate_info = SpectateGameInfoResource{"g-78", "NONE", "NONE"};
       },
       "dnd",
       {{"gameStatus", "spectating"},
        {"dropInSpectateGameId", "g-78"},
        {"gameQueueType", "NONE"},
        {"isObservable", "NONE"}}},
      {"lobby owner of a NORMAL queue",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         in.lobby = LobbyOf(400, true);
       },
       "away",
       {{"gameStatus", "hostingNormalGame"}, {"gameQueueType", "NORMAL"}, {"isObservable", "ALL"}}},
      {"lobby owner of a queue without a hosting row",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         // Queue 450 gives "hosting_ARAM_WEIRD", which has no row and is therefore published as it
         // is.
         in.lobby = LobbyOf(450, true);
       },
       "away",
       {{"gameStatus", "hosting_ARAM_WEIRD"},
        {"gameQueueType", "ARAM_WEIRD"},
        {"isObservable", "ALL"}}},
      {"lobby member who is not the owner",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         in.lobby = LobbyOf(400, false);
       },
       "away",
       {{"gameStatus", "outOfGame"}, {"gameQueueType", "NORMAL"}, {"isObservable", "ALL"}}},
      {"lobby of an unknown queue keeps the queue keys",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         // Queue 999 is not in the list, so there is no type to publish: the owner counts as
         // hosting a practice game and the old queue keys stand.
         in.lobby = LobbyOf(999, true);
       },
       "away",
       {{"gameStatus", "hostingPracticeGame"},
        {"gameQueueType", "NORMAL"},
        {"isObservable", "LOBBYONLY"}}},
      {"custom lobby owner, friends may watch",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         in.lobby = LobbyOf(-1, true);
         // Unlike an unknown queue, a custom lobby does set both queue keys. The type becomes NONE
         // and isObservable follows the spectator policy, here FriendsAllowed to DROPINONLY.
         in.lobby->customGameLobby =
             LobbyCustomGameLobby{{QueueCustomGameSpectatorPolicy::FriendsAllowed}, {}};
       },
       "away",
       {{"gameStatus", "hostingPracticeGame"},
        {"gameQueueType", "NONE"},
        {"isObservable", "DROPINONLY"}}},
      {"custom lobby, nobody may watch",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::Lobby);
         in.lobby = LobbyOf(-1, false);
         // The policy is published for a member who is not the owner as well; ownership affects
         // only gameStatus.
         in.lobby->customGameLobby =
             LobbyCustomGameLobby{{QueueCustomGameSpectatorPolicy::NotAllowed}, {}};
       },
       "away",
       {{"gameStatus", "outOfGame"}, {"gameQueueType", "NONE"}, {"isObservable", "NONE"}}},
      {"lobby phase without a lobby",
       [](Inputs& in) { in.session = Phase(GameflowPhase::Lobby); },
       "away",
       {{"gameStatus", "outOfGame"}, {"gameQueueType", "NORMAL"}}},
      {"matchmaking starts the queue time",
       [](Inputs& in) { in.session = Phase(GameflowPhase::Matchmaking); },
       "dnd",
       {{"gameStatus", "inQueue"}, {"timeStamp", std::to_string(kNow)}}},
      {"champion select of a practice game",
       [](Inputs& in) {
         in.session = Phase(GameflowPhase::ChampSelect);
         // The queue type PRACTICE_GAME is published as NONE. Champion select does not restart the
         // time stamp, which stays at 1000 although the status changes.
         in.session->gameData.queue = {0, "PRACTICE_GAME"};
         in.session->map.id = 11;
       },
       "dnd",
       {{"gameStatus", "championSelect"}, {"gameQueueType", "NONE"}, {"mapId", "11"}}},
      {"in game: the player's champion, found through the second team",
       [](Inputs& in) { in.session = GameOf(GameflowPhase::InProgress, 2); },
       "dnd",
       {{"gameStatus", "inGame"},
        {"timeStamp", std::to_string(kEarlier)},  // already in game
        {"championId", "2"},
        {"skinname", "ChampionTwo"},
        {"skinVariant", "3"}}},
      {"in game with a champion the summaries do not know",
       [](Inputs& in) { in.session = GameOf(GameflowPhase::GameStart, 77); },
       "dnd",
       {{"championId", "77"}, {"skinname", ""}, {"skinVariant", "3"}}},
      {"in game before a champion is chosen keeps the champion keys",
       [](Inputs& in) { in.session = GameOf(GameflowPhase::Reconnect, 0); },
       "dnd",
       {{"championId", "9"}, {"skinname", "Old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    c.setup(inputs);
    OwnRecord before = Player();
    OwnRecord after = inputs.Apply(before);
    EXPECT_EQ(after.availability, c.availability);
    // The restore value must survive "dnd", or the player's own choice would be lost when the game
    // ends.
    EXPECT_EQ(after.restoreAvailability, "away");
    // operator[] yields an empty string for a missing key, so "" in a case accepts a key that is
    // blank or absent.
    for (const auto& [key, value] : c.keys) EXPECT_EQ(after.arx[key], value) << key;
    EXPECT_EQ(after.arx["level"], "30");
    for (const auto& [key, value] : after.arx) {
      // Keys a case does not list must equal those from before, so a case also fails when
      // ApplyGameStatus touches something unexpected. A newly added key is compared with an empty
      // string.
      if (c.keys.count(key) == 0) EXPECT_EQ(value, before.arx[key]) << key << " changed";
    }
  }
}

TEST(GameStatusTest, TimesStartWhenTheStatusBeginsAndStayWhileItLasts) {
  Inputs inputs;
  OwnRecord me = Player();
  // Player() starts in game; beginning out of game lets both the queue and the game start within
  // this test.
  me.arx["gameStatus"] = "outOfGame";
  inputs.session = Phase(GameflowPhase::Matchmaking);
  me = inputs.Apply(me, 2000);
  // ReadyCheck belongs to the same inQueue status as Matchmaking, so the stamp stays 2000 although
  // the call passes 3000.
  inputs.session = Phase(GameflowPhase::ReadyCheck);
  me = inputs.Apply(me, 3000);
  EXPECT_EQ(me.arx["gameStatus"], "inQueue");
  EXPECT_EQ(me.arx["timeStamp"], "2000");
  // The change from inQueue to inGame restarts the stamp at 4000; the repeated call at 9000 finds
  // inGame already set and keeps it.
  inputs.session = GameOf(GameflowPhase::InProgress, 1);
  me = inputs.Apply(me, 4000);
  inputs.session = GameOf(GameflowPhase::InProgress, 1);
  me = inputs.Apply(me, 9000);
  EXPECT_EQ(me.arx["timeStamp"], "4000");
  EXPECT_EQ(me.arx["skinname"], "ChampionOne");
  // Leaving the game blanks the champion and restores the availability, but starts no new time:
  // the stamp remains 4000, not 9500.
  inputs.session = Phase(GameflowPhase::EndOfGame);
  me = inputs.Apply(me, 9500);
  EXPECT_EQ(me.arx["timeStamp"], "4000");
  EXPECT_EQ(me.arx["championId"], "");
  EXPECT_EQ(me.availability, "away");
}

// Rows match by exact, case-sensitive name, so hosting_normal finds none. A name without a row
// comes back unchanged, hosting or not, which lets outOfGame pass through the same call.
TEST(GameStatusTest, HostingTableCoversItsRowsOnly) {
  EXPECT_EQ(HostingStatus("hosting_BOT"), "hostingCoopVsAIGame");
  EXPECT_EQ(HostingStatus("hosting_ARAM_UNRANKED_5x5"), "hostingNormalGame");
  EXPECT_EQ(HostingStatus("hosting_RANKED_FLEX_TT"), "hostingRankedGame");
  EXPECT_EQ(HostingStatus("hosting_Custom"), "hostingPracticeGame");
  EXPECT_EQ(HostingStatus("hosting_normal"), "hosting_normal");
  EXPECT_EQ(HostingStatus("outOfGame"), "outOfGame");
}

}  // namespace
}  // namespace arx::chat
