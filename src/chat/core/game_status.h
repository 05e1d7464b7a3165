// What the player is doing in the game client, derived from the game flow,
// the lobby and spectating, as the availability and game keys of the own
// presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/own_record.h"

namespace arx::chat {

// The client data the game status is derived from; none of it is owned.
struct GameStatusInputs {
  const std::vector<Orvo::Client::Api::Queue>& queues;
  const std::optional<Orvo::Client::Api::GameflowSession>& gameflowSession;
  bool gameflowSpectating = false;
  const std::optional<Orvo::Client::Api::Lobby>& lobby;
  const std::optional<Orvo::Client::Api::SpectateGameInfoResource>& spectateInfo;
  const std::vector<Orvo::Client::Api::GameDataChampionSummary>& championSummaries;
};

// The client status of a game-flow phase: "outOfGame", "inLobby", "inQueue",
// "inChampionSelect" or "inGame".
const char* ClientStatusOf(Orvo::Client::Api::GameflowPhase phase);
// Who may watch a custom game: "NONE", "LOBBYONLY", "DROPINONLY" or "ALL".
const char* ObservabilityOf(Orvo::Client::Api::QueueCustomGameSpectatorPolicy policy);
// The status shown for "hosting_<queue type>", or `status` itself when the
// hosting table has no row for it.
std::string HostingStatus(const std::string& status);

// Sets the availability and game keys of `me` for what the inputs say the
// player (`me.id`) is doing; keys the case does not name keep their values.
// `now_ms` stamps the start of a game or a queue.
void ApplyGameStatus(const GameStatusInputs& inputs, int64_t now_ms, OwnRecord& me);

}  // namespace arx::chat
