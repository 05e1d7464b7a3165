// Conversion between the interface form NativeValue and JSON, on the host's side of the
// boundary. Values built here are owned by the host and released with ReleaseHostValue.
#pragma once

#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "plx/host_interface.h"

namespace arx::devhost {

// Deepest nesting accepted from JSON text or from a NativeValue.
inline constexpr int kMaxNesting = 256;

// Converts a value the plugin handed over. Fails (with a message) only on nesting deeper
// than kMaxNesting or an unknown kind. Blobs become base64 text.
bool NativeToJson(const NativeValue& value, rapidjson::Value* out,
                  rapidjson::Document::AllocatorType& allocator, std::string* error);

// The same value as compact JSON text (what NativeToJson and JsonText give), written without
// building the tree; false, with NativeToJson's message, for what it refuses.
bool WriteNativeJson(const NativeValue& value, std::string* out, std::string* error);

// Whether one node of a plugin's value, at `depth` below the top, can be taken (its
// children are not looked at); the reason otherwise. What NativeToJson refuses.
bool NativeNodeAcceptable(const NativeValue& value, int depth, std::string* error);

// The text a blob becomes in JSON: its base64 form, empty without data.
std::string BlobText(const NativeValue& blob);

// Builds a host-owned NativeValue (strings and keys zero-terminated, kinds 6, 8, 9, 10).
NativeValue JsonToNative(const rapidjson::Value& value);

// Releases a value built by JsonToNative and zeroes it.
void ReleaseHostValue(NativeValue* value);

// Parses JSON text from outside: iterative, so deep nesting cannot exhaust the stack,
// and refused beyond kMaxNesting. On failure the message names the offset.
bool ParseJsonText(std::string_view text, rapidjson::Document* out, std::string* error);

// Compact JSON text of a value.
std::string JsonText(const rapidjson::Value& value);

}  // namespace arx::devhost
