// Collects what the plugin needs to log in to the chat service from other
// client components: the platform login session, plain platform credentials
// and the single-sign-on access token. This build keeps what arrives; deciding
// when credentials are ready and telling the connector come with the connector.
#pragma once

#include "chat/core/chat_api_types.h"
#include "runtime/app_module.h"

namespace arx::chat {

class AuthCredentials {
 public:
  // Subscribes to the four credential resources (only the first is read at once).
  explicit AuthCredentials(runtime::AppModule& app);
  AuthCredentials(const AuthCredentials&) = delete;
  AuthCredentials& operator=(const AuthCredentials&) = delete;

  // Credentials given through the plugin's own session endpoints.
  void SetPlain(const Orvo::Client::Api::AuthResourcePlain& plain) { plain_ = plain; }
  void SetOsa(const Orvo::Client::Api::AuthResourceOsaAccessToken& osa) { osa_ = osa; }

  const Orvo::Client::Api::ChatPlatformLoginSession& login_session() const {
    return login_session_;
  }
  const Orvo::Client::Api::AuthResourcePlain& plain() const { return plain_; }
  const Orvo::Client::Api::AuthResourceOsaAccessToken& osa() const { return osa_; }
  bool gas_token_chat_enabled() const { return gas_token_chat_enabled_; }
  bool osa_mode() const { return osa_mode_; }

 private:
  Orvo::Client::Api::ChatPlatformLoginSession login_session_;
  Orvo::Client::Api::AuthResourcePlain plain_;
  Orvo::Client::Api::AuthResourceOsaAccessToken osa_;
  bool gas_token_chat_enabled_ = false;
  bool osa_mode_ = false;
};

}  // namespace arx::chat
