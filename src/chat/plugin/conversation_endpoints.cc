#include "chat/plugin/conversation_endpoints.h"

#include <utility>
#include <vector>

#include "chat/domain/conversations.h"
#include "chat/plugin/endpoint_answer.h"
#include "runtime/app_module.h"
#include "runtime/router.h"

namespace arx::chat {

using runtime::EndpointResult;
using runtime::HttpMethod;
using runtime::Router;

void ConversationEndpoints::Register(runtime::AppModule& module) {
  const binding::BindingRegistry* types = &registry_;
  auto object = binding::DescribeNative<binding::BindingProperty>(types);
  auto returns = [types](auto* native) {
    return binding::DescribeNative<std::remove_pointer_t<decltype(native)>>(types);
  };
  auto add = [&](HttpMethod method, std::string_view path, auto member) {
    return Router::Register(module, method, path, this, member);
  };
  using Self = ConversationEndpoints;
  constexpr auto kGet = HttpMethod::kGet;
  constexpr auto kPost = HttpMethod::kPost;
  constexpr auto kPut = HttpMethod::kPut;
  constexpr auto kDelete = HttpMethod::kDelete;
  add(kGet, "/arx-chat/v1/conversations", &Self::HandleGetConversations)
      .Returns(returns(static_cast<std::vector<ConversationResource>*>(nullptr)));
  add(kPost, "/arx-chat/v1/conversations", &Self::HandlePostConversation)
      .Body("conversation")
      .Returns(returns(static_cast<ConversationResource*>(nullptr)));
  add(kGet, "/arx-chat/v1/conversations/{id}", &Self::HandleGetConversation)
      .Path("id")
      .Returns(returns(static_cast<ConversationResource*>(nullptr)));
  add(kPut, "/arx-chat/v1/conversations/{id}", &Self::HandlePutConversation)
      .Path("id")
      .Body("updatedConversation")
      .Returns(returns(static_cast<ConversationResource*>(nullptr)));
  add(kDelete, "/arx-chat/v1/conversations/{id}", &Self::HandleDeleteConversation)
      .Path("id")
      .Returns(object);
  // POST and PUT of "closed" are one operation.
  for (HttpMethod method : {kPost, kPut}) {
    add(method, "/arx-chat/v1/conversations/{id}/closed", &Self::HandleCloseConversation)
        .Path("id")
        .Returns(object);
  }
  add(kGet, "/arx-chat/v1/conversations/{id}/messages", &Self::HandleGetMessages)
      .Path("id")
      .Returns(returns(static_cast<std::vector<MessageResource>*>(nullptr)));
  add(kPost, "/arx-chat/v1/conversations/{id}/messages", &Self::HandlePostMessage)
      .Path("id")
      .Body("body")
      .Returns(returns(static_cast<MessageResource*>(nullptr)));
  add(kDelete, "/arx-chat/v1/conversations/{id}/messages", &Self::HandleDeleteMessages)
      .Path("id")
      .Returns(object);
  add(kGet, "/arx-chat/v1/conversations/{id}/participants", &Self::HandleGetParticipants)
      .Path("id")
      .Returns(returns(static_cast<std::vector<UserResource>*>(nullptr)));
  add(kPost, "/arx-chat/v1/conversations/{id}/participants", &Self::HandlePostParticipant)
      .Path("id")
      .Body("invitee")
      .Returns(object);
  add(kGet, "/arx-chat/v1/conversations/active", &Self::HandleGetActive)
      .Returns(returns(static_cast<ActiveConversationResource*>(nullptr)));
  add(kPut, "/arx-chat/v1/conversations/active", &Self::HandlePutActive)
      .Body("activeConversation")
      .Returns(object);
  add(kDelete, "/arx-chat/v1/conversations/active", &Self::HandleDeleteActive).Returns(object);
  add(kGet, "/arx-chat/v1/conversations/notify", &Self::HandleGetNotify)
      .Returns(returns(static_cast<std::string*>(nullptr)));
}

EndpointResult ConversationEndpoints::HandleGetConversations() {
  return Answer(conversations_.List(), registry_);
}

EndpointResult ConversationEndpoints::HandlePostConversation(ConversationResource conversation) {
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
  return Answer(conversations_.Messages(id), registry_);
}

EndpointResult ConversationEndpoints::HandlePostMessage(std::string id, MessageResource body) {
  return Answer(conversations_.Send(id, std::move(body)), registry_);
}

EndpointResult ConversationEndpoints::HandleDeleteMessages(std::string id) {
  return Answer(conversations_.ClearMessages(id));
}

EndpointResult ConversationEndpoints::HandleGetParticipants(std::string id) {
  return Answer(conversations_.Participants(id), registry_);
}

EndpointResult ConversationEndpoints::HandlePostParticipant(std::string id, UserResource invitee) {
  return Answer(conversations_.Invite(id, invitee));
}

EndpointResult ConversationEndpoints::HandleGetActive() {
  return Answer(conversations_.Active(), registry_);
}

EndpointResult ConversationEndpoints::HandlePutActive(ActiveConversationResource active) {
  return Answer(conversations_.Activate(active));
}

EndpointResult ConversationEndpoints::HandleDeleteActive() {
  return Answer(conversations_.Deactivate());
}

EndpointResult ConversationEndpoints::HandleGetNotify() {
  return ValueAnswer(conversations_.notify_timestamp(), registry_);
}

}  // namespace arx::chat
