// Where the chat service of the player's region is, read from the region data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding/binding_property.h"

namespace arx::chat {

inline constexpr int64_t kDefaultChatPort = 5223;

struct ChatServerConfig {
  std::string chatHost;
  uint16_t chatPort = 0;
  bool allowSelfSignedCert = false;

  bool operator==(const ChatServerConfig&) const = default;
};

// Reads one region's entry ("servers" / "chat" / "chat_host", "chat_port",
// "allow_self_signed_cert"). An entry that is not an object or a port outside
// 1..65535 raises its assertion and gives nothing, so that an invalid entry
// never replaces a configuration already held.
std::optional<ChatServerConfig> LoadChatServerConfig(const binding::BindingProperty& region_entry);

}  // namespace arx::chat
