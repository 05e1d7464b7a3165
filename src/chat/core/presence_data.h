// The player's data from other parts of the client, as updates of the own
// presence: the summoner, the ranked statistics and the login data.
#pragma once

#include <cstdint>

#include "chat/core/chat_api_types.h"

namespace arx::chat {

// Division 1 to 5 as "I" to "V"; "" for anything else.
const char* DivisionName(uint64_t division);
// The enumerator's name; "" for a value the enumeration does not have.
const char* RankedTierName(Orvo::Client::Api::ChatRankedTier tier);
const char* RankedQueueName(Orvo::Client::Api::ChatRankedQueue queue);

// Availability "chat", the summoner's icon and name, "level" and "gameStatus"
// "outOfGame".
Orvo::Client::Api::UserResource SummonerUpdate(const Orvo::Client::Api::ChatSummoner& summoner);
// The ranked keys of the best entry: the highest tier, and in it the lowest
// division. Without entries the update is empty. Losses are the games that
// were not won, never less than 0.
Orvo::Client::Api::UserResource RankedUpdate(const Orvo::Client::Api::ChatRankedData& ranked);
// "wins" and "leaves" summed over the unranked summaries, and "level" when the
// own record has none yet (`has_level` false).
Orvo::Client::Api::UserResource LoginDataUpdate(
    const Orvo::Client::Api::ChatLoginDataPacket& packet, bool has_level);

}  // namespace arx::chat
