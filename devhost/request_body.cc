/*
 * Judges a request body in two steps: the Content-Type value is reduced to a bare media type and
 * mapped to a BodyFormat, then CheckBody applies that format's check. The checks return an error
 * text for a refused body and nullopt for an accepted one, so a set result means failure. Values
 * parsed on the way are discarded.
 */
#include "devhost/request_body.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include <rapidjson/document.h>

#include "binding/msgpack_reader.h"
#include "devhost/native_value_json.h"

namespace arx::devhost {
namespace {

// Blanks are dropped wherever they stand, so " Application/JSON ; charset=utf-8" gives
// "application/json".
std::string MediaType(std::string_view content_type) {
  std::string out;
  for (char c : content_type) {
    if (c == ';') break;
    if (c == ' ' || c == '\t') continue;
    // The cast matters because tolower is undefined for negative values, which bytes above 127
    // have where char is signed.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

// Whole media types are compared, so an empty value or another "+json" type is kUnsupported.
BodyFormat ClassifyContentType(std::string_view content_type) {
  std::string media = MediaType(content_type);
  if (media == "application/json" || media == "application/vnd.api+json") return BodyFormat::kJson;
  if (media == "application/x-msgpack" || media == "application/x-msgpack-ext") {
    return BodyFormat::kMessagePack;
  }
  if (media == "application/x-yaml" || media == "text/x-yaml") return BodyFormat::kYaml;
  return BodyFormat::kUnsupported;
}

std::optional<std::string> CheckMessagePack(std::string_view bytes) {
  // The plugin's own reader: what passes here is exactly what the plugin can read.
  if (bytes.empty()) return "MessagePack body is empty";
  size_t consumed = 0;
  binding::BindingResult result = binding::ReadMessagePack(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &consumed);
  if (!result.ok()) return std::string(result.error());
  // A good first value is not enough: if it takes 3 bytes of a 5-byte body, the body is refused
  // for 2 extra bytes.
  if (consumed != bytes.size()) {
    return "MessagePack body has " + std::to_string(bytes.size() - consumed) +
           " extra bytes after its value";
  }
  return std::nullopt;
}

std::optional<std::string> CheckBody(BodyFormat format, std::string_view body) {
  switch (format) {
    case BodyFormat::kJson: {
      rapidjson::Document document;
      std::string error;
      if (!ParseJsonText(body, &document, &error)) return "Malformed JSON body: " + error;
      return std::nullopt;
    }
    case BodyFormat::kMessagePack:
      if (auto error = CheckMessagePack(body)) return "Malformed MessagePack body: " + *error;
      return std::nullopt;
    case BodyFormat::kYaml:
      // Read by the plugin's own YAML reader; a zero byte would cut the text short there.
      if (body.find('\0') != std::string_view::npos) return "YAML body contains a zero byte";
      return std::nullopt;
    case BodyFormat::kUnsupported:
      return "Unsupported body content type";
  }
  return std::nullopt;
}

}  // namespace arx::devhost
