/*
 * Turns the client's game flow into the availability and game keys of the player's record.
 * ApplyGameStatus tries the cases in a fixed order: spectating, then no session, then the phase as
 * ClientStatusOf names it; the chosen case writes straight into the record. The record carries
 * state between calls: its previous gameStatus decides whether timeStamp is renewed, and
 * restoreAvailability is what the player returns to when a case no longer forces dnd.
 */
#include "chat/core/game_status.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace arx::chat {

using namespace Orvo::Client::Api;

namespace {

constexpr char kOutOfGame[] = "outOfGame";
constexpr char kInGame[] = "inGame";
constexpr char kInQueue[] = "inQueue";

// The gameflow flag decides on its own; without it the player still counts as spectating when
// listed among a custom lobby's spectators.
bool IsSpectating(const GameStatusInputs& inputs, uint64_t id) {
  if (inputs.gameflowSpectating) return true;
  if (!inputs.lobby || !inputs.lobby->customGameLobby) return false;
  const std::vector<LobbyMember>& spectators = inputs.lobby->customGameLobby->spectators;
  return std::any_of(spectators.begin(), spectators.end(),
                     [id](const LobbyMember& member) { return member.id == id; });
}

// Game facts that only mean something while a game is being set up or played.
void ClearGameKeys(OwnRecord& me) {
  // Keys are blanked, not erased, so they stay in the record and BuildPresenceStanza still writes
  // them, as empty elements.
  for (const char* key : {"gameQueueType", "championId", "skinname", "skinVariant", "mapId"}) {
    me.arx[key] = "";
  }
}

void OutOfGame(OwnRecord& me) {
  me.availability = me.restoreAvailability;
  me.arx["gameStatus"] = kOutOfGame;
  ClearGameKeys(me);
}

// Sets the status, and the time it began when it is new.
void StartTimed(const char* status, int64_t now_ms, OwnRecord& me) {
  std::string& current = me.arx["gameStatus"];
  // A repeated call in the same status leaves timeStamp alone, so it marks the start and not the
  // latest update: inQueue applied at 1000 and again at 5000 keeps 1000, and inGame at 9000 then
  // stores 9000.
  if (current == status) return;
  current = status;
  me.arx["timeStamp"] = std::to_string(now_ms);
}

const TeamPlayerEntry* FindPlayer(const std::vector<TeamPlayerEntry>& team, uint64_t id) {
  for (const TeamPlayerEntry& entry : team) {
    if (entry.summonerId == id) return &entry;
  }
  return nullptr;
}

void InGame(const GameStatusInputs& inputs, const GameflowSession& session, int64_t now_ms,
            OwnRecord& me) {
  me.availability = "dnd";
  StartTimed(kInGame, now_ms, me);
  const GameflowGameData& game = session.gameData;
  const TeamPlayerEntry* player = FindPlayer(game.teamOne, me.id);
  if (player == nullptr) player = FindPlayer(game.teamTwo, me.id);
  // Champion selections are matched by internal name, not id, so the team entry found above serves
  // to translate one into the other.
  const std::string internal_name = player ? player->summonerInternalName : std::string();
  for (const ChampSelection& selection : game.playerChampionSelections) {
    if (selection.summonerInternalName != internal_name) continue;
    // Champion id 0 ends the search before any champion or skin key is written, so the record
    // keeps its earlier ones.
    if (selection.championId == 0) break;
    me.arx["championId"] = std::to_string(selection.championId);
    std::string alias;
    for (const GameDataChampionSummary& champion : inputs.championSummaries) {
      if (champion.id == selection.championId) {
        alias = champion.alias;
        break;
      }
    }
    // The alias is empty when no summary has this champion id; the skin name is then blanked and
    // not left over from an earlier champion.
    me.arx["skinname"] = std::move(alias);
    me.arx["skinVariant"] = std::to_string(selection.selectedSkinIndex);
    break;
  }
}

void InChampionSelect(const GameflowSession& session, OwnRecord& me) {
  me.availability = "dnd";
  me.arx["gameStatus"] = "championSelect";
  const std::string& type = session.gameData.queue.type;
  me.arx["gameQueueType"] = type == "PRACTICE_GAME" ? "NONE" : type;
  me.arx["mapId"] = std::to_string(session.map.id);
}

void InLobby(const GameStatusInputs& inputs, OwnRecord& me) {
  me.availability = me.restoreAvailability;
  me.arx["gameStatus"] = kOutOfGame;
  if (!inputs.lobby) return;
  const Lobby& lobby = *inputs.lobby;
  const Queue* queue = nullptr;
  if (lobby.queueId != -1) {
    for (const Queue& candidate : inputs.queues) {
      if (candidate.id == lobby.queueId) {
        queue = &candidate;
        break;
      }
    }
  }
  if (queue != nullptr) {
    me.arx["gameQueueType"] = queue->type;
    me.arx["isObservable"] = "ALL";
  }
  if (lobby.queueId == -1) {
    me.arx["gameQueueType"] = "NONE";
    me.arx["isObservable"] = "ALL";
    // The ALL written just above lasts only when the lobby has no custom game part; otherwise the
    // spectator policy decides.
    if (lobby.customGameLobby) {
      me.arx["isObservable"] =
          ObservabilityOf(lobby.customGameLobby->configuration.spectatorPolicy);
    }
  }
  for (const LobbyMember& member : lobby.members) {
    if (member.id == me.id && member.isOwner) {
      // The owner's status takes two steps: a queue of type RANKED_SOLO_5x5 gives
      // hosting_RANKED_SOLO_5x5 here, and HostingStatus below turns it into hostingRankedGame. For
      // other members outOfGame has no row in that table and passes unchanged.
      me.arx["gameStatus"] = queue ? "hosting_" + queue->type : std::string("hosting_Custom");
      break;
    }
  }
  me.arx["gameStatus"] = HostingStatus(me.arx["gameStatus"]);
}

}  // namespace

