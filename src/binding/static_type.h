// Identity of a native type: a name text that contains the qualified type name
// and a 32-bit hash. Two native types are the same type when their hashes match;
// the registry finds the description of a native value by this hash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "binding/fnv1a.h"

namespace arx::binding {

struct StaticTypeInfo {
  std::string_view name;
  uint32_t hash = 0;
  char id[10] = {};  // "#" and eight upper-case hexadecimal digits
};

namespace static_type_detail {

// The compiler's signature of these functions names T; their texts are the
// type's name and the input of its hash.
template <class T>
constexpr std::string_view NameSignature() {
  return __PRETTY_FUNCTION__;
}

template <class T>
constexpr std::string_view HashSignature() {
  return __PRETTY_FUNCTION__;
}

template <class T>
StaticTypeInfo MakeInfo() {
  StaticTypeInfo info;
  info.name = NameSignature<T>();
  info.hash = Fnv1a(HashSignature<T>());
  std::snprintf(info.id, sizeof(info.id), "#%08X", info.hash);
  return info;
}

}  // namespace static_type_detail

template <class T>
struct StaticType {
  // Computed once per type, on first use.
  static const StaticTypeInfo& Info() {
    static const StaticTypeInfo info = static_type_detail::MakeInfo<T>();
    return info;
  }
  static std::string_view Name() { return Info().name; }
  static uint32_t HashCode() { return Info().hash; }
  static const char* Id() { return Info().id; }
};

}  // namespace arx::binding
