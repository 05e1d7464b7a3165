/*
 * Copies the pattern in one pass while replacing placeholders, so text that came from an argument
 * is not scanned again.
 */
#include "runtime/message_format.h"

#include "runtime/log_entry.h"

namespace arx::runtime {

std::string FormatMessage(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      size_t index = static_cast<size_t>(pattern[i + 1] - '1');
      // A placeholder without a matching argument vanishes: with two arguments, "%3" adds nothing.
      if (index < args.size()) out.append(*(args.begin() + index));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  if (out.size() > kLogBufferSize - 1) out.resize(kLogBufferSize - 1);
  return out;
}

}  // namespace arx::runtime
