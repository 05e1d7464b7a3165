/*
 * Maps each engine error to a fixed English text. The result is a string literal, so it is never
 * null, stays valid for the whole run and must not be freed by the caller.
 */
#include "xmpp/engine/engine_error.h"

namespace arx::xmpp {

const char* EngineErrorText(EngineError error) {
  // Without a default label, compilers that check enum switches can point out an enumerator that
  // has no text.
  switch (error) {
    case EngineError::None:
      return "";
    case EngineError::XmlMalformed:
      return "Malfored XML or encoding error";
    case EngineError::StreamError:
      return "XMPP stream error";
    case EngineError::VersionMismatch:
      return "XMPP version error";
    case EngineError::NotAuthorized:
      return "User is not authorized";
    case EngineError::TlsNegotiation:
      return "TLS could not be negotiatied";
    case EngineError::AuthNegotiation:
      return "Authentication could not be negotiated";
    case EngineError::BindNegotiation:
      return "Resource or session binding could not be negotiated";
    case EngineError::ClosedByOutputHandler:
      return "Connection closed by output handler";
    case EngineError::DocumentClosed:
      return "XML stream document closed";
    case EngineError::SocketError:
      return "Socket error";
    case EngineError::NetworkTimeout:
      return "Network related timeout";
    case EngineError::LoginThrottled:
      return "Connection throttled by a login rate limiter";
    case EngineError::SslFailure:
      return "Problems with establishing SSL connection";
  }
  // An enum class can hold any int through a cast, so a value such as 99 matches no case and ends
  // here.
  return "";
}

}  // namespace arx::xmpp
