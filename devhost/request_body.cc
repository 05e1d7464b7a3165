#include "devhost/request_body.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include <rapidjson/document.h>

#include "devhost/native_value_json.h"

namespace arx::devhost {
namespace {

std::string MediaType(std::string_view content_type) {
  std::string out;
  for (char c : content_type) {
    if (c == ';') break;
    if (c == ' ' || c == '\t') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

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
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
  size_t pos = 0;
  // Values still expected at each open container level; the root expects one.
  std::vector<uint64_t> pending{1};
  auto truncated = [&] {
    return "MessagePack body ends inside a value at offset " + std::to_string(pos);
  };
  auto read_be = [&](size_t width, uint64_t* out) {
    if (size - pos < width) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data[pos + i];
    pos += width;
    *out = v;
    return true;
  };
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    if (pos >= size) return truncated();
    uint8_t marker = data[pos++];
    uint64_t skip = 0;
    uint64_t children = 0;
    bool container = false;
    if (marker <= 0x7f || marker >= 0xe0 || (marker >= 0xc0 && marker <= 0xc3)) {
      if (marker == 0xc1) {
        return "MessagePack body has the unused marker 0xc1 at offset " + std::to_string(pos - 1);
      }
    } else if (marker >= 0x80 && marker <= 0x8f) {
      container = true;
      children = uint64_t{marker & 0x0fu} * 2;
    } else if (marker >= 0x90 && marker <= 0x9f) {
      container = true;
      children = marker & 0x0fu;
    } else if (marker >= 0xa0 && marker <= 0xbf) {
      skip = marker & 0x1fu;
    } else {
      uint64_t n = 0;
      switch (marker) {
        case 0xc4:
        case 0xd9:
          if (!read_be(1, &n)) return truncated();
          skip = n;
          break;
        case 0xc5:
        case 0xda:
          if (!read_be(2, &n)) return truncated();
          skip = n;
          break;
        case 0xc6:
        case 0xdb:
          if (!read_be(4, &n)) return truncated();
          skip = n;
          break;
        case 0xc7:
          if (!read_be(1, &n)) return truncated();
          skip = n + 1;
          break;
        case 0xc8:
          if (!read_be(2, &n)) return truncated();
          skip = n + 1;
          break;
        case 0xc9:
          if (!read_be(4, &n)) return truncated();
          skip = n + 1;
          break;
        case 0xca:
          skip = 4;
          break;
        case 0xcb:
          skip = 8;
          break;
        case 0xcc:
        case 0xd0:
          skip = 1;
          break;
        case 0xcd:
        case 0xd1:
          skip = 2;
          break;
        case 0xce:
        case 0xd2:
          skip = 4;
          break;
        case 0xcf:
        case 0xd3:
          skip = 8;
          break;
        case 0xd4:
          skip = 2;
          break;
        case 0xd5:
          skip = 3;
          break;
        case 0xd6:
          skip = 5;
          break;
        case 0xd7:
          skip = 9;
          break;
        case 0xd8:
          skip = 17;
          break;
        case 0xdc:
          if (!read_be(2, &n)) return truncated();
          container = true;
          children = n;
          break;
        case 0xdd:
          if (!read_be(4, &n)) return truncated();
          container = true;
          children = n;
          break;
        case 0xde:
          if (!read_be(2, &n)) return truncated();
          container = true;
          children = n * 2;
          break;
        case 0xdf:
          if (!read_be(4, &n)) return truncated();
          container = true;
          children = n * 2;
          break;
        default:
          break;
      }
    }
    if (skip > size - pos) return truncated();
    pos += skip;
    if (container) {
      // Every element takes at least one byte, so a count beyond the rest is a lie.
      if (children > size - pos) return truncated();
      if (pending.size() > static_cast<size_t>(kMaxNesting)) {
        return "MessagePack body nested deeper than " + std::to_string(kMaxNesting) + " levels";
      }
      pending.push_back(children);
    }
  }
  if (pos != size) {
    return "MessagePack body has " + std::to_string(size - pos) + " extra bytes after its value";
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
