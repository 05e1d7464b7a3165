/*
 * Turns bytes into Base64 text and back without keeping state between calls. Encoding is left to
 * the header's template, while the check and both decoders rest on one digit lookup. The decoders
 * differ on bad input: one keeps the bytes it has so far, the other gives up the whole result.
 */
#include "binding/base64.h"

namespace arx::binding {
namespace {

// "=" also gives -1, so callers must deal with padding themselves.
int DigitOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
  return out;
}

bool IsBase64Text(std::string_view text) {
  for (char c : text) {
    if (c != '=' && DigitOf(c) < 0) return false;
  }
  return true;
}

std::vector<uint8_t> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int digit = DigitOf(c);
    if (digit < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    count += 6;
    // In "TWE=", T and W (19, 22) make 1238 in 12 bits: 1238 >> 4 is 77, "M", and the mask keeps
    // the remaining 6.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    // Padding counts only in the last group; an earlier "=" fails the digit lookup.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t quad = 0;
    for (int k = 0; k < 4 - padding; ++k) {
      int value = DigitOf(text[i + k]);
      if (value < 0) return std::nullopt;
      quad |= static_cast<uint32_t>(value) << (18 - 6 * k);
    }
    out.push_back(static_cast<char>(quad >> 16));
    // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, so each byte string
    // has just one accepted spelling.
    if (padding == 2) {
      if ((quad & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>((quad >> 8) & 0xFF));
    if (padding == 1) {
      if ((quad & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(quad & 0xFF));
  }
  return out;
}

}  // namespace arx::binding
