/*
 * Keeps login secrets from observed resources in wiped storage and turns them into the credentials
 * for one login. A callback that brings new data stores its part and calls NotifyIfReady, so the
 * parts may arrive in any order; observers are told once a login session with an account and a
 * usable secret are both present. GetCredentials then chooses between token and plain credentials
 * by osa_mode_. Of the deletions, only that of the login session reaches observers as a
 * revocation.
 */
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

// Copies a record's secret into wiped storage and wipes the record's copy.
void TakeSecret(std::string& from, xmpp::SecureString& to) {
  // The old secret is wiped first because assigning a shorter one would overwrite only its leading
  // bytes.
  xmpp::SecureWipe(to);
  to.assign(from.data(), from.size());
  xmpp::SecureWipe(from);
}

}  // namespace

AuthCredentials::AuthCredentials(runtime::AppModule& app) : app_(app) {
  // If this callback runs during construction, NotifyIfReady stops at accountId 0, since no login
  // session has arrived yet.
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

AuthCredentials::~AuthCredentials() { ClearSecrets(); }

void AuthCredentials::ClearSecrets() {
  username_.clear();
  xmpp::SecureWipe(password_);
  xmpp::SecureWipe(gas_token_);
  xmpp::SecureWipe(token_);
}

// The gas token is turned into JSON text here because it later serves as a password; TakeSecret
// wipes the local JSON string as well. An older gas token is wiped even when the new record has
// none, so it cannot be paired with the new username.
void AuthCredentials::StorePlain(AuthResourcePlain& plain) {
  username_ = plain.username;
  TakeSecret(plain.password, password_);
  xmpp::SecureWipe(gas_token_);
  if (!plain.gasToken.IsEmpty()) {
    std::string json = binding::WriteJson(plain.gasToken, "\r\n");
    TakeSecret(json, gas_token_);
  }
  plain.gasToken = binding::BindingProperty();
}

void AuthCredentials::StoreToken(AuthResourceOsaAccessToken& osa) { TakeSecret(osa.token, token_); }

// A gas token is enough without a username, while a password counts only together with one. The
// tests rely on a wiped string being empty.
bool AuthCredentials::HasPlain() const {
  return !gas_token_.empty() || (!username_.empty() && !password_.empty());
}

void AuthCredentials::AddObserver(CredentialsObserver* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void AuthCredentials::RemoveObserver(CredentialsObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// In single-sign-on mode the token is fetched anew for each call, so a revoked one is noticed here
// even if token_ still holds a value. Plain credentials come from what is stored.
ChatResult<LoginCredentials> AuthCredentials::GetCredentials() {
  auto missing = [](const char* text) { return ChatFailure{ChatError::kNotFound, text}; };
  if (osa_mode_) {
    auto token = app_.remoting()->Get<AuthResourceOsaAccessToken>(kAccessTokenPath);
    if (!token.ok) return missing("OSA token is not available, possibly revoked.");
    StoreToken(token.value);
    return LoginCredentials::Token(token_);
  }
  if (!HasPlain()) return missing("No valid authentication credentials present.");
  if (gas_token_chat_enabled_) {
    // HasPlain may have passed on username and password alone, so the gas token needs its own
    // test; there is no fallback to the password.
    if (gas_token_.empty()) {
      return missing("Gas Token as Chat Password is enabled, but gas token is blank.");
    }
    return LoginCredentials::Plain(username_, gas_token_);
  }
  // A stored password "abc" is handed out as "AIR_abc". Appending inside the credentials avoids a
  // separate temporary string for the joined text.
  LoginCredentials credentials = LoginCredentials::Plain(username_, "AIR_");
  credentials.password.append(password_);
  return credentials;
}

void AuthCredentials::NotifyIfReady() {
  // Account 0 is the default record's value, so secrets that arrive before the login session wait
  // here until OnLoginSession calls again.
  if (login_session_.isNewPlayer || login_session_.accountId == 0) return;
  if (osa_mode_) {
    if (token_.empty()) return;
  } else if (!HasPlain()) {
    return;
  }
  // An observer may remove itself (or others) while it is told.
  std::vector<CredentialsObserver*> observers = observers_;
  for (CredentialsObserver* observer : observers) {
    // The live list is asked before each call because a pointer in the copy may belong to an
    // observer that has removed itself and is gone. Observers added meanwhile wait for the next
    // notification.
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
      observer->OnCredentialsReceived();
    }
  }
}

void AuthCredentials::OnGasTokenChatEnabled(PluginResourceEventType type, bool enabled) {
  gas_token_chat_enabled_ = enabled;
  // The flag only chooses between the plain secrets, so with a token stored there is nothing new
  // to announce.
  if (type != PluginResourceEventType::Delete && token_.empty()) NotifyIfReady();
}

void AuthCredentials::OnAccessToken(PluginResourceEventType type,
                                    const AuthResourceOsaAccessToken& osa) {
  // Set by a deletion too, and not reset: once this resource has reported, GetCredentials no
  // longer uses plain credentials.
  osa_mode_ = true;
  if (type == PluginResourceEventType::Delete) {
    runtime::Log(kLogAlways, kLogDbg, "OSA access token has been revoked");
    xmpp::SecureWipe(token_);
    return;
  }
  // StoreToken wipes its argument and the observed record is const, so a copy is used up instead.
  AuthResourceOsaAccessToken copy = osa;
  StoreToken(copy);
  NotifyIfReady();
}

void AuthCredentials::OnPlatformCredentials(PluginResourceEventType type,
                                            const AuthResourcePlain& plain) {
  if (type == PluginResourceEventType::Delete) {
    runtime::Log(kLogAlways, kLogDbg, "plain auth creds have been revoked");
    // ClearSecrets would also drop token_, which comes from another resource.
    username_.clear();
    xmpp::SecureWipe(password_);
    xmpp::SecureWipe(gas_token_);
    return;
  }
  AuthResourcePlain copy = plain;
  StorePlain(copy);
  NotifyIfReady();
}

void AuthCredentials::OnLoginSession(PluginResourceEventType type,
                                     const ChatPlatformLoginSession& session) {
  login_session_ = session;
  xmpp::SecureWipe(login_session_.userAuthToken);
  xmpp::SecureWipe(login_session_.idToken);
  login_session_.gasToken = binding::BindingProperty();
  if (type == PluginResourceEventType::Delete) {
    // Without an earlier successful session, observers have nothing to take back.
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
    // Set even if NotifyIfReady finds no usable secret yet; a secret that arrives later is
    // announced from its own callback.
    announced_ = true;
    NotifyIfReady();
  }
}

}  // namespace arx::chat
