#include "chat/core/auth_credentials.h"

#include <algorithm>

#include "binding/json_writer.h"
#include "runtime/log.h"
#include "runtime/remoting_client.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::PluginResourceEventType;
using runtime::ResourceChange;

namespace {

constexpr char kAccessTokenPath[] = "/osa-auth/v1/authorization/access-token";

bool HasGasToken(const AuthResourcePlain& plain) { return !plain.gasToken.IsEmpty(); }

}  // namespace

AuthCredentials::AuthCredentials(runtime::AppModule& app) : app_(app) {
  app.Observe<bool>(
      "/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled",
      [this](const ResourceChange<bool>& change) {
        OnGasTokenChatEnabled(change.type, change.data);
      },
      true);
  app.Observe<AuthResourceOsaAccessToken>(
      kAccessTokenPath,
      [this](const ResourceChange<AuthResourceOsaAccessToken>& change) {
        OnAccessToken(change.type, change.data);
      },
      false);
  app.Observe<AuthResourcePlain>(
      "/arx-login/v1/login-platform-credentials",
      [this](const ResourceChange<AuthResourcePlain>& change) {
        OnPlatformCredentials(change.type, change.data);
      },
      false);
  app.Observe<ChatPlatformLoginSession>(
      "/arx-login/v1/session",
      [this](const ResourceChange<ChatPlatformLoginSession>& change) {
        OnLoginSession(change.type, change.data);
      },
      false);
}

void AuthCredentials::AddObserver(CredentialsObserver* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void AuthCredentials::RemoveObserver(CredentialsObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

runtime::Outcome<LoginCredentials> AuthCredentials::GetCredentials() {
  using Result = runtime::Outcome<LoginCredentials>;
  if (osa_mode_) {
    auto token = app_.remoting()->Get<AuthResourceOsaAccessToken>(kAccessTokenPath);
    if (!token.ok) return Result::Failure(0, "OSA token is not available, possibly revoked.");
    osa_ = std::move(token.value);
    return Result::Success(LoginCredentials::Token(osa_.token));
  }
  if (!HasGasToken(plain_) && (plain_.username.empty() || plain_.password.empty())) {
    return Result::Failure(0, "No valid authentication credentials present.");
  }
  if (gas_token_chat_enabled_) {
    if (!HasGasToken(plain_)) {
      return Result::Failure(0, "Gas Token as Chat Password is enabled, but gas token is blank.");
    }
    return Result::Success(
        LoginCredentials::Plain(plain_.username, binding::WriteJson(plain_.gasToken, "\r\n")));
  }
  return Result::Success(LoginCredentials::Plain(plain_.username, "AIR_" + plain_.password));
}

void AuthCredentials::NotifyIfReady() {
  if (login_session_.isNewPlayer || login_session_.accountId == 0) return;
  if (osa_mode_) {
    if (osa_.token.empty()) return;
  } else if (!HasGasToken(plain_) && (plain_.username.empty() || plain_.password.empty())) {
    return;
  }
  // An observer may remove itself (or others) while it is told.
  std::vector<CredentialsObserver*> observers = observers_;
  for (CredentialsObserver* observer : observers) {
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
      observer->OnCredentialsReceived();
    }
  }
}

void AuthCredentials::OnGasTokenChatEnabled(PluginResourceEventType type, bool enabled) {
  gas_token_chat_enabled_ = enabled;
  if (type != PluginResourceEventType::Delete && osa_.token.empty()) NotifyIfReady();
}

void AuthCredentials::OnAccessToken(PluginResourceEventType type,
                                    const AuthResourceOsaAccessToken& osa) {
  osa_mode_ = true;
  if (type == PluginResourceEventType::Delete) {
    runtime::Log(kLogAlways, kLogDbg, "OSA access token has been revoked");
    osa_ = AuthResourceOsaAccessToken{};
    return;
  }
  osa_ = osa;
  NotifyIfReady();
}

void AuthCredentials::OnPlatformCredentials(PluginResourceEventType type,
                                            const AuthResourcePlain& plain) {
  if (type == PluginResourceEventType::Delete) {
    runtime::Log(kLogAlways, kLogDbg, "plain auth creds have been revoked");
    plain_ = AuthResourcePlain{};
    return;
  }
  plain_ = plain;
  NotifyIfReady();
}

void AuthCredentials::OnLoginSession(PluginResourceEventType type,
                                     const ChatPlatformLoginSession& session) {
  login_session_ = session;
  if (type == PluginResourceEventType::Delete) {
    if (!announced_) return;
    bool shutdown = login_session_.state == ChatPlatformLoginSessionState::ERROR;
    runtime::Log(kLogAlways, kLogDbg, "login session deleted, %s trigger shutdown",
                 shutdown ? "will" : "will not");
    std::vector<CredentialsObserver*> observers = observers_;
    for (CredentialsObserver* observer : observers) {
      if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
        observer->OnCredentialsRevoked(shutdown);
      }
    }
    return;
  }
  if (login_session_.state == ChatPlatformLoginSessionState::SUCCEEDED) {
    runtime::Log(kLogAlways, kLogDbg, "authentication credentials have been updated");
    announced_ = true;
    NotifyIfReady();
  }
}

}  // namespace arx::chat
