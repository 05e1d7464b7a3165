// Making text safe to place in a stanza.
#pragma once

#include <string>
#include <string_view>

namespace arx::chat {

// Replaces every UTF-16 unit that XML cannot carry (anything but tab, line
// feed, carriage return, 0x20-0xD7FF and 0xE000-0xFFFD) by a space, so a
// character outside the basic plane becomes two spaces. Bytes that are not
// valid UTF-8 are replaced one space each. True when anything was replaced.
bool ScrubXmlText(std::string& text);

// Whether ScrubXmlText would leave `text` as it is.
bool IsXmlText(std::string_view text);

}  // namespace arx::chat
