// 32-bit FNV-1a, the hash behind type identities and field and argument names.
#pragma once

#include <cstdint>
#include <string_view>

namespace arx::binding {

inline constexpr uint32_t kFnv1aOffsetBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnv1aPrime = 16777619u;

constexpr uint32_t Fnv1a(std::string_view text, uint32_t hash = kFnv1aOffsetBasis) {
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv1aPrime;
  }
  return hash;
}

}  // namespace arx::binding
