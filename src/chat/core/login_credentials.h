// What one login to the chat service presents: a user name with a password, or
// a single-sign-on token. The secrets live in storage that is wiped when freed.
#pragma once

#include <string>
#include <string_view>

#include "xmpp/engine/secure_memory.h"

namespace arx::chat {

struct LoginCredentials {
  enum class Kind { kPlain, kToken };

  static LoginCredentials Plain(std::string_view username, std::string_view password) {
    LoginCredentials credentials;
    credentials.kind = Kind::kPlain;
    credentials.username = username;
    credentials.password.assign(password.data(), password.size());
    return credentials;
  }
  static LoginCredentials Token(std::string_view token) {
    LoginCredentials credentials;
    credentials.kind = Kind::kToken;
    credentials.token.assign(token.data(), token.size());
    return credentials;
  }

  Kind kind = Kind::kPlain;
  std::string username;
  xmpp::SecureString password;
  xmpp::SecureString token;
};

}  // namespace arx::chat
