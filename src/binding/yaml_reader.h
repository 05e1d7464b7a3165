// Reading YAML text (one document, UTF-8) into a BindingProperty through
// libyaml's event parser. Scalars are typed by their tag or, without one, by
// fixed words and number rules; anchors and aliases are supported. What
// aliases copy is bounded, so a small document cannot expand without limit.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/binding_result.h"

namespace arx::binding {

// Aliases may copy at most this many values per input byte, and at least
// kYamlAliasFloor in total.
inline constexpr size_t kYamlAliasValuesPerByte = 64;
inline constexpr size_t kYamlAliasFloor = 65536;

BindingResult ReadYaml(std::string_view text);

}  // namespace arx::binding
