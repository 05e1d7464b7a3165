/*
 * Applies platform configuration to DynamicClientConfig and checks both what it stores and which
 * chat types then have a domain. ApplyVeySocial and ApplyChatDomain take the updates, ToResource
 * and the accessors show the stored fields, and DomainForType looks up a domain by type. The two
 * views can differ: a field may be stored without giving any type a domain.
 */
#include "chat/core/dynamic_client_config.h"

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

using Orvo::Client::Api::ChatDomainConfig;
using Orvo::Client::Api::VeySocialConfig;

// Both sections are present before any update, with a grace period of 5 seconds, and no type has a
// domain yet.
TEST(DynamicClientConfigTest, DefaultsBeforeAnyPlatformConfiguration) {
  DynamicClientConfig config;
  auto doc = config.ToResource();
  ASSERT_TRUE(doc.VeySocial.has_value());
  ASSERT_TRUE(doc.ChatDomain.has_value());
  EXPECT_EQ(*doc.VeySocial, (VeySocialConfig{false, 5, false, false}));
  EXPECT_EQ(*doc.ChatDomain, ChatDomainConfig{});
  for (const char* type : {"chat", "club", "public", "customGame", "teamBuilder", "private",
                           "championSelect", "postGame", "rankedTeam", "customTeam"}) {
    EXPECT_FALSE(config.DomainForType(type).has_value()) << type;
  }
}

// Only 0 is replaced; 1 stays 1, so 5 is not a lower limit. The flags are sent as true, against
// their defaults, to show that they are taken over unchanged.
TEST(DynamicClientConfigTest, ZeroGraceSecondsIsStoredAsFive) {
  struct Case {
    uint64_t received;
    uint64_t stored;
  };
  for (Case c : {Case{0, 5}, Case{1, 1}, Case{5, 5}, Case{30, 30}}) {
    DynamicClientConfig config;
    config.ApplyVeySocial({true, c.received, true, true});
    EXPECT_EQ(config.vey_social(), (VeySocialConfig{true, c.stored, true, true})) << c.received;
  }
}

TEST(DynamicClientConfigTest, EachMappedFieldFillsOnlyItsOwnType) {
  struct Case {
    // A pointer to member lets one loop set a different field for each case.
    std::optional<std::string> ChatDomainConfig::*field;
    const char* type;
  };
  const Case cases[] = {
      {&ChatDomainConfig::P2PDomainName, "chat"},
      {&ChatDomainConfig::PublicDomainName, "public"},
      {&ChatDomainConfig::CustomGameDomainName, "customGame"},
      {&ChatDomainConfig::TeamBuilderDomainName, "teamBuilder"},
      {&ChatDomainConfig::PrivateDomainName, "private"},
      {&ChatDomainConfig::ChampSelectDomainName, "championSelect"},
      {&ChatDomainConfig::PostGameDomainName, "postGame"},
      {&ChatDomainConfig::ClubDomainName, "club"},
  };
  for (const Case& c : cases) {
    DynamicClientConfig config;
    ChatDomainConfig received;
    received.*c.field = "rooms";
    config.ApplyChatDomain(received);
    EXPECT_EQ(config.chat_domain(), received) << c.type;
    // Every type is looked up after setting a single field, so a field wired to the wrong type or
    // to two types fails.
    for (const Case& other : cases) {
      auto domain = config.DomainForType(other.type);
      // This compares pointers, not text. It works because both come from the same table, where
      // each entry has its own literal.
      if (other.type == c.type) {
        EXPECT_EQ(domain, "rooms") << c.type;
      } else {
        EXPECT_FALSE(domain.has_value()) << c.type << " leaked into " << other.type;
      }
    }
  }
}

TEST(DynamicClientConfigTest, RankedAndCustomTeamFieldsAreStoredWithoutMapEntries) {
  DynamicClientConfig config;
  ChatDomainConfig received;
  received.RankedTeamDomainName = "ranked";
  received.CustomTeamDomainName = "custom";
  config.ApplyChatDomain(received);
  EXPECT_EQ(config.chat_domain().RankedTeamDomainName, "ranked");
  EXPECT_EQ(config.chat_domain().CustomTeamDomainName, "custom");
  // Besides the two names that resemble the fields, chat and club are looked up to show that the
  // values don't end up under another type.
  for (const char* type : {"rankedTeam", "customTeam", "chat", "club"}) {
    EXPECT_FALSE(config.DomainForType(type).has_value()) << type;
  }
}

TEST(DynamicClientConfigTest, MergesFieldByFieldAndAbsentFieldsKeepTheirValues) {
  DynamicClientConfig config;
  ChatDomainConfig first;
  first.ClubDomainName = "club1";
  first.P2PDomainName = "p2p";
  config.ApplyChatDomain(first);

  // P2PDomainName is left unset here, so its earlier value has to survive, while ClubDomainName is
  // overwritten.
  ChatDomainConfig second;
  second.ClubDomainName = "club2";
  second.PublicDomainName = "pub";
  config.ApplyChatDomain(second);

  EXPECT_EQ(config.chat_domain().ClubDomainName, "club2");
  EXPECT_EQ(config.chat_domain().P2PDomainName, "p2p");
  EXPECT_EQ(config.chat_domain().PublicDomainName, "pub");
  EXPECT_FALSE(config.chat_domain().PrivateDomainName.has_value());
  EXPECT_EQ(config.DomainForType("club"), "club2");
  EXPECT_EQ(config.DomainForType("chat"), "p2p");
  EXPECT_EQ(config.DomainForType("public"), "pub");
}

TEST(DynamicClientConfigTest, EmptyDomainIsStoredButNotADomain) {
  DynamicClientConfig config;
  ChatDomainConfig received;
  received.ClubDomainName = "club";
  config.ApplyChatDomain(received);
  // An empty string counts as a received value and replaces "club", where an unset field would
  // have kept it. DomainForType then reports no domain, so a set domain can be withdrawn this way.
  received.ClubDomainName = "";
  config.ApplyChatDomain(received);
  EXPECT_EQ(config.chat_domain().ClubDomainName, "");
  EXPECT_FALSE(config.DomainForType("club").has_value());
}

}  // namespace
}  // namespace arx::chat
