// Making text safe to place in a stanza.
#pragma once

#include <string>
#include <string_view>

namespace arx::chat {

// Replaces every character that XML cannot carry (the control characters but
// tab, line feed and carriage return, an encoded surrogate half, U+FFFE and
// U+FFFF) by a space; every other character stays, those past the basic plane
// (emoji) included. Bytes that are not valid UTF-8 are replaced one space
// each. True when anything was replaced.
bool ScrubXmlText(std::string& text);

// Whether ScrubXmlText would leave `text` as it is.
bool IsXmlText(std::string_view text);

}  // namespace arx::chat
