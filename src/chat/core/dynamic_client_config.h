// The platform configuration as the chat plugin currently holds it: the
// VeySocial switches, the ChatDomain fields received so far and the map from
// conversation type to configured room domain that those fields feed.
//
// Thread contract: applied on the plugin's thread and read on any (the
// connection's thread asks it for room domains and for the switches of the
// sanitizer and of silencing); every member takes the one lock, and reads
// hand out copies.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/core/platform_config.h"

namespace arx::chat {

class DynamicClientConfig {
 public:
  // Stores a received VeySocial record. A grace period of 0 would flag every
  // job as late, so it falls back to the default of 5 seconds.
  void ApplyVeySocial(const Orvo::Client::Api::VeySocialConfig& config);

  // Merges a received ChatDomain record field by field: present fields replace
  // the stored ones and their map entries, absent fields change nothing.
  void ApplyChatDomain(const Orvo::Client::Api::ChatDomainConfig& config);

  Orvo::Client::Api::VeySocialConfig vey_social() const;
  Orvo::Client::Api::ChatDomainConfig chat_domain() const;

  // The configured domain of a conversation type; nothing when the type has
  // no entry or its entry is empty.
  std::optional<std::string> DomainForType(std::string_view type) const;

  // The document of GET /arx-chat/v1/config: both members always present.
  Orvo::Client::Api::ChatServiceDynamicClientConfig ToResource() const;

 private:
  mutable std::mutex mutex_;
  Orvo::Client::Api::VeySocialConfig vey_social_;
  Orvo::Client::Api::ChatDomainConfig chat_domain_;
  std::map<std::string, std::string, std::less<>> domains_;
};

}  // namespace arx::chat
