// Base64 with the standard alphabet and "=" padding, on one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

class Base64 {
 public:
  // Empty input gives empty text.
  static std::string Encode(std::string_view bytes);

  // Encodes into storage that is wiped when freed; for passwords and tokens.
  static SecureString EncodeSecret(std::string_view bytes);

  // Strict decoding: padding required, no whitespace, no bits after the last
  // full byte. Anything else gives no value.
  static std::optional<std::string> Decode(std::string_view text);

  static size_t EncodedLength(size_t byte_count) { return (byte_count + 2) / 3 * 4; }
};

}  // namespace arx::xmpp
