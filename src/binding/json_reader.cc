#include "binding/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <vector>

#include "binding/nesting_limit.h"

namespace arx::binding {
namespace {

// Builds the value from the parser's events.
class JsonValueBuilder {
 public:
  explicit JsonValueBuilder(BindingProperty* root) : root_(root) {}

  bool too_deep() const { return too_deep_; }

  bool Null() {
    Slot()->Clear();
    return true;
  }
  bool Bool(bool b) {
    Slot()->SetBool(b);
    return true;
  }
  bool Int(int i) {
    Slot()->SetSigned(i);
    return true;
  }
  bool Uint(unsigned u) {
    Slot()->SetUnsigned(u);
    return true;
  }
  bool Int64(int64_t i) {
    Slot()->SetSigned(i);
    return true;
  }
  bool Uint64(uint64_t u) {
    Slot()->SetUnsigned(u);
    return true;
  }
  bool Double(double d) {
    Slot()->SetFloat(d);
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    Slot()->SetString(std::string_view(text, length));
    return true;
  }
  bool StartObject() {
    if (!Push()) return false;
    stack_.back()->SetStructure();
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // Finding an existing member lets a repeated key replace its value.
    pending_ = &(*stack_.back())[std::string_view(text, length)];
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    if (!Push()) return false;
    stack_.back()->SetCollection();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

 private:
  BindingProperty* Slot() {
    if (stack_.empty()) return root_;
    BindingProperty* top = stack_.back();
    if (top->kind() == PropertyKind::kCollection) return &top->Append();
    return pending_;
  }
  bool Push() {
    if (stack_.size() >= kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Slot());
    return true;
  }

  BindingProperty* root_;
  BindingProperty* pending_ = nullptr;
  std::vector<BindingProperty*> stack_;
  bool too_deep_ = false;
};

// The iterative parser keeps its own stack, so deep documents cannot exhaust
// the thread's stack; text that is not valid UTF-8 is refused.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

}  // namespace

BindingResult ReadJson(std::string_view text) {
  BindingResult result;
  BindingProperty value;
  JsonValueBuilder builder(&value);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, builder);
  if (parsed) {
    result.value() = std::move(value);
    return result;
  }
  if (parsed.Code() == rapidjson::kParseErrorDocumentEmpty) return result;  // only white space
  char message[160];
  if (builder.too_deep()) {
    std::snprintf(message, sizeof(message),
                  "Error: Document nested more than %zu levels deep at offset %u.", kMaxNesting,
                  static_cast<unsigned>(parsed.Offset()));
  } else {
    std::snprintf(message, sizeof(message), "Error: %s at offset %u.",
                  rapidjson::GetParseError_En(parsed.Code()),
                  static_cast<unsigned>(parsed.Offset()));
  }
  result.Fail(message);
  return result;
}

}  // namespace arx::binding
