#pragma once

#include <cstddef>
#include <string>

namespace arx::xmpp {

// Where the engine's bytes go: implemented by the transport owner.
class XmppOutputHandler {
 public:
  virtual ~XmppOutputHandler() = default;
  virtual void Write(const char* bytes, size_t length) = 0;
  // Starts TLS on the transport, checked against `domain`.
  virtual void BeginTls(const std::string& domain) = 0;
  virtual void CloseTransport() = 0;
};

}  // namespace arx::xmpp
