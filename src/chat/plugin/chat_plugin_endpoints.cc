// The chat API's endpoints, registered in the order of the API table, and the
// handlers the plugin serves itself.
#include "chat/core/auth_credentials.h"
#include "chat/core/client_state_indication.h"
#include "chat/core/connector.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/own_presence.h"
#include "chat/domain/settings.h"
#include "chat/plugin/chat_plugin.h"
#include "chat/plugin/conversation_endpoints.h"
#include "chat/plugin/endpoint_answer.h"
#include "chat/plugin/endpoint_table.h"
#include "chat/plugin/privacy_endpoints.h"
#include "chat/plugin/roster_endpoints.h"
#include "runtime/log.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using binding::BindingProperty;
using runtime::EndpointResult;
using runtime::HttpMethod;

// Runs once the roster, conversation and privacy endpoint objects exist, since each is
// dereferenced without a check. Those groups register themselves on the plugin; the table below
// adds only what the plugin answers itself.
void ChatPlugin::RegisterEndpoints() {
  roster_endpoints_->Register(*this);
  conversation_endpoints_->Register(*this);
  // Reading presences or opening a conversation: the player looks at chat.
  roster_endpoints_->SetPlayerLooks([this] { client_state_->PlayerLooks(); });
  // client_state_ is looked up when the callback runs, not when it is set, so it has to exist by
  // the first request rather than at this point.
  conversation_endpoints_->SetPlayerLooks([this] { client_state_->PlayerLooks(); });
  privacy_endpoints_->Register(*this);

  // The chat session and the player's own presence.
  using Self = ChatPlugin;
  // Each entry ties a method and path to a member function of this object. The Path, Body and
  // Query calls of an entry stand in the order of the handler's parameters, so a change to a
  // handler's signature needs the same change here.
  EndpointTable<Self> table(*this, this, registry());
  table.Add(HttpMethod::kPost, "/arx-chat/v1/session/plain", &Self::HandlePostSessionPlain)
      .Body("auth")
      .Returns(table.Of<SessionResource>());
  table.Add(HttpMethod::kPost, "/arx-chat/v1/session/osa", &Self::HandlePostSessionOsa)
      .Body("auth")
      .Returns(table.Of<SessionResource>());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/session", &Self::HandleGetSession)
      .Returns(table.Of<SessionResource>());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/session", &Self::HandleDeleteSession)
      .Returns(table.Object());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/me", &Self::HandleGetMe)
      .Returns(table.Of<UserResource>());
  table.Add(HttpMethod::kPut, "/arx-chat/v1/me", &Self::HandlePutMe)
      .Body("me")
      .Returns(table.Of<UserResource>());

  // Settings, served with or without a chat session.
  table.Add(HttpMethod::kGet, "/arx-chat/v1/settings", &Self::HandleGetSettings)
      .Returns(table.Object());
  table.Add(HttpMethod::kPut, "/arx-chat/v1/settings", &Self::HandlePutSettings)
      .Body("data")
      .Query("doAsync")
      .Optional()
      .Returns(table.Object());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/settings/{key}", &Self::HandleGetSetting)
      .Path("key")
      .Returns(table.Object());
  // Three arguments in handler order: "key" from the path, "value" from the body, and "doAsync"
  // from the query, which arrives as the parameter `async`.
  table.Add(HttpMethod::kPut, "/arx-chat/v1/settings/{key}", &Self::HandlePutSetting)
      .Path("key")
      .Body("value")
      .Query("doAsync")
      .Optional()
      .Returns(table.Object());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/settings/{key}", &Self::HandleDeleteSetting)
      .Path("key")
      .Query("doAsync")
      .Optional()
      .Returns(table.Object());

  // Configuration and errors.
  table.Add(HttpMethod::kGet, "/arx-chat/v1/config", &Self::HandleGetConfig)
      .Returns(table.Of<ChatServiceDynamicClientConfig>());
  table.Add(HttpMethod::kGet, "/arx-chat/v1/errors", &Self::HandleGetErrors)
      .Returns(table.Of<std::vector<ErrorResource>>());
  table.Add(HttpMethod::kDelete, "/arx-chat/v1/errors/{id}", &Self::HandleDeleteError)
      .Path("id")
      .Returns(table.Object());
}

// Hands the credentials over and answers with the session as it stands right then. Nothing here
// waits for a login: the connected and loaded states are set later by OnChatSessionConnected and
// CheckLoaded.
EndpointResult ChatPlugin::HandlePostSessionPlain(AuthResourcePlain auth) {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "DEPRECATED! plain session created - was intended for early testing only and will "
               "be removed in a future plugin version");
  // Checked before the credentials are touched, so a refused request leaves those of the running
  // session in place.
  if (IsConnected()) return FailureAnswer({ChatError::kConflict, "Player already connected"});
  if (credentials_) credentials_->SetPlain(auth);
  return HandleGetSession();
}

// Same course as the plain variant, with an access token in place of the plain data.
EndpointResult ChatPlugin::HandlePostSessionOsa(AuthResourceOsaAccessToken auth) {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "DEPRECATED! osa session created was intended for early testing only and will be "
               "removed in a future plugin version");
  if (IsConnected()) return FailureAnswer({ChatError::kConflict, "Player already connected"});
  if (credentials_) credentials_->SetOsa(auth);
  return HandleGetSession();
}

