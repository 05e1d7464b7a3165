#pragma once

namespace arx::xmpp {

enum class TlsMode : int {
  Off = 0,       // never negotiate TLS
  Optional = 1,  // negotiate when the server offers STARTTLS
  Required = 2,  // fail when the server does not offer it
};

}  // namespace arx::xmpp
