// Whether text is UTF-8, as every reader of outside text (JSON, MessagePack, YAML) requires.
#pragma once

#include <string_view>

namespace arx::binding {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace arx::binding
