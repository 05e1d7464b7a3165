/*
 * Converts between bytes and padded Base64 text, three bytes to four symbols. Both encoders share
 * one template, so they differ only in the kind of string that receives the text.
 */
#include "xmpp/engine/base64.h"

#include <cstdint>

namespace arx::xmpp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename String>
void EncodeInto(std::string_view bytes, String& out) {
  // Reserving the exact size up front means the storage is never reallocated,
  // so no partial copy of a secret is left behind.
  out.reserve(Base64::EncodedLength(bytes.size()));
  // Unsigned bytes keep values above 127 from being sign-extended into the neighbouring bits of
  // the triple.
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    uint32_t triple = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
    out.push_back(kAlphabet[(triple >> 6) & 0x3F]);
    out.push_back(kAlphabet[triple & 0x3F]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, with missing bits taken as zero: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  uint32_t triple = uint32_t{in[i]} << 16;
  if (rest == 2) triple |= uint32_t{in[i + 1]} << 8;
  out.push_back(kAlphabet[(triple >> 18) & 0x3F]);
  out.push_back(kAlphabet[(triple >> 12) & 0x3F]);
  out.push_back(rest == 2 ? kAlphabet[(triple >> 6) & 0x3F] : '=');
  out.push_back('=');
}

// '=' has no value here, so padding anywhere but at the end of the last group makes Decode fail.
int DecodeSymbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64::Encode(std::string_view bytes) {
  std::string out;
  EncodeInto(bytes, out);
  return out;
}

SecureString Base64::EncodeSecret(std::string_view bytes) {
  SecureString out;
  EncodeInto(bytes, out);
  return out;
}

std::optional<std::string> Base64::Decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, which differs from no value.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t quad = 0;
    for (int k = 0; k < 4 - padding; ++k) {
      int value = DecodeSymbol(text[i + k]);
      if (value < 0) return std::nullopt;
      quad |= static_cast<uint32_t>(value) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(quad >> 16));
    if (padding == 2) {
      // Two symbols carry 12 bits but only 8 are data. "TQ==" passes, while "TR==" leaves 0x1000
      // here and is refused, so each byte sequence has exactly one accepted text.
      if ((quad & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>((quad >> 8) & 0xFF));
    if (padding == 1) {
      // Three symbols carry 18 bits for 16 of data; "TWF=" leaves 0x40 and is refused.
      if ((quad & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(quad & 0xFF));
  }
  return out;
}

}  // namespace arx::xmpp
