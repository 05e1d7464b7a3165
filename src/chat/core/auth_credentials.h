// Collects what the plugin needs to log in to the chat service from other
// client components: the platform login session, plain platform credentials
// with an optional gas token, and the single-sign-on access token. It decides
// when credentials are ready, hands them out on request and tells its
// observers when they appear or are revoked.
#pragma once

#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/chat_result.h"
#include "chat/core/credentials_observer.h"
#include "chat/core/login_credentials.h"
#include "runtime/app_module.h"
#include "runtime/outcome.h"
#include "xmpp/engine/secure_memory.h"

namespace arx::chat {

class AuthCredentials {
 public:
  // Subscribes to the four credential resources (only the first is read at once).
  explicit AuthCredentials(runtime::AppModule& app);
  ~AuthCredentials();
  AuthCredentials(const AuthCredentials&) = delete;
  AuthCredentials& operator=(const AuthCredentials&) = delete;

  // Observers are not owned; they remove themselves before they go.
  void AddObserver(CredentialsObserver* observer);
  void RemoveObserver(CredentialsObserver* observer);

  // The credentials of the next login, or the reason there are none (status 0).
  ChatResult<LoginCredentials> GetCredentials();

  // Credentials given through the plugin's own session endpoints; they serve
  // the next login attempt and notify nobody. The records' secrets are wiped.
  void SetPlain(Orvo::Client::Api::AuthResourcePlain& plain) { StorePlain(plain); }
  void SetOsa(Orvo::Client::Api::AuthResourceOsaAccessToken& osa) { StoreToken(osa); }

  bool gas_token_chat_enabled() const { return gas_token_chat_enabled_; }
  bool osa_mode() const { return osa_mode_; }

 private:
  void OnGasTokenChatEnabled(runtime::PluginResourceEventType type, bool enabled);
  void OnAccessToken(runtime::PluginResourceEventType type,
                     const Orvo::Client::Api::AuthResourceOsaAccessToken& osa);
  void OnPlatformCredentials(runtime::PluginResourceEventType type,
                             const Orvo::Client::Api::AuthResourcePlain& plain);
  void OnLoginSession(runtime::PluginResourceEventType type,
                      const Orvo::Client::Api::ChatPlatformLoginSession& session);
  void NotifyIfReady();
  bool HasPlain() const;
  // Take the secrets over into wiped storage and wipe them in the record.
  void StorePlain(Orvo::Client::Api::AuthResourcePlain& plain);
  void StoreToken(Orvo::Client::Api::AuthResourceOsaAccessToken& osa);
  void ClearSecrets();

  runtime::AppModule& app_;
  // Without its tokens: nothing here logs in with them.
  Orvo::Client::Api::ChatPlatformLoginSession login_session_;
  std::string username_;
  xmpp::SecureString password_;
  // The gas token as the JSON text that serves as password; empty when there is none.
  xmpp::SecureString gas_token_;
  xmpp::SecureString token_;
  std::vector<CredentialsObserver*> observers_;
  bool gas_token_chat_enabled_ = false;
  bool osa_mode_ = false;
  bool announced_ = false;
};

}  // namespace arx::chat
