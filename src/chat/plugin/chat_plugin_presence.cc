// The plugin's side of the player's own presence: the player's data from the
// client's other parts, and the game status derived from the game flow, the
// lobby and spectating.
#include "chat/core/chat_event_publisher.h"
#include "chat/core/client_state_indication.h"
#include "chat/core/game_status.h"
#include "chat/core/presence_data.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "chat/domain/own_presence.h"
#include "chat/plugin/chat_plugin.h"
#include "runtime/log.h"
#include "runtime/time_text.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::kLogAlways;
using runtime::kLogDbg;

uint32_t ChatPlugin::presence_flags() const { return presence_->flags(); }

OwnRecord ChatPlugin::UpdateGameStatus(const OwnRecord& me) {
  GameStatusInputs inputs{queues_, gameflow_session_, gameflow_spectating_,
                          lobby_,  spectate_info_,    champion_summaries_};
  OwnRecord status = me;
  ApplyGameStatus(inputs, runtime::TimeText::NowUnixMillis(), status);
  return storage_->UpdateMe(status, true);
}

void ChatPlugin::OnGameflowSession(const GameflowSession* session) {
  bool was_in_game = in_game_.load();
  gameflow_session_ = session ? std::optional(*session) : std::nullopt;
  in_game_ = session && session->phase == GameflowPhase::InProgress;
  // The game's lobby conversations go before the game status changes.
  if (in_game_) conversations_->DeleteGameConversations();
  UpdateGameStatus(storage_->GetMe());
  // While chat is silenced the server may hold back what is not urgent; the catch-up below
  // brings the messages.
  client_state_->SetSilenced(IsChatSilenced());
  if (session && was_in_game && !in_game_ && SilencesChatInGame())
    conversations_->CatchUpAfterSilence();
}

void ChatPlugin::QueryPresenceData(uint64_t summoner_id) {
  runtime::Log(kLogAlways, kLogDbg, "processing job to query presence data");
  const std::string id = std::to_string(summoner_id);
  Follow<ChatRankedData>("/arx-ranked-stats/v1/stats/" + id, true,
                         [this](const ChatRankedData* ranked) {
                           if (ranked) OnRankedStats(*ranked);
                         });
  Follow<ChatSummoner>("/arx-summoner/v1/summoners/" + id, true,
                       [this](const ChatSummoner* summoner) {
                         if (summoner) OnSummoner(*summoner);
                       });
  runtime::Log(kLogAlways, kLogDbg, "queueing job to verify presence data");
  QueueJob("arx-chat.presence-data-verify", 10, [this] { presence_->VerifyPresenceData(); });
}

void ChatPlugin::OnSummoner(const ChatSummoner& summoner) {
  presence_->ApplyPlayerData(OwnPresence::kSummonerData,
                             [update = SummonerUpdate(summoner)] { return update; });
  events_->OwnPresenceChanged(storage_->GetMe());
}

void ChatPlugin::OnRankedStats(const ChatRankedData& ranked) {
  presence_->ApplyPlayerData(OwnPresence::kRankedStats,
                             [update = RankedUpdate(ranked)] { return update; });
}

void ChatPlugin::OnLoginData(const ChatLoginDataPacket& packet) {
  // The level from the login data only stands in for the summoner's, so it is
  // decided when the update is applied.
  presence_->ApplyPlayerData(OwnPresence::kLoginData, [this, packet] {
    return LoginDataUpdate(packet, storage_->GetMe().arx.count("level") != 0);
  });
}

}  // namespace arx::chat
