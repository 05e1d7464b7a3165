#pragma once

namespace arx::xmpp {

// The one error an engine records, together with a numeric subcode.
enum class EngineError : int {
  None = 0,
  XmlMalformed = 1,
  StreamError = 2,
  VersionMismatch = 3,
  NotAuthorized = 4,
  TlsNegotiation = 5,
  AuthNegotiation = 6,
  BindNegotiation = 7,
  ClosedByOutputHandler = 8,
  DocumentClosed = 9,
  SocketError = 10,
  NetworkTimeout = 11,
  LoginThrottled = 12,
  SslFailure = 13,
};

// The text shown for each error; "" for None and for values outside the enumeration.
const char* EngineErrorText(EngineError error);

}  // namespace arx::xmpp
