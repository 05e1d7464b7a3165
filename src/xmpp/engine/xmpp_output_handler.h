#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace arx::xmpp {

// Bytes [offset, offset + length) of one write that carry a credential.
struct SecretRange {
  size_t offset;
  size_t length;
};

// Where the engine's bytes go: implemented by the transport owner.
class XmppOutputHandler {
 public:
  virtual ~XmppOutputHandler() = default;
  virtual void Write(const char* bytes, size_t length) = 0;
  // A write with credentials in it: they go to the transport, but whatever else sees the
  // bytes (traces, raw-traffic listeners) must see them masked.
  virtual void WriteWithSecrets(const char* bytes, size_t length,
                                std::span<const SecretRange> secrets) {
    Write(bytes, length);
  }
  // Starts TLS on the transport, checked against `domain`.
  virtual void BeginTls(const std::string& domain) = 0;
  virtual void CloseTransport() = 0;
};

}  // namespace arx::xmpp
