// Reading JSON text into a BindingProperty.
#pragma once

#include <string_view>

#include "binding/binding_result.h"

namespace arx::binding {

// null → empty; true/false → bool; integers with a minus sign → signed, other
// integers → unsigned; fractions, exponents and integers beyond 64 bits →
// float; strings → string; arrays → collection; objects → structure (a repeated
// key keeps the last value). Text only of white space gives the empty value.
// Failures read "Error: <parser text> at offset <byte offset>.".
BindingResult ReadJson(std::string_view text);

}  // namespace arx::binding
