/*
 * Checks the functions that turn a summoner, a set of ranked entries or a login packet into a
 * UserResource. The results are partial updates: what a source does not supply stays at its
 * default or is missing from arx, so it can be told from a real value.
 */
#include "chat/core/presence_data.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

using namespace Orvo::Client::Api;

TEST(PresenceDataTest, SummonerGivesIconNameLevelAndOutOfGame) {
  UserResource update = SummonerUpdate({1001, 4021, "Ravenholt", 137});
  EXPECT_EQ(update.availability, "chat");
  EXPECT_EQ(update.icon, 4021);
  EXPECT_EQ(update.name, "Ravenholt");
  EXPECT_EQ(update.arx,
            (std::map<std::string, std::string>{{"level", "137"}, {"gameStatus", "outOfGame"}}));
}

TEST(PresenceDataTest, RankedKeysComeFromTheBestEntry) {
  struct Case {
    const char* name;
    std::vector<ChatRankedEntry> entries;
    std::map<std::string, std::string> expected;
  };
  // The higher tier wins first, then the lower division number: GOLD 4 beats SILVER 2, and GOLD 1
  // beats GOLD 3. The last two numbers of an entry are wins and games played, so losses are the
  // difference, 25 - 10 = 15. Twelve wins in five games would give -7 and are held at 0.
  const Case cases[] = {
      {"no entries change nothing", {}, {}},
      {"the highest tier wins over a better division",
       {{ChatRankedQueue::RANKED_FLEX_SR, ChatRankedTier::SILVER, 2, "Silver League", 40, 70},
        {ChatRankedQueue::RANKED_SOLO_5x5, ChatRankedTier::GOLD, 4, "Gold League", 10, 25}},
       {{"rankedWins", "10"},
        {"rankedLosses", "15"},
        {"rankedLeagueName", "Gold League"},
        {"rankedLeagueDivision", "IV"},
        {"rankedLeagueTier", "GOLD"},
        {"rankedLeagueQueue", "RANKED_SOLO_5x5"},
        {"tier", "UNRANKED"}}},
      {"in the same tier the lowest division wins",
       {{ChatRankedQueue::RANKED_FLEX_TT, ChatRankedTier::GOLD, 3, "Three", 1, 1},
        {ChatRankedQueue::RANKED_TEAM_5x5, ChatRankedTier::GOLD, 1, "One", 7, 9}},
       {{"rankedWins", "7"},
        {"rankedLosses", "2"},
        {"rankedLeagueName", "One"},
        {"rankedLeagueDivision", "I"},
        {"rankedLeagueTier", "GOLD"},
        {"rankedLeagueQueue", "RANKED_TEAM_5x5"},
        {"tier", "UNRANKED"}}},
      {"more wins than games clamp the losses at 0; unknown names are empty",
       {{static_cast<ChatRankedQueue>(42), static_cast<ChatRankedTier>(9), 6, "Odd", 12, 5}},
       {{"rankedWins", "12"},
        {"rankedLosses", "0"},
        {"rankedLeagueName", "Odd"},
        {"rankedLeagueDivision", ""},
        {"rankedLeagueTier", ""},
        {"rankedLeagueQueue", ""},
        {"tier", "UNRANKED"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserResource update = RankedUpdate({1001, c.entries});
    EXPECT_EQ(update.arx, c.expected);
    // Ranked data says nothing about icon or availability, so both keep their defaults.
    EXPECT_EQ(update.icon, -1);
    EXPECT_TRUE(update.availability.empty());
  }
}

TEST(PresenceDataTest, DivisionNames) {
  // The last value has 1 in its low 32 bits: a division narrowed to 32 bits would wrongly be named
  // "I".
  const std::pair<uint64_t, const char*> cases[] = {
      {0, ""}, {1, "I"}, {2, "II"}, {3, "III"}, {4, "IV"}, {5, "V"}, {6, ""}, {1ull << 32 | 1, ""}};
  for (const auto& [division, name] : cases) EXPECT_STREQ(DivisionName(division), name);
}

TEST(PresenceDataTest, LoginDataSumsTheUnrankedSummaries) {
  ChatLoginDataPacket packet;
  packet.allSummonerData.summonerLevelAndPoints = {123456, 88};
  // The last number of a row is leaves and the third from last is wins. The four unranked types
  // give 10 + 5 + 3 + 2 = 20 wins and 1 + 2 + 0 + 4 = 7 leaves. The ranked row and the lower-case
  // "unranked" must not count, as type names match exactly.
  packet.playerStatSummaries.playerStatSummarySet = {
      {"Unranked", 0, 0, 10, 8, 1},        {"Unranked3x3", 0, 0, 5, 5, 2},
      {"Cap5x5", 0, 0, 3, 1, 0},           {"Cap1x1", 0, 0, 2, 0, 4},
      {"RankedSolo5x5", 0, 0, 100, 90, 9}, {"unranked", 0, 0, 1000, 0, 1000},
  };
  UserResource with_level = LoginDataUpdate(packet, false);
  EXPECT_EQ(with_level.arx,
            (std::map<std::string, std::string>{{"wins", "20"}, {"leaves", "7"}, {"level", "88"}}));
  // With true, the packet's level 88 is left out altogether, not set to an empty value.
  UserResource without_level = LoginDataUpdate(packet, true);
  EXPECT_EQ(without_level.arx.count("level"), 0u);
}

}  // namespace
}  // namespace arx::chat
