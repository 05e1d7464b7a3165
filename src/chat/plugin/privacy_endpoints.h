// The endpoints of the blocked players: each hands its arguments to the
// privacy list and turns the result into the API's answer.
#pragma once

#include <cstdint>

#include "chat/core/chat_api_types.h"
#include "runtime/endpoint_result.h"

namespace arx::binding {
class BindingRegistry;
}

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

class Privacy;

class PrivacyEndpoints {
 public:
  using BlockedPlayerResource = Orvo::Client::Api::BlockedPlayerResource;

  // Neither is owned; both outlive the endpoints.
  PrivacyEndpoints(Privacy& privacy, const binding::BindingRegistry& registry)
      : privacy_(privacy), registry_(registry) {}

  // Registers the endpoints with `module`, in the order of the API's table.
  void Register(runtime::AppModule& module);

  runtime::EndpointResult HandleGetBlockedPlayers();
  runtime::EndpointResult HandleGetBlockedPlayer(uint64_t id);
  runtime::EndpointResult HandlePostBlockedPlayer(BlockedPlayerResource blocked);
  runtime::EndpointResult HandleDeleteBlockedPlayer(uint64_t id);

 private:
  Privacy& privacy_;
  const binding::BindingRegistry& registry_;
};

}  // namespace arx::chat
