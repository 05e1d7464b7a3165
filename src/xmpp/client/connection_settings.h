// What one login needs to know, filled by the chat back end and copied by the client.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/socket_address.h"
#include "xmpp/client/tcp_liveness.h"
#include "xmpp/engine/crypt_string_impl.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/tls_mode.h"
#include "xmpp/engine/xmpp_engine.h"

namespace arx::xmpp {

struct ConnectionSettings {
  ConnectionSettings();
  // Copies clone the password holder.
  ConnectionSettings(const ConnectionSettings& other);
  ConnectionSettings& operator=(const ConnectionSettings& other);
  ~ConnectionSettings();

  std::string user;                           // node of the account address
  std::string domain;                         // domain of the account address and the stream's "to"
  std::unique_ptr<CryptStringImpl> password;  // never null
  std::string mechanism;  // SASL mechanism of token logins; empty for password logins
  std::string token;
  std::string resource;  // requested resource; empty for none
  TlsMode tlsMode = TlsMode::Off;
  bool allowPlain = false;
  bool allowSelfSigned = false;  // accept any server certificate
  // Bytes of input one stanza may take, and one that answers a request of ours; bytes a
  // stanza of ours may take as printed (see xmpp_engine.h).
  size_t maxStanzaSize = kMaxInboundStanza;
  size_t maxAnswerSize = kMaxInboundAnswer;
  size_t maxOutboundStanzaSize = kMaxOutboundStanza;
  bool allowUnencryptedAuth = false;  // secrets over a stream without TLS: loopback tests only
  net::SocketAddress serverAddress;   // chat server host name and port, unresolved
  // Stream management when the server offers it (see xmpp_engine.h).
  StreamManagementSettings streamManagement;
  // The session of a closed connection to resume instead of binding (XmppClient::Resumption);
  // null for a fresh session.
  std::shared_ptr<const StreamResumption> resumption;
  // Ask the server for its service discovery features once the session is open
  // (XmppClient::ServerFeatures); the liveness probe pings only a server that lists
  // "urn:xmpp:ping".
  bool discoverServer = true;
  // Ask for message carbons (XEP-0280) once discovery shows the server offers them, so the
  // other sessions' messages of the account are copied here (XmppClient::Carbons).
  bool enableCarbons = true;
  TcpLiveness tcpLiveness;
};

}  // namespace arx::xmpp
