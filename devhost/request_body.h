// Checks of HTTP request bodies before they are handed to the plugin, so that a malformed
// body gets a clear 4xx from the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace arx::devhost {

enum class BodyFormat { kJson, kMessagePack, kYaml, kUnsupported };

// Classifies a Content-Type value by its media type (parameters ignored, case-insensitive).
BodyFormat ClassifyContentType(std::string_view content_type);

// Exactly one complete MessagePack value, every byte consumed, nesting bounded.
std::optional<std::string> CheckMessagePack(std::string_view bytes);

// Returns an error message for a body that must not reach the plugin, or nothing.
std::optional<std::string> CheckBody(BodyFormat format, std::string_view body);

}  // namespace arx::devhost
