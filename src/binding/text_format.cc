/*
 * Expands the placeholders in one pass over the format and trims the result at the end; argument
 * text is appended as it is and never scanned again, so a "%2" inside an argument stays literal.
 */
#include "binding/text_format.h"

namespace arx::binding {
namespace {

// Cuts `text` to `limit` bytes without leaving half of a UTF-8 sequence behind.
void CutAtCharacter(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

std::string FormatTextList(std::string_view format, const FormatArg* args, size_t count) {
  constexpr size_t kLimit = kFormattedTextLimit - 1;
  std::string out;
  out.reserve(format.size() + 32);
  for (size_t i = 0; i < format.size() && out.size() <= kLimit; ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9') {
      size_t index = static_cast<size_t>(format[i + 1] - '1');
      if (index < count) {
        std::string_view arg = args[index].text();
        // The text may run one byte past the limit, no more, so that CutAtCharacter can see
        // whether the byte at the cut continues a character.
        out.append(arg.substr(0, kLimit + 1 - out.size()));
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  CutAtCharacter(out, kLimit);
  return out;
}

}  // namespace arx::binding
