/*
 * Gives the login settings value semantics although the password sits behind a unique_ptr: copying
 * clones the holder, so each object owns its own. The token is wiped before it is overwritten or
 * destroyed.
 */
#include "xmpp/client/connection_settings.h"

#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

// Starting with an empty holder lets the copy operations and XmppClient::Connect call Clone
// without a null check.
ConnectionSettings::ConnectionSettings() : password(std::make_unique<EmptyCryptStringImpl>()) {}

ConnectionSettings::ConnectionSettings(const ConnectionSettings& other)
    : user(other.user),
      domain(other.domain),
      password(other.password->Clone()),
      mechanism(other.mechanism),
      token(other.token),
      resource(other.resource),
      tlsMode(other.tlsMode),
      allowPlain(other.allowPlain),
      allowSelfSigned(other.allowSelfSigned),
      maxStanzaSize(other.maxStanzaSize),
      allowUnencryptedAuth(other.allowUnencryptedAuth),
      serverAddress(other.serverAddress),
      streamManagement(other.streamManagement),
      resumption(other.resumption),
      discoverServer(other.discoverServer),
      tcpLiveness(other.tcpLiveness) {}

ConnectionSettings& ConnectionSettings::operator=(const ConnectionSettings& other) {
  // Without this check, self-assignment would wipe the token and then copy the wiped value back.
  if (this == &other) return *this;
  user = other.user;
  domain = other.domain;
  password = other.password->Clone();
  mechanism = other.mechanism;
  // The wipe comes before the assignment, which may release the old buffer or overwrite only part
  // of it.
  SecureWipe(token);
  token = other.token;
  resource = other.resource;
  tlsMode = other.tlsMode;
  allowPlain = other.allowPlain;
  allowSelfSigned = other.allowSelfSigned;
  maxStanzaSize = other.maxStanzaSize;
  allowUnencryptedAuth = other.allowUnencryptedAuth;
  serverAddress = other.serverAddress;
  streamManagement = other.streamManagement;
  resumption = other.resumption;
  discoverServer = other.discoverServer;
  tcpLiveness = other.tcpLiveness;
  return *this;
}

// The token is a secret too.
ConnectionSettings::~ConnectionSettings() { SecureWipe(token); }

}  // namespace arx::xmpp
