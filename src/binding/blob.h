// The native form of a byte array field.
#pragma once

#include <cstdint>
#include <vector>

namespace arx::binding {

struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

}  // namespace arx::binding
