/*
 * Writes JSON through one of two RapidJSON writers, compact or indented, chosen once in the
 * constructor. Callers either emit single steps, which go straight to the writer in use, or pass a
 * whole value, which WriteValue walks recursively; both can be mixed in one document because they
 * share writer and buffer. The steps must form valid JSON in order, with a Key before each
 * member's value and each start matched by its end. Take then returns the text.
 */
#include "binding/json_output.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <optional>

#include "binding/base64.h"
#include "binding/registered_type.h"

namespace arx::binding {
namespace {

template <class Writer>
void WriteDouble(Writer& writer, double value) {
  // The writer would emit nothing for these and leave broken JSON behind.
  if (std::isfinite(value)) {
    writer.Double(value);
  } else {
    writer.Null();
  }
}

// A template because the two writers are separate types. It recurses once per nesting level, so
// stack use grows with the depth of the value.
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
      WriteDouble(writer, value.float_value());
      break;
    case PropertyKind::kString: {
      std::string_view text = value.string_value();
      // The length is passed along, so the text needs no terminating zero and may contain zero
      // bytes.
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
      // The type may be null. With BindingHelpFormat, 2 is written as "Epytext", while 3, which
      // has no name, is written as the number 3.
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

// The writers refer to the buffer, so it is declared first and destroyed last. Only one of the two
// optionals is ever filled.
struct JsonOutput::Writers {
  rapidjson::StringBuffer buffer;
  std::optional<rapidjson::Writer<rapidjson::StringBuffer>> compact;
  std::optional<rapidjson::PrettyWriter<rapidjson::StringBuffer>> pretty;
};

JsonOutput::JsonOutput(bool indented) : writers_(std::make_unique<Writers>()), indented_(indented) {
  if (indented_) {
    writers_->pretty.emplace(writers_->buffer);
  } else {
    writers_->compact.emplace(writers_->buffer);
  }
}

// Defined here because the unique_ptr needs the complete Writers type to delete it.
JsonOutput::~JsonOutput() = default;

// Each step goes to the writer in use.
#define ARX_JSON_STEP(call)  \
  if (indented_) {           \
    writers_->pretty->call;  \
  } else {                   \
    writers_->compact->call; \
  }

// The macro supplies its own semicolons, so none follows it in these bodies.
void JsonOutput::Null() { ARX_JSON_STEP(Null()) }
void JsonOutput::Bool(bool value) { ARX_JSON_STEP(Bool(value)) }
void JsonOutput::Int64(int64_t value) { ARX_JSON_STEP(Int64(value)) }
void JsonOutput::Uint64(uint64_t value) { ARX_JSON_STEP(Uint64(value)) }
void JsonOutput::String(std::string_view text) {
  ARX_JSON_STEP(String(text.data(), static_cast<rapidjson::SizeType>(text.size())))
}
void JsonOutput::Key(std::string_view name) {
  ARX_JSON_STEP(Key(name.data(), static_cast<rapidjson::SizeType>(name.size())))
}
void JsonOutput::StartObject() { ARX_JSON_STEP(StartObject()) }
void JsonOutput::EndObject() { ARX_JSON_STEP(EndObject()) }
void JsonOutput::StartArray() { ARX_JSON_STEP(StartArray()) }
void JsonOutput::EndArray() { ARX_JSON_STEP(EndArray()) }
#undef ARX_JSON_STEP

// Bypasses the macro so that infinities and NaN become null here as they do inside whole values.
void JsonOutput::Double(double value) {
  if (indented_) {
    WriteDouble(*writers_->pretty, value);
  } else {
    WriteDouble(*writers_->compact, value);
  }
}

void JsonOutput::Value(const BindingProperty& value) {
  if (indented_) {
    WriteValue(*writers_->pretty, value);
  } else {
    WriteValue(*writers_->compact, value);
  }
}

// The buffer is not cleared, so a second call returns the same text.
std::string JsonOutput::Take(std::string_view line_break) {
  std::string_view text(writers_->buffer.GetString(), writers_->buffer.GetSize());
  if (!indented_ || line_break == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Line feeds inside strings are written as escapes, so each raw one found here is layout. An
  // object with one member "a" of 1 takes 14 bytes indented, and 16 once its two line feeds become
  // a carriage return and line feed.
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
