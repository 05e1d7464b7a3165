// Base64 with the standard alphabet and "=" padding, on one line. The one codec of the
// tree: the value layer and the XMPP layers (credentials) both use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arx::binding {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline size_t Base64Length(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Appends the encoding of `bytes` to `out`, which may be a string with an allocator of its
// own. The exact size is reserved up front, so the storage is never reallocated and no
// partial copy of a secret is left behind.
template <typename String>
void AppendBase64(std::string_view bytes, String& out) {
  out.reserve(out.size() + Base64Length(bytes.size()));
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kBase64Alphabet[n >> 18]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t n = uint32_t{in[i]} << 16;
    if (rest == 2) n |= uint32_t{in[i + 1]} << 8;
    out.push_back(kBase64Alphabet[n >> 18]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

std::string EncodeBase64(std::span<const uint8_t> bytes);

// True when every character is a letter, a digit, "+", "/" or "=".
bool IsBase64Text(std::string_view text);

// Decodes up to the first "=" or the first character outside the alphabet.
std::vector<uint8_t> DecodeBase64(std::string_view text);

// Strict decoding for what a peer sends: padding required, no whitespace, no bits after the
// last full byte. Anything else gives no value.
std::optional<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace arx::binding
