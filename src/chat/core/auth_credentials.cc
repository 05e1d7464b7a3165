#include "chat/core/auth_credentials.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::ResourceChange;

AuthCredentials::AuthCredentials(runtime::AppModule& app) {
  app.Observe<bool>(
      "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled",
      [this](const ResourceChange<bool>& change) { gas_token_chat_enabled_ = change.data; }, true);
  app.Observe<AuthResourceOsaAccessToken>(
      "/osa-auth/v1/authorization/access-token",
      [this](const ResourceChange<AuthResourceOsaAccessToken>& change) {
        // A delete arrives as the empty record and clears the token.
        osa_mode_ = true;
        osa_ = change.data;
      },
      false);
  app.Observe<AuthResourcePlain>(
      "/arx-login/v1/login-platform-credentials",
      [this](const ResourceChange<AuthResourcePlain>& change) { plain_ = change.data; }, false);
  app.Observe<ChatPlatformLoginSession>(
      "/arx-login/v1/session",
      [this](const ResourceChange<ChatPlatformLoginSession>& change) {
        login_session_ = change.data;
      },
      false);
}

}  // namespace arx::chat
