// The shared record of one distinct text inside a value context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace arx::binding {

struct InternedText {
  uint32_t refs;    // values and member names using this text
  uint32_t length;  // bytes, without the terminating zero
  size_t hash;
  char data[1];  // `length` bytes and a terminating zero

  std::string_view view() const { return {data, length}; }

  // view() == text, without a library call for the short texts that most are:
  // the first and last words are compared, overlapping when they must.
  bool Equals(std::string_view text) const {
    size_t n = text.size();
    if (n != length) return false;
    const char* a = data;
    const char* b = text.data();
    if (n >= 8) {
      if (Load<uint64_t>(a) != Load<uint64_t>(b) ||
          Load<uint64_t>(a + n - 8) != Load<uint64_t>(b + n - 8)) {
        return false;
      }
      return n <= 16 || std::memcmp(a + 8, b + 8, n - 16) == 0;
    }
    if (n >= 4) {
      return Load<uint32_t>(a) == Load<uint32_t>(b) &&
             Load<uint32_t>(a + n - 4) == Load<uint32_t>(b + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // The empty text: one shared static record that is never counted.
  static InternedText* Empty();

 private:
  template <typename Word>
  static Word Load(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof(word));
    return word;
  }
};

}  // namespace arx::binding
