// The chat API's endpoints, registered in the order of the API table, and the
// handlers the plugin serves itself.
#include "binding/native_conversion.h"
#include "chat/core/auth_credentials.h"
#include "chat/core/connector.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/own_presence.h"
#include "chat/domain/privacy.h"
#include "chat/domain/roster.h"
#include "chat/domain/settings.h"
#include "chat/plugin/chat_plugin.h"
#include "chat/plugin/conversation_endpoints.h"
#include "runtime/log.h"
#include "runtime/router.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using binding::BindingProperty;
using runtime::EndpointResult;
using runtime::HttpMethod;
using runtime::Router;

namespace {

constexpr char kNotConnected[] = "Player not connected";
constexpr char kAlreadyConnected[] = "Player already connected";

template <class T>
EndpointResult ValueOf(const T& native, const binding::BindingRegistry& registry) {
  binding::BindingResult value = binding::ToBindingProperty(native, &registry);
  if (!value.ok()) return EndpointResult::InternalError(value.error());
  return EndpointResult::Value(value.TakeValue());
}

}  // namespace

template <class... Args>
EndpointResult ChatPlugin::HandleWithoutSession(Args...) {
  return EndpointResult::Error(409, kNotConnected);
}

void ChatPlugin::RegisterEndpoints() {
  const binding::BindingRegistry* types = &registry();
  auto object = binding::DescribeNative<BindingProperty>(types);
  auto returns = [types](auto* native) {
    return binding::DescribeNative<std::remove_pointer_t<decltype(native)>>(types);
  };
  roster_->set_registry(types);
  privacy_->set_registry(types);
  auto roster = [this](HttpMethod method, std::string_view path, auto member) {
    return Router::Register(*this, method, path, roster_.get(), member);
  };
  auto privacy = [this](HttpMethod method, std::string_view path, auto member) {
    return Router::Register(*this, method, path, privacy_.get(), member);
  };
  using Friends = std::vector<FriendResource>;
  constexpr auto kGet = HttpMethod::kGet;
  constexpr auto kPost = HttpMethod::kPost;
  constexpr auto kPut = HttpMethod::kPut;
  constexpr auto kDelete = HttpMethod::kDelete;

  // Friend requests, friends and friend groups.
  roster(kGet, "/arx-chat/v1/friend-requests", &Roster::HandleGetFriendRequests)
      .Returns(returns(static_cast<std::vector<FriendRequestResource>*>(nullptr)));
  roster(kPost, "/arx-chat/v1/friend-requests", &Roster::HandlePostFriendRequest)
      .Body("request")
      .Returns(object);
  roster(kPut, "/arx-chat/v1/friend-requests/{id}", &Roster::HandlePutFriendRequest)
      .Path("id")
      .Body("request")
      .Returns(object);
  roster(kDelete, "/arx-chat/v1/friend-requests/{id}", &Roster::HandleDeleteFriendRequest)
      .Path("id")
      .Returns(object);
  roster(kGet, "/arx-chat/v1/friends", &Roster::HandleGetFriends)
      .Returns(returns(static_cast<Friends*>(nullptr)));
  roster(kGet, "/arx-chat/v1/friends/{id}", &Roster::HandleGetFriend)
      .Path("id")
      .Returns(returns(static_cast<FriendResource*>(nullptr)));
  roster(kPut, "/arx-chat/v1/friends/{id}", &Roster::HandlePutFriend)
      .Path("id")
      .Body("contact")
      .Returns(object);
  roster(kDelete, "/arx-chat/v1/friends/{id}", &Roster::HandleDeleteFriend)
      .Path("id")
      .Returns(object);
  roster(kGet, "/arx-chat/v1/friend-groups", &Roster::HandleGetGroups)
      .Returns(returns(static_cast<std::vector<GroupResource>*>(nullptr)));
  roster(kGet, "/arx-chat/v1/friend-groups/{id}", &Roster::HandleGetGroup)
      .Path("id")
      .Returns(returns(static_cast<GroupResource*>(nullptr)));
  roster(kGet, "/arx-chat/v1/friend-groups/{id}/friends", &Roster::HandleGetGroupFriends)
      .Path("id")
      .Returns(returns(static_cast<Friends*>(nullptr)));
  roster(kPost, "/arx-chat/v1/friend-groups", &Roster::HandlePostGroup)
      .Body("group")
      .Returns(object);
  roster(kPut, "/arx-chat/v1/friend-groups/{id}", &Roster::HandlePutGroup)
      .Path("id")
      .Body("group")
      .Returns(object);
  roster(kDelete, "/arx-chat/v1/friend-groups/{id}", &Roster::HandleDeleteGroup)
      .Path("id")
      .Returns(object);

  conversation_endpoints_->Register(*this);

  // Blocked players.
  privacy(kGet, "/arx-chat/v1/blocked-players", &Privacy::HandleGetBlockedPlayers)
      .Returns(returns(static_cast<std::vector<BlockedPlayerResource>*>(nullptr)));
  privacy(kGet, "/arx-chat/v1/blocked-players/{id}", &Privacy::HandleGetBlockedPlayer)
      .Path("id")
      .Returns(returns(static_cast<BlockedPlayerResource*>(nullptr)));
  privacy(kPost, "/arx-chat/v1/blocked-players", &Privacy::HandlePostBlockedPlayer)
      .Body("blocked")
      .Returns(object);
  privacy(kDelete, "/arx-chat/v1/blocked-players/{id}", &Privacy::HandleDeleteBlockedPlayer)
      .Path("id")
      .Returns(object);

  // The chat session and the player's own presence.
  auto session = returns(static_cast<SessionResource*>(nullptr));
  Router::Register(*this, kPost, "/arx-chat/v1/session/plain", this,
                   &ChatPlugin::HandlePostSessionPlain)
      .Body("auth")
      .Returns(session);
  Router::Register(*this, kPost, "/arx-chat/v1/session/osa", this,
                   &ChatPlugin::HandlePostSessionOsa)
      .Body("auth")
      .Returns(session);
  Router::Register(*this, kGet, "/arx-chat/v1/session", this, &ChatPlugin::HandleGetSession)
      .Returns(session);
  Router::Register(*this, kDelete, "/arx-chat/v1/session", this, &ChatPlugin::HandleDeleteSession)
      .Returns(object);
  Router::Register(*this, kGet, "/arx-chat/v1/me", this, &ChatPlugin::HandleGetMe)
      .Returns(returns(static_cast<UserResource*>(nullptr)));
  Router::Register(*this, kPut, "/arx-chat/v1/me", this, &ChatPlugin::HandlePutMe)
      .Body("me")
      .Returns(returns(static_cast<UserResource*>(nullptr)));

  // Settings, served with or without a chat session.
  Router::Register(*this, kGet, "/arx-chat/v1/settings", this, &ChatPlugin::HandleGetSettings)
      .Returns(object);
  Router::Register(*this, kPut, "/arx-chat/v1/settings", this, &ChatPlugin::HandlePutSettings)
      .Body("data")
      .Query("doAsync")
      .Optional()
      .Returns(object);
  Router::Register(*this, kGet, "/arx-chat/v1/settings/{key}", this, &ChatPlugin::HandleGetSetting)
      .Path("key")
      .Returns(object);
  Router::Register(*this, kPut, "/arx-chat/v1/settings/{key}", this, &ChatPlugin::HandlePutSetting)
      .Path("key")
      .Body("value")
      .Query("doAsync")
      .Optional()
      .Returns(object);
  Router::Register(*this, kDelete, "/arx-chat/v1/settings/{key}", this,
                   &ChatPlugin::HandleDeleteSetting)
      .Path("key")
      .Query("doAsync")
      .Optional()
      .Returns(object);

  // Configuration and errors.
  Router::Register(*this, kGet, "/arx-chat/v1/config", this, &ChatPlugin::HandleGetConfig)
      .Returns(returns(static_cast<ChatServiceDynamicClientConfig*>(nullptr)));
  Router::Register(*this, kGet, "/arx-chat/v1/errors", this, &ChatPlugin::HandleGetErrors)
      .Returns(returns(static_cast<std::vector<ErrorResource>*>(nullptr)));
  Router::Register(*this, kDelete, "/arx-chat/v1/errors/{id}", this, &ChatPlugin::HandleDeleteError)
      .Path("id")
      .Returns(object);
}