// The state is rewritten in a copy. session_ itself must keep `kicked`, because
// OnChatSessionConnected and OnSessionDisconnect test for it to leave an ended session alone.
EndpointResult ChatPlugin::HandleGetSession() {
  SessionResource answer = session_;
  // A kicked player's session is over for good; the API has no name for
  // kicked, so it reads as shutting down.
  if (answer.sessionState == SessionState::kicked) answer.sessionState = SessionState::shuttingdown;
  return ValueAnswer(answer, registry());
}

EndpointResult ChatPlugin::HandleDeleteSession() {
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "DEPRECATED! session deleted - was intended for early testing only and will be "
               "removed in a future plugin version");
  if (!IsConnected()) return FailureAnswer(ChatFailure::NotConnected());
  // Only the connector is told. session_ is not changed here; its move to disconnected is made in
  // OnSessionDisconnect.
  connector_->ProcessEvent(Connector::kTriggerReset);
  return EndpointResult::Value({});
}

EndpointResult ChatPlugin::HandleGetConfig() {
  return ValueAnswer(dynamic_config_.ToResource(), registry());
}

namespace {

// A save that failed answers with the store's text.
EndpointResult SaveFailed(const ChatFailure& failure) {
  // Only the text of the failure survives; its own error kind is replaced by kFailed. A store text
  // of "disk full" reads "failed to save prefs: 'disk full'".
  return FailureAnswer({ChatError::kFailed, "failed to save prefs: '" + failure.text + "'"});
}

}  // namespace

EndpointResult ChatPlugin::HandleGetSettings() {
  // Written from the document under its lock: a copy of a large document cost as much as
  // writing it.
  EndpointResult answer;
  binding::BindingResult made = settings_->ReadDocument(
      [&](const BindingProperty& document) { return answer.SetNative(document, &registry()); });
  // A document that could not be converted drops `answer`, whatever was written into it, and
  // reports the conversion error instead.
  if (!made.ok()) return EndpointResult::InternalError(made.error());
  return answer;
}

EndpointResult ChatPlugin::HandlePutSettings(BindingProperty data, bool async) {
  // Every keyed operation relies on the document being an object.
  if (data.kind() != binding::PropertyKind::kStructure) {
    // A body such as [1, 2] or "x" ends here, before the store is touched.
    return FailureAnswer({ChatError::kInvalid, "settings must be a JSON object"});
  }
  ChatResult<> saved = settings_->SetAll(data, async);
  if (!saved.ok()) return SaveFailed(saved.failure());
  // Read back from the store, not echoed from the request, and taken before the notification, so
  // that changes made in reaction to it are not part of this answer.
  EndpointResult answer = EndpointResult::Value(settings_->GetDocument());
  // Reached only after a successful save; a failed one has returned above without notifying.
  settings_->NotifyWritten();
  return answer;
}

// Has no failure branch: for an unknown key the caller gets whatever GetValue yields, not a
// not-found error.
EndpointResult ChatPlugin::HandleGetSetting(std::string key) {
  return EndpointResult::Value(settings_->GetValue(key));
}

EndpointResult ChatPlugin::HandlePutSetting(std::string key, BindingProperty value, bool async) {
  ChatResult<BindingProperty> saved = settings_->SetValue(key, value, async);
  if (!saved.ok()) return SaveFailed(saved.failure());
  // Answers with the value the store returned, which is moved out because `saved` is not used
  // again.
  return EndpointResult::Value(std::move(saved.value()));
}

EndpointResult ChatPlugin::HandleDeleteSetting(std::string key, bool async) {
  ChatResult<BindingProperty> removed = settings_->Remove(key, async);
  if (!removed.ok()) return SaveFailed(removed.failure());
  return EndpointResult::Value(std::move(removed.value()));
}

EndpointResult ChatPlugin::HandleGetMe() {
  // Ahead of the connection check, so a request that is then refused still counts as the player
  // looking at chat.
  client_state_->PlayerLooks();
  if (!IsConnected()) return FailureAnswer(ChatFailure::NotConnected());
  // The cast picks UserResource as the type to serialize, which keeps what OwnRecord adds out of
  // the answer.
  return ValueAnswer(static_cast<const UserResource&>(storage_->GetMe()), registry());
}

// Makes no connection check of its own; PutMe decides whether the change is accepted, and its
// failure is passed on unchanged. On success the caller gets the record PutMe returned, not the
// one sent.
EndpointResult ChatPlugin::HandlePutMe(UserResource me) {
  ChatResult<OwnRecord> answer = presence_->PutMe(me);
  if (!answer.ok()) return FailureAnswer(answer.failure());
  return ValueAnswer(static_cast<const UserResource&>(answer.value()), registry());
}

EndpointResult ChatPlugin::HandleGetErrors() { return ValueAnswer(storage_->Errors(), registry()); }

EndpointResult ChatPlugin::HandleDeleteError(uint64_t id) {
  // Deleting the same id twice therefore succeeds once and then answers not found.
  if (!storage_->RemoveError(id)) return FailureAnswer({ChatError::kNotFound, "Error not found"});
  return EndpointResult::Value({});
}

}  // namespace arx::chat
