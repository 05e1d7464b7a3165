/*
 * Holds the latest platform configuration and answers lookups from it under one mutex. A VeySocial
 * record replaces the stored one whole, while ChatDomain records are merged, so partial updates
 * add up. Each merge feeds both the stored record and the type-to-domain map under the same lock,
 * so a reader cannot see one updated without the other.
 */
#include "chat/core/dynamic_client_config.h"

#include <utility>

namespace arx::chat {

using Orvo::Client::Api::ChatDomainConfig;
using Orvo::Client::Api::VeySocialConfig;

namespace {

constexpr uint64_t kDefaultQueueJobGraceSeconds = 5;

// Fields that name the room domain of a conversation type. The ranked-team and
// custom-team fields are kept in the record but never become map entries.
struct DomainField {
  std::optional<std::string> ChatDomainConfig::*field;
  const char* type;
};
// The type strings become the map keys, so DomainForType finds an entry only when asked with
// exactly this spelling.
constexpr DomainField kDomainFields[] = {
    {&ChatDomainConfig::P2PDomainName, "chat"},
    {&ChatDomainConfig::PublicDomainName, "public"},
    {&ChatDomainConfig::CustomGameDomainName, "customGame"},
    {&ChatDomainConfig::TeamBuilderDomainName, "teamBuilder"},
    {&ChatDomainConfig::PrivateDomainName, "private"},
    {&ChatDomainConfig::ChampSelectDomainName, "championSelect"},
    {&ChatDomainConfig::PostGameDomainName, "postGame"},
    {&ChatDomainConfig::ClubDomainName, "club"},
};

// Drives the merge of the stored record; a field left out here would never reach chat_domain_,
// even if the table above lists it.
constexpr std::optional<std::string> ChatDomainConfig::*kAllFields[] = {
    &ChatDomainConfig::P2PDomainName,         &ChatDomainConfig::PublicDomainName,
    &ChatDomainConfig::CustomGameDomainName,  &ChatDomainConfig::RankedTeamDomainName,
    &ChatDomainConfig::TeamBuilderDomainName, &ChatDomainConfig::PrivateDomainName,
    &ChatDomainConfig::CustomTeamDomainName,  &ChatDomainConfig::ChampSelectDomainName,
    &ChatDomainConfig::PostGameDomainName,    &ChatDomainConfig::ClubDomainName,
};

}  // namespace

void DynamicClientConfig::ApplyVeySocial(const VeySocialConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  vey_social_ = config;
  // The default goes into the stored copy, so vey_social() and ToResource() report 5 as well, not
  // the received 0.
  if (vey_social_.QueueJobGraceSeconds == 0) {
    vey_social_.QueueJobGraceSeconds = kDefaultQueueJobGraceSeconds;
  }
}

void DynamicClientConfig::ApplyChatDomain(const ChatDomainConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto field : kAllFields) {
    if (config.*field) chat_domain_.*field = config.*field;
  }
  for (const DomainField& entry : kDomainFields) {
    // A present but empty string still overwrites. After "club" held a domain, receiving "" leaves
    // an empty entry, and DomainForType("club") then returns nothing.
    if (config.*entry.field) domains_[entry.type] = *(config.*entry.field);
  }
}

VeySocialConfig DynamicClientConfig::vey_social() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vey_social_;
}

ChatDomainConfig DynamicClientConfig::chat_domain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chat_domain_;
}

std::optional<std::string> DynamicClientConfig::DomainForType(std::string_view type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = domains_.find(type);
  if (it == domains_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Orvo::Client::Api::ChatServiceDynamicClientConfig DynamicClientConfig::ToResource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies both records under a single lock, so they belong to the same moment. Calling the two
  // getters here instead would lock the non-recursive mutex again on the same thread.
  return {vey_social_, chat_domain_};
}

}  // namespace arx::chat
