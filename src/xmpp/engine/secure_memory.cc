#include "xmpp/engine/secure_memory.h"

#include <openssl/crypto.h>

namespace arx::xmpp {

void SecureWipe(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

namespace {

template <typename String>
void WipeWholeString(String& text) {
  // Growing to the capacity makes every byte of the storage addressable.
  text.resize(text.capacity());
  SecureWipe(text.data(), text.size());
  text.clear();
}

}  // namespace

void SecureWipe(std::string& text) { WipeWholeString(text); }

void SecureWipe(SecureString& text) { WipeWholeString(text); }

}  // namespace arx::xmpp
