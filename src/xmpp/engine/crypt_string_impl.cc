/*
 * Implements the holder of a password without characters, whose copies come out empty.
 */
#include "xmpp/engine/crypt_string_impl.h"

#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

void EmptyCryptStringImpl::CopyTo(char* destination, bool terminate) const {
  if (terminate && destination != nullptr) destination[0] = '\0';
}

std::unique_ptr<CryptStringImpl> EmptyCryptStringImpl::Clone() const {
  return std::make_unique<EmptyCryptStringImpl>();
}

void EmptyCryptStringImpl::CopyToBytes(std::vector<uint8_t>* bytes) const {
  if (bytes == nullptr) return;
  // clear() only resets the size, so the old bytes are wiped while they still count as content.
  SecureWipe(bytes->data(), bytes->size());
  bytes->clear();
}

}  // namespace arx::xmpp
