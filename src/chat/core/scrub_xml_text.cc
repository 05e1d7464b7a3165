#include "chat/core/scrub_xml_text.h"

#include <cstdint>

namespace arx::chat {

namespace {

// The characters of XML 1.0: every one but the control characters other than tab, line feed
// and carriage return, the surrogate halves and U+FFFE, U+FFFF. Every character past the basic
// plane is one, emoji among them.
bool IsXmlChar(uint32_t code_point) {
  return code_point == 0x09 || code_point == 0x0A || code_point == 0x0D ||
         (code_point >= 0x20 && code_point <= 0xD7FF) ||
         (code_point >= 0xE000 && code_point <= 0xFFFD) ||
         (code_point >= 0x10000 && code_point <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when malformed.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* code_point) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  uint32_t value;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms and values past the last plane are malformed.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
    return 0;
  }
  *code_point = value;
  return length;
}

// The index of the first byte that must be replaced, or the size when none.
size_t FirstUnsafe(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code_point = 0;
    size_t length = DecodeUtf8(text, i, &code_point);
    if (length == 0 || !IsXmlChar(code_point)) return i;
    i += length;
  }
  return i;
}

}  // namespace

bool IsXmlText(std::string_view text) { return FirstUnsafe(text) == text.size(); }

bool ScrubXmlText(std::string& text) {
  // Most texts are clean: they are only read, never copied.
  size_t i = FirstUnsafe(text);
  if (i == text.size()) return false;
  std::string out(text, 0, i);
  while (i < text.size()) {
    uint32_t code_point = 0;
    size_t length = DecodeUtf8(text, i, &code_point);
    if (length == 0) {
      out.push_back(' ');
      i += 1;
      continue;
    }
    if (IsXmlChar(code_point)) {
      out.append(text, i, length);
    } else {
      out.push_back(' ');
    }
    i += length;
  }
  text = std::move(out);
  return true;
}

}  // namespace arx::chat
