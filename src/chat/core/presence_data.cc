/*
 * Translates the summoner, the ranked entries and the login packet into partial UserResource
 * updates. Each builder fills in only what its source knows; MergeOwnRecord skips an empty name or
 * availability and never drops a key, so game keys that an update does not carry stay as they
 * were.
 */
#include "chat/core/presence_data.h"

#include <string>
#include <string_view>

namespace arx::chat {

using namespace Orvo::Client::Api;

const char* DivisionName(uint64_t division) {
  static constexpr const char* kNames[] = {"I", "II", "III", "IV", "V"};
  // The range check must come before the index, which is one less than the division: 4 reads
  // kNames[3], IV, while 0 would wrap around.
  return division >= 1 && division <= 5 ? kNames[division - 1] : "";
}

const char* RankedTierName(ChatRankedTier tier) {
  switch (tier) {
    case ChatRankedTier::NOT_RANKED:
      return "NOT_RANKED";
    case ChatRankedTier::PROVISIONAL:
      return "PROVISIONAL";
    case ChatRankedTier::BRONZE:
      return "BRONZE";
    case ChatRankedTier::SILVER:
      return "SILVER";
    case ChatRankedTier::GOLD:
      return "GOLD";
    case ChatRankedTier::PLATINUM:
      return "PLATINUM";
    case ChatRankedTier::DIAMOND:
      return "DIAMOND";
    case ChatRankedTier::MASTER:
      return "MASTER";
    case ChatRankedTier::CHALLENGER:
      return "CHALLENGER";
  }
  // Leaving out a default lets compilers warn about an enumerator without a case; a value outside
  // the enumeration ends up here.
  return "";
}

const char* RankedQueueName(ChatRankedQueue queue) {
  switch (queue) {
    case ChatRankedQueue::INVALID:
      return "INVALID";
    case ChatRankedQueue::RANKED_FLEX_TT:
      return "RANKED_FLEX_TT";
    case ChatRankedQueue::RANKED_FLEX_SR:
      return "RANKED_FLEX_SR";
    case ChatRankedQueue::RANKED_SOLO_5x5:
      return "RANKED_SOLO_5x5";
    case ChatRankedQueue::RANKED_TEAM_3x3:
      return "RANKED_TEAM_3x3";
    case ChatRankedQueue::RANKED_TEAM_5x5:
      return "RANKED_TEAM_5x5";
  }
  return "";
}

UserResource SummonerUpdate(const ChatSummoner& summoner) {
  UserResource update;
  update.availability = "chat";
  update.icon = summoner.profileIconId;
  update.name = summoner.displayName;
  update.arx["level"] = std::to_string(summoner.summonerLevel);
  update.arx["gameStatus"] = "outOfGame";
  return update;
}

UserResource RankedUpdate(const ChatRankedData& ranked) {
  UserResource update;
  const ChatRankedEntry* best = nullptr;
  for (const ChatRankedEntry& entry : ranked.rankedData) {
    // The comparison relies on the tier enumerators rising with rank. Of GOLD 3, GOLD 1 and SILVER
    // 1 the second wins; on a full tie the earlier entry stays.
    if (best == nullptr || entry.rankedTier > best->rankedTier ||
        (entry.rankedTier == best->rankedTier && entry.division < best->division)) {
      best = &entry;
    }
  }
  if (best == nullptr) return update;
  update.arx["rankedWins"] = std::to_string(best->wins);
  // 10 games with 4 wins give 6 losses; more wins than games give 0 and not a huge wrapped number.
  uint64_t losses = best->games > best->wins ? best->games - best->wins : 0;
  update.arx["rankedLosses"] = std::to_string(losses);
  update.arx["rankedLeagueName"] = best->leagueName;
  update.arx["rankedLeagueDivision"] = DivisionName(best->division);
  update.arx["rankedLeagueTier"] = RankedTierName(best->rankedTier);
  update.arx["rankedLeagueQueue"] = RankedQueueName(best->rankedQueue);
  update.arx["tier"] = "UNRANKED";
  return update;
}

UserResource LoginDataUpdate(const ChatLoginDataPacket& packet, bool has_level) {
  uint64_t wins = 0;
  uint64_t leaves = 0;
  for (const ChatPlayerStatSummary& summary : packet.playerStatSummaries.playerStatSummarySet) {
    std::string_view type = summary.playerStatSummaryType;
    // A summary of another type adds nothing to either sum.
    if (type == "Unranked" || type == "Unranked3x3" || type == "Cap5x5" || type == "Cap1x1") {
      wins += summary.wins;
      leaves += summary.leaves;
    }
  }
  UserResource update;
  update.arx["wins"] = std::to_string(wins);
  update.arx["leaves"] = std::to_string(leaves);
  // The packet's level is a fallback: with has_level true the key is left out, and a merge then
  // keeps the stored one.
  if (!has_level) {
    update.arx["level"] =
        std::to_string(packet.allSummonerData.summonerLevelAndPoints.summonerLevel);
  }
  return update;
}

}  // namespace arx::chat
