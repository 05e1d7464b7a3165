// Positional message formatting: "%1" ... "%9" in a format text are replaced by
// the arguments in that order. Every message text of the runtime is built here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace arx::binding {

// Messages never grow beyond this many bytes, terminating zero included.
inline constexpr size_t kFormattedTextLimit = 4096;

// One argument of FormatText, already turned into text.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const char* text) : text_(text ? text : "") {}
  FormatArg(const std::string& text) : text_(text) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T number) : owned_(std::to_string(number)), text_(owned_) {}

  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string owned_;
  std::string_view text_;
};

// Fills the placeholders "%1" to "%9" with the matching arguments. A placeholder
// without an argument, and any other "%", is copied as written. The result is
// cut to at most kFormattedTextLimit - 1 bytes, never inside a UTF-8 sequence.
std::string FormatTextList(std::string_view format, const FormatArg* args, size_t count);

inline std::string FormatText(std::string_view format) {
  return FormatTextList(format, nullptr, 0);
}

template <class... Args>
std::string FormatText(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)...};
  return FormatTextList(format, list, sizeof...(Args));
}

}  // namespace arx::binding
