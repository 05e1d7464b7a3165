// Reading MessagePack bytes into a BindingProperty. Only the first complete
// value is read; `consumed` tells how many bytes it took, so that a caller that
// needs the whole input used can check for extra bytes. Empty input gives the
// empty value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binding/binding_result.h"

namespace arx::binding {

BindingResult ReadMessagePack(std::span<const uint8_t> bytes, size_t* consumed = nullptr);

}  // namespace arx::binding