EndpointResult ChatPlugin::HandlePostSessionPlain(AuthResourcePlain auth) {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "DEPRECATED! plain session created - was intended for early testing only and will "
               "be removed in a future plugin version");
  if (IsConnected()) return EndpointResult::Error(409, kAlreadyConnected);
  if (credentials_) credentials_->SetPlain(auth);
  return HandleGetSession();
}

EndpointResult ChatPlugin::HandlePostSessionOsa(AuthResourceOsaAccessToken auth) {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "DEPRECATED! osa session created was intended for early testing only and will be "
               "removed in a future plugin version");
  if (IsConnected()) return EndpointResult::Error(409, kAlreadyConnected);
  if (credentials_) credentials_->SetOsa(auth);
  return HandleGetSession();
}

EndpointResult ChatPlugin::HandleGetSession() {
  SessionResource answer = session_;
  // A kicked player's session is over for good; the API has no name for
  // kicked, so it reads as shutting down.
  if (answer.sessionState == SessionState::kicked) answer.sessionState = SessionState::shuttingdown;
  return ValueOf(answer, registry());
}

EndpointResult ChatPlugin::HandleDeleteSession() {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "DEPRECATED! session deleted - was intended for early testing only and will be "
               "removed in a future plugin version");
  if (!IsConnected()) return EndpointResult::Error(409, kNotConnected);
  connector_->ProcessEvent(Connector::kTriggerReset);
  return EndpointResult::Value({});
}

