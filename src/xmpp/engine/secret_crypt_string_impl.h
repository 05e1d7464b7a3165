// A password holder that keeps its bytes in storage wiped on release.
#pragma once

#include <string_view>

#include "xmpp/engine/crypt_string_impl.h"
#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

class SecretCryptStringImpl final : public CryptStringImpl {
 public:
  explicit SecretCryptStringImpl(std::string_view password);
  ~SecretCryptStringImpl() override;

  SecretCryptStringImpl(const SecretCryptStringImpl&) = delete;
  SecretCryptStringImpl& operator=(const SecretCryptStringImpl&) = delete;

  size_t Length() const override { return password_.size(); }
  void CopyTo(char* destination, bool terminate) const override;
  // The holder never shows its content; the text is as long as the password.
  std::string EscapedText() const override;
  std::unique_ptr<CryptStringImpl> Clone() const override;
  void CopyToBytes(std::vector<uint8_t>* bytes) const override;

 private:
  SecureString password_;
};

}  // namespace arx::xmpp
