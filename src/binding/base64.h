// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arx::binding {

std::string EncodeBase64(std::span<const uint8_t> bytes);

// True when every character is a letter, a digit, "+", "/" or "=".
bool IsBase64Text(std::string_view text);

// Decodes up to the first "=" or the first character outside the alphabet.
std::vector<uint8_t> DecodeBase64(std::string_view text);

}  // namespace arx::binding
