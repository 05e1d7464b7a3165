/*
 * Holds a password in wiped storage and hands out copies on request; each clone owns its own
 * bytes, so holders can be destroyed in any order.
 */
#include "xmpp/engine/secret_crypt_string_impl.h"

#include <cstring>

namespace arx::xmpp {

SecretCryptStringImpl::SecretCryptStringImpl(std::string_view password) {
  password_.reserve(password.size());
  password_.append(password.data(), password.size());
}

SecretCryptStringImpl::~SecretCryptStringImpl() { SecureWipe(password_); }

void SecretCryptStringImpl::CopyTo(char* destination, bool terminate) const {
  if (destination == nullptr) return;
  if (!password_.empty()) std::memcpy(destination, password_.data(), password_.size());
  // The caller must provide Length() + 1 bytes when `terminate` is set.
  if (terminate) destination[password_.size()] = '\0';
}

std::string SecretCryptStringImpl::EscapedText() const {
  return std::string(password_.size(), '*');
}

std::unique_ptr<CryptStringImpl> SecretCryptStringImpl::Clone() const {
  return std::make_unique<SecretCryptStringImpl>(std::string_view(password_));
}

void SecretCryptStringImpl::CopyToBytes(std::vector<uint8_t>* bytes) const {
  if (bytes == nullptr) return;
  // The vector's allocator does not wipe, so the old bytes are cleared before assign can free
  // their block.
  SecureWipe(bytes->data(), bytes->size());
  bytes->assign(password_.begin(), password_.end());
}

}  // namespace arx::xmpp
