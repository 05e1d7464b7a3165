#include "binding/json_writer.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

#include "binding/base64.h"
#include "binding/registered_type.h"

namespace arx::binding {
namespace {

template <class Writer>
void WriteValue(Writer& writer, const BindingProperty& value) {
  switch (value.kind()) {
    case PropertyKind::kEmpty:
      writer.Null();
      break;
    case PropertyKind::kBool:
      writer.Bool(value.bool_value());
      break;
    case PropertyKind::kSigned:
      writer.Int64(value.signed_value());
      break;
    case PropertyKind::kUnsigned:
      writer.Uint64(value.unsigned_value());
      break;
    case PropertyKind::kFloat:
      // The writer would emit nothing for these and leave broken JSON behind.
      if (std::isfinite(value.float_value())) {
        writer.Double(value.float_value());
      } else {
        writer.Null();
      }
      break;
    case PropertyKind::kString: {
      std::string_view text = value.string_value();
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      break;
    }
    case PropertyKind::kBlob: {
      std::string text = EncodeBase64(value.blob_value());
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      break;
    }
    case PropertyKind::kEnum: {
      EnumValue e = value.enum_value();
      const EnumValueDescription* named = e.type ? e.type->FindValue(e.value) : nullptr;
      if (named) {
        writer.String(named->name.data(), static_cast<rapidjson::SizeType>(named->name.size()));
      } else {
        writer.Int(e.value);
      }
      break;
    }
    case PropertyKind::kCollection:
      writer.StartArray();
      for (const BindingProperty& element : value.elements()) WriteValue(writer, element);
      writer.EndArray();
      break;
    case PropertyKind::kStructure:
      writer.StartObject();
      for (const auto& [key, member] : value.members()) {
        std::string_view name = key.view();
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        WriteValue(writer, member);
      }
      writer.EndObject();
      break;
  }
}

}  // namespace

std::string WriteJson(const BindingProperty& value, std::string_view line_break) {
  if (value.IsEmpty()) return {};
  rapidjson::StringBuffer buffer;
  if (line_break.empty()) {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WriteValue(writer, value);
    return std::string(buffer.GetString(), buffer.GetSize());
  }
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  WriteValue(writer, value);
  std::string_view text(buffer.GetString(), buffer.GetSize());
  if (line_break == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out.append(line_break);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace arx::binding
