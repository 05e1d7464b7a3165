// The shared record of one distinct text inside a value context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace arx::binding {

struct InternedText {
  uint32_t refs;    // values and member names using this text
  uint32_t length;  // bytes, without the terminating zero
  size_t hash;
  char data[1];  // `length` bytes and a terminating zero

  std::string_view view() const { return {data, length}; }

  // The empty text: one shared static record that is never counted.
  static InternedText* Empty();
};

}  // namespace arx::binding
