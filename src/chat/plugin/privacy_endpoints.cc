/*
 * Routes the blocked-player paths to the privacy list: Register declares them, and each handler
 * makes one call on privacy_ and wraps its result with Answer. Reads pass registry_ so that the
 * value can be converted, while blocking and unblocking answer an empty object on success.
 */
#include "chat/plugin/privacy_endpoints.h"

#include <vector>

#include "chat/domain/privacy.h"
#include "chat/plugin/endpoint_answer.h"
#include "chat/plugin/endpoint_table.h"

namespace arx::chat {

using runtime::EndpointResult;

void PrivacyEndpoints::Register(runtime::AppModule& module) {
  using Self = PrivacyEndpoints;
  using runtime::HttpMethod;
  EndpointTable<Self> table(module, this, registry_);
  table.Add(HttpMethod::kGet, "/arx-chat/v1/blocked-players", &Self::HandleGetBlockedPlayers)
      .Returns(table.Of<std::vector<BlockedPlayerResource>>());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/blocked-players/{id}", &Self::HandleGetBlockedPlayer)
      .Path("id")
      .Returns(table.Of<BlockedPlayerResource>());
  // Blocking takes the player from the body and has no {id} in its path, whereas unblocking needs
  // only the {id}.
  table.Add(HttpMethod::kPost, "/arx-chat/v1/blocked-players", &Self::HandlePostBlockedPlayer)
      .Body("blocked")
      .Returns(table.Object());
  table
      .Add(HttpMethod::kDelete, "/arx-chat/v1/blocked-players/{id}",
           &Self::HandleDeleteBlockedPlayer)
      .Path("id")
      .Returns(table.Object());
}

EndpointResult PrivacyEndpoints::HandleGetBlockedPlayers() {
  return Answer(privacy_.BlockedPlayers(), registry_);
}

EndpointResult PrivacyEndpoints::HandleGetBlockedPlayer(uint64_t id) {
  // A failed lookup skips conversion and answers with the status of its failure, for instance 404
  // for kNotFound.
  return Answer(privacy_.BlockedPlayer(id), registry_);
}

EndpointResult PrivacyEndpoints::HandlePostBlockedPlayer(BlockedPlayerResource blocked) {
  return Answer(privacy_.BlockPlayer(blocked));
}

EndpointResult PrivacyEndpoints::HandleDeleteBlockedPlayer(uint64_t id) {
  return Answer(privacy_.UnblockPlayer(id));
}

}  // namespace arx::chat
