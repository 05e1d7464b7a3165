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
  // The client's own keys for the link: the keep-alive period in seconds, how
  // long a tick waits for the service's answer in milliseconds (0: half the
  // period), and whether stream management is used where the service offers
  // it. Absent keys leave the plugin's settings as they are.
  std::optional<uint32_t> keepAliveInterval;
  std::optional<uint32_t> keepAliveAnswerMs;
  std::optional<bool> streamManagement;
  // How many messages each conversation keeps in memory, the newest (older ones stay in the
  // service's archive).
  std::optional<uint32_t> messagesPerConversation;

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
