// Holders of a password. The password never sits in a plain string field of the
// XMPP layer; it stays behind this interface and is copied out only into
// buffers that are wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace arx::xmpp {

class CryptStringImpl {
 public:
  virtual ~CryptStringImpl() = default;
  virtual size_t Length() const = 0;
  // Writes Length() bytes, followed by a zero byte when `terminate` is set.
  virtual void CopyTo(char* destination, bool terminate) const = 0;
  virtual std::string EscapedText() const = 0;
  virtual std::unique_ptr<CryptStringImpl> Clone() const = 0;
  // Replaces the content of `bytes` with the password bytes.
  virtual void CopyToBytes(std::vector<uint8_t>* bytes) const = 0;
};

// The empty password.
class EmptyCryptStringImpl final : public CryptStringImpl {
 public:
  size_t Length() const override { return 0; }
  void CopyTo(char* destination, bool terminate) const override;
  std::string EscapedText() const override { return std::string(); }
  std::unique_ptr<CryptStringImpl> Clone() const override;
  void CopyToBytes(std::vector<uint8_t>* bytes) const override;
};

}  // namespace arx::xmpp
