/*
 * Routes the conversation requests of the chat API to handlers that keep nothing between requests.
 * A handler passes its arguments to the conversations manager and wraps what comes back: a value
 * is converted with the registry, a result without a value becomes an empty object, and a failure
 * becomes an error answer. Creating, sending, reading participants and activating also run the
 * player-looks hook before the manager is called.
 */
#include "chat/plugin/conversation_endpoints.h"

#include <utility>
#include <vector>

#include "chat/domain/conversations.h"
#include "chat/plugin/endpoint_answer.h"
#include "chat/plugin/endpoint_table.h"

namespace arx::chat {

using runtime::EndpointResult;

void ConversationEndpoints::Register(runtime::AppModule& module) {
  using Self = ConversationEndpoints;
  using runtime::HttpMethod;
  // The table is gone when this call returns, but the routes are registered with this object as
  // their handler, so it has to stay alive and at the same address while the module can still
  // dispatch to it.
  EndpointTable<Self> table(module, this, registry_);
  table.Add(HttpMethod::kGet, "/arx-chat/v1/conversations", &Self::HandleGetConversations)
      .Returns(table.Of<std::vector<ConversationResource>>());
  table.Add(HttpMethod::kPost, "/arx-chat/v1/conversations", &Self::HandlePostConversation)
      .Body("conversation")
      .Returns(table.Of<ConversationResource>());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/conversations/{id}", &Self::HandleGetConversation)
      .Path("id")
      .Returns(table.Of<ConversationResource>());
  // The path value and the body follow the order of the handler's parameters, id first. The body
  // is named "updatedConversation" here although the parameter is called updated, so renaming the
  // parameter leaves this name as it is.
  table.Add(HttpMethod::kPut, "/arx-chat/v1/conversations/{id}", &Self::HandlePutConversation)
      .Path("id")
      .Body("updatedConversation")
      .Returns(table.Of<ConversationResource>());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/conversations/{id}", &Self::HandleDeleteConversation)
      .Path("id")
      .Returns(table.Object());
  // POST and PUT of "closed" are one operation.
  for (HttpMethod method : {HttpMethod::kPost, HttpMethod::kPut}) {
    table.Add(method, "/arx-chat/v1/conversations/{id}/closed", &Self::HandleCloseConversation)
        .Path("id")
        .Returns(table.Object());
  }
  table.Add(HttpMethod::kGet, "/arx-chat/v1/conversations/{id}/messages", &Self::HandleGetMessages)
      .Path("id")
      .Returns(table.Of<std::vector<MessageResource>>());
  table.Add(HttpMethod::kPost, "/arx-chat/v1/conversations/{id}/messages", &Self::HandlePostMessage)
      .Path("id")
      .Body("body")
      .Returns(table.Of<MessageResource>());
  table
      .Add(HttpMethod::kDelete, "/arx-chat/v1/conversations/{id}/messages",
           &Self::HandleDeleteMessages)
      .Path("id")
      .Returns(table.Object());
  table
      .Add(HttpMethod::kGet, "/arx-chat/v1/conversations/{id}/participants",
           &Self::HandleGetParticipants)
      .Path("id")
      .Returns(table.Of<std::vector<UserResource>>());
  table
      .Add(HttpMethod::kPost, "/arx-chat/v1/conversations/{id}/participants",
           &Self::HandlePostParticipant)
      .Path("id")
      .Body("invitee")
      .Returns(table.Object());
  // The path also fits the {id} pattern above with "active" as the id, and GET, PUT and DELETE
  // exist in both forms. Which handler gets the request is up to the router's matching.
  table.Add(HttpMethod::kGet, "/arx-chat/v1/conversations/active", &Self::HandleGetActive)
      .Returns(table.Of<ActiveConversationResource>());
  table.Add(HttpMethod::kPut, "/arx-chat/v1/conversations/active", &Self::HandlePutActive)
      .Body("activeConversation")
      .Returns(table.Object());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/conversations/active", &Self::HandleDeleteActive)
      .Returns(table.Object());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/conversations/notify", &Self::HandleGetNotify)
      .Returns(table.Of<std::string>());
}

EndpointResult ConversationEndpoints::HandleGetConversations() {
  return Answer(conversations_.List(), registry_);
}

EndpointResult ConversationEndpoints::HandlePostConversation(ConversationResource conversation) {
  // The hook runs before the manager acts, so whatever it changes is in place when the
  // conversation is created. Without a hook this does nothing.
  PlayerLooks();
  return Answer(conversations_.Create(std::move(conversation)), registry_);
}

EndpointResult ConversationEndpoints::HandleGetConversation(std::string id) {
  return Answer(conversations_.Get(id), registry_);
}

EndpointResult ConversationEndpoints::HandlePutConversation(std::string id,
                                                            ConversationResource updated) {
  return Answer(conversations_.Update(id, updated), registry_);
}

EndpointResult ConversationEndpoints::HandleDeleteConversation(std::string id) {
  return Answer(conversations_.Delete(id));
}

EndpointResult ConversationEndpoints::HandleCloseConversation(std::string id) {
  return Answer(conversations_.Close(id));
}

EndpointResult ConversationEndpoints::HandleGetMessages(std::string id) {
  // WriteMessages fills the writer by reference and has returned before ListAnswer starts, so the
  // list is complete when it is finished there. On a failure ListAnswer returns the error without
  // finishing the list, and anything already written is dropped with it.
  Conversations::MessageListWriter list(&registry_);
  return ListAnswer(conversations_.WriteMessages(id, list), list);
}

EndpointResult ConversationEndpoints::HandlePostMessage(std::string id, MessageResource body) {
  PlayerLooks();
  return Answer(conversations_.Send(id, std::move(body)), registry_);
}

EndpointResult ConversationEndpoints::HandleDeleteMessages(std::string id) {
  return Answer(conversations_.ClearMessages(id));
}

EndpointResult ConversationEndpoints::HandleGetParticipants(std::string id) {
  // Reading the participants counts as looking at chat, while reading the messages or the
  // conversation list does not run the hook.
  PlayerLooks();
  return Answer(conversations_.Participants(id), registry_);
}

EndpointResult ConversationEndpoints::HandlePostParticipant(std::string id, UserResource invitee) {
  return Answer(conversations_.Invite(id, invitee));
}

EndpointResult ConversationEndpoints::HandleGetActive() {
  return Answer(conversations_.Active(), registry_);
}

EndpointResult ConversationEndpoints::HandlePutActive(ActiveConversationResource active) {
  PlayerLooks();
  return Answer(conversations_.Activate(active));
}

EndpointResult ConversationEndpoints::HandleDeleteActive() {
  return Answer(conversations_.Deactivate());
}

EndpointResult ConversationEndpoints::HandleGetNotify() {
  // The timestamp comes as a plain value and not as a ChatResult, so the only error possible here
  // is a failed conversion, answered as an internal error.
  return ValueAnswer(conversations_.notify_timestamp(), registry_);
}

}  // namespace arx::chat
