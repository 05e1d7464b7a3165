// The endpoints under /arx-chat/v1/conversations: each hands its arguments
// to the conversations manager and turns the result into the API's answer.
#pragma once

#include <functional>

#include <string>

#include "chat/core/chat_api_types.h"
#include "runtime/endpoint_result.h"

namespace arx::binding {
class BindingRegistry;
}

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

class Conversations;

class ConversationEndpoints {
 public:
  using ConversationResource = Orvo::Client::Api::ConversationResource;
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;
  using UserResource = Orvo::Client::Api::UserResource;
  using ActiveConversationResource = Orvo::Client::Api::ActiveConversationResource;

  // Neither is owned; both outlive the endpoints.
  ConversationEndpoints(Conversations& conversations, const binding::BindingRegistry& registry)
      : conversations_(conversations), registry_(registry) {}

  // Registers the endpoints with `module`, in the order of the API's table.
  void Register(runtime::AppModule& module);
  // Called first by the endpoints through which the player looks at chat (see
  // ClientStateIndication); none by default.
  void SetPlayerLooks(std::function<void()> hook) { player_looks_ = std::move(hook); }

  runtime::EndpointResult HandleGetConversations();
  runtime::EndpointResult HandlePostConversation(ConversationResource conversation);
  runtime::EndpointResult HandleGetConversation(std::string id);
  runtime::EndpointResult HandlePutConversation(std::string id, ConversationResource updated);
  runtime::EndpointResult HandleDeleteConversation(std::string id);
  // POST and PUT of .../closed.
  runtime::EndpointResult HandleCloseConversation(std::string id);
  runtime::EndpointResult HandleGetMessages(std::string id);
  runtime::EndpointResult HandlePostMessage(std::string id, MessageResource body);
  runtime::EndpointResult HandleDeleteMessages(std::string id);
  runtime::EndpointResult HandleGetParticipants(std::string id);
  runtime::EndpointResult HandlePostParticipant(std::string id, UserResource invitee);
  runtime::EndpointResult HandleGetActive();
  runtime::EndpointResult HandlePutActive(ActiveConversationResource active);
  runtime::EndpointResult HandleDeleteActive();
  runtime::EndpointResult HandleGetNotify();

 private:
  void PlayerLooks() const {
    if (player_looks_) player_looks_();
  }

  Conversations& conversations_;
  const binding::BindingRegistry& registry_;
  std::function<void()> player_looks_;
};

}  // namespace arx::chat
