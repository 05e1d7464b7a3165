// Percent-encoded request targets: validation, decoding and query splitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arx::devhost {

// Every "%" must be followed by two hexadecimal digits.
bool HasValidEscapes(std::string_view text);

// Decodes "%XX"; with plus_is_space (query strings) "+" becomes a blank. Nothing when an
// escape is invalid.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Splits "a=1&b=x%20y" into decoded pairs; nothing when an escape is invalid.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

}  // namespace arx::devhost