const char* ClientStatusOf(GameflowPhase phase) {
  switch (phase) {
    case GameflowPhase::Lobby:
      return "inLobby";
    case GameflowPhase::Matchmaking:
    case GameflowPhase::ReadyCheck:
      return kInQueue;
    case GameflowPhase::ChampSelect:
      return "inChampionSelect";
    case GameflowPhase::GameStart:
    case GameflowPhase::FailedToLaunch:
    case GameflowPhase::InProgress:
    case GameflowPhase::Reconnect:
      return kInGame;
    default:
      return kOutOfGame;
  }
}

const char* ObservabilityOf(QueueCustomGameSpectatorPolicy policy) {
  switch (policy) {
    case QueueCustomGameSpectatorPolicy::NotAllowed:
      return "NONE";
    case QueueCustomGameSpectatorPolicy::LobbyAllowed:
      return "LOBBYONLY";
    case QueueCustomGameSpectatorPolicy::FriendsAllowed:
      return "DROPINONLY";
    default:
      return "ALL";
  }
}

std::string HostingStatus(const std::string& status) {
  static constexpr std::pair<std::string_view, const char*> kHosting[] = {
      {"hosting_BOT", "hostingCoopVsAIGame"},
      {"hosting_NORMAL", "hostingNormalGame"},
      {"hosting_NORMAL_3x3", "hostingNormalGame"},
      {"hosting_ARAM_UNRANKED_5x5", "hostingNormalGame"},
      {"hosting_Custom", "hostingPracticeGame"},
      {"hosting_RANKED_SOLO_5x5", "hostingRankedGame"},
      {"hosting_RANKED_TEAM_5x5", "hostingRankedGame"},
      {"hosting_RANKED_FLEX_SR", "hostingRankedGame"},
      {"hosting_RANKED_FLEX_TT", "hostingRankedGame"},
  };
  for (const auto& [from, to] : kHosting) {
    // The whole string must match, so the order of the rows does not matter and hosting_NORMAL
    // does not catch hosting_NORMAL_3x3.
    if (status == from) return to;
  }
  return status;
}

void ApplyGameStatus(const GameStatusInputs& inputs, int64_t now_ms, OwnRecord& me) {
  if (IsSpectating(inputs, me.id)) {
    me.availability = "dnd";
    me.arx["gameStatus"] = "spectating";
    if (inputs.spectateInfo) {
      const SpectateGameInfoResource& info = *inputs.spectateInfo;
      me.arx["dropInSpectateGameId"] = info.dropInSpectateGameId;
      me.arx["gameQueueType"] = info.gameQueueType;
      me.arx["isObservable"] = info.allowObserveMode.empty() ? "ALL" : info.allowObserveMode;
    }
    return;
  }
  if (!inputs.gameflowSession) {
    OutOfGame(me);
    return;
  }
  const GameflowSession& session = *inputs.gameflowSession;
  // The string_view makes the tests below compare characters, where two plain pointers would
  // compare addresses. It stays valid because ClientStatusOf returns string constants.
  std::string_view status = ClientStatusOf(session.phase);
  if (status == kInGame) {
    InGame(inputs, session, now_ms, me);
  } else if (status == "inChampionSelect") {
    InChampionSelect(session, me);
  } else if (status == kInQueue) {
    me.availability = "dnd";
    StartTimed(kInQueue, now_ms, me);
  } else if (status == "inLobby") {
    InLobby(inputs, me);
  } else {
    OutOfGame(me);
  }
}

}  // namespace arx::chat