EndpointResult ChatPlugin::HandleGetConfig() {
  return ValueOf(dynamic_config_.ToResource(), registry());
}

namespace {

EndpointResult SaveFailed(const runtime::Outcome<>& saved) {
  return EndpointResult::Error(500, "failed to save prefs: '" + saved.error + "'");
}

}  // namespace

EndpointResult ChatPlugin::HandleGetSettings() {
  return EndpointResult::Value(settings_->GetDocument());
}

EndpointResult ChatPlugin::HandlePutSettings(BindingProperty data, bool async) {
  // Every keyed operation relies on the document being an object.
  if (data.kind() != binding::PropertyKind::kStructure) {
    return EndpointResult::Error(400, "settings must be a JSON object");
  }
  runtime::Outcome<> saved = settings_->SetAll(data, async);
  if (!saved.ok) return SaveFailed(saved);
  EndpointResult answer = EndpointResult::Value(settings_->GetDocument());
  settings_->NotifyWritten();
  return answer;
}

EndpointResult ChatPlugin::HandleGetSetting(std::string key) {
  return EndpointResult::Value(settings_->GetValue(key));
}

EndpointResult ChatPlugin::HandlePutSetting(std::string key, BindingProperty value, bool async) {
  auto saved = settings_->SetValue(key, value, async);
  if (!saved.ok) return SaveFailed(runtime::Outcome<>::Failure(saved.status, saved.error));
  return EndpointResult::Value(std::move(saved.value));
}

EndpointResult ChatPlugin::HandleDeleteSetting(std::string key, bool async) {
  auto removed = settings_->Remove(key, async);
  if (!removed.ok) return SaveFailed(runtime::Outcome<>::Failure(removed.status, removed.error));
  return EndpointResult::Value(std::move(removed.value));
}

EndpointResult ChatPlugin::HandleGetMe() {
  if (!IsConnected()) return EndpointResult::Error(409, kNotConnected);
  return ValueOf(static_cast<const UserResource&>(storage_->GetMe()), registry());
}

EndpointResult ChatPlugin::HandlePutMe(UserResource me) {
  runtime::Outcome<OwnRecord> answer = presence_->PutMe(me);
  if (!answer.ok) return EndpointResult::Error(answer.status, answer.error);
  return ValueOf(static_cast<const UserResource&>(answer.value), registry());
}

EndpointResult ChatPlugin::HandleGetErrors() { return ValueOf(storage_->Errors(), registry()); }

EndpointResult ChatPlugin::HandleDeleteError(uint64_t id) {
  if (!storage_->RemoveError(id)) return EndpointResult::Error(404, "Error not found");
  return EndpointResult::Value({});
}

}  // namespace arx::chat
