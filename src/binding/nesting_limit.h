// How deep the readers of outside input (JSON, MessagePack, YAML) let values
// nest. Deeper documents fail with a clear message instead of building trees
// that later recursive walks (copies, writers, conversions) could not handle.
#pragma once

#include <cstddef>

namespace arx::binding {

inline constexpr size_t kMaxNesting = 1000;

}  // namespace arx::binding
