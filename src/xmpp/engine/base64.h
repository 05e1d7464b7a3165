// Base64 for the login's secrets and tests of them: the tree's one codec (binding/base64.h),
// with an encoding into storage that is wiped when freed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/base64.h"
#include "xmpp/engine/secure_memory.h"

namespace arx::xmpp {

class Base64 {
 public:
  // Empty input gives empty text.
  static std::string Encode(std::string_view bytes) {
    std::string out;
    binding::AppendBase64(bytes, out);
    return out;
  }

  // Encodes into storage that is wiped when freed; for passwords and tokens.
  static SecureString EncodeSecret(std::string_view bytes) {
    SecureString out;
    binding::AppendBase64(bytes, out);
    return out;
  }

  // Strict decoding: padding required, no whitespace, no bits after the last
  // full byte. Anything else gives no value.
  static std::optional<std::string> Decode(std::string_view text) {
    return binding::DecodeBase64Strict(text);
  }

  static size_t EncodedLength(size_t byte_count) { return binding::Base64Length(byte_count); }
};

}  // namespace arx::xmpp
