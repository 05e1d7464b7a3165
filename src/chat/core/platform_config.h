// Records of the platform configuration namespaces the chat plugin follows,
// and the document it serves at /arx-chat/v1/config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Orvo::Client::Api {

// Namespace "VeySocial".
struct VeySocialConfig {
  bool ForceChatFilter = false;
  uint64_t QueueJobGraceSeconds = 5;
  bool SilenceChatWhileInGame = false;
  bool AggressiveScanning = false;

  bool operator==(const VeySocialConfig&) const = default;
};

// Namespace "ChatDomain": every field is an XMPP domain prefix, present only
// where the platform configured one.
struct ChatDomainConfig {
  std::optional<std::string> P2PDomainName;
  std::optional<std::string> PublicDomainName;
  std::optional<std::string> CustomGameDomainName;
  std::optional<std::string> RankedTeamDomainName;
  std::optional<std::string> TeamBuilderDomainName;
  std::optional<std::string> PrivateDomainName;
  std::optional<std::string> CustomTeamDomainName;
  std::optional<std::string> ChampSelectDomainName;
  std::optional<std::string> PostGameDomainName;
  std::optional<std::string> ClubDomainName;

  bool operator==(const ChatDomainConfig&) const = default;
};

struct ChatServiceDynamicClientConfig {
  std::optional<VeySocialConfig> VeySocial;
  std::optional<ChatDomainConfig> ChatDomain;

  bool operator==(const ChatServiceDynamicClientConfig&) const = default;
};

}  // namespace Orvo::Client::Api
