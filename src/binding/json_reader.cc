#include "binding/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/nesting_limit.h"
#include "binding/text_table.h"
#include "binding/utf8.h"

namespace arx::binding {
namespace {

// Objects of one document mostly repeat the same keys, and many of their
// values: the last two texts seen in each of a few slot pairs are kept
// interned, so that a repeated text is compared, not hashed and looked up.
// The cache holds a use of each kept text.
class RecentTexts {
 public:
  RecentTexts() = default;
  ~RecentTexts() {
    for (const Slot& slot : slots_) {
      if (slot.text) table_->Release(slot.text);
    }
  }
  RecentTexts(const RecentTexts&) = delete;
  RecentTexts& operator=(const RecentTexts&) = delete;

  // `table` stays where it is when the finished root is moved out.
  InternedText* Intern(TextTable& table, std::string_view text) {
    // The first and last four bytes and the length make the key; it picks a
    // pair of slots, and a text is looked at only when its key matches.
    uint32_t head = 0, tail = 0;
    if (text.size() >= 4) {
      std::memcpy(&head, text.data(), 4);
      std::memcpy(&tail, text.data() + text.size() - 4, 4);
    } else {
      for (char c : text) head = head << 8 | static_cast<unsigned char>(c);
    }
    uint64_t key = ((head * 0x9e3779b97f4a7c15ull) ^ (tail * 0xc2b2ae3d27d4eb4full) ^ text.size()) *
                   0xff51afd7ed558ccdull;
    size_t pair = static_cast<size_t>(key >> 58) & ~size_t{1};
    for (size_t i = pair; i < pair + 2; ++i) {
      if (slots_[i].key == key && slots_[i].text && slots_[i].text->Equals(text)) {
        return slots_[i].text;
      }
    }
    table_ = &table;
    InternedText* interned = table.Intern(text);
    if (interned->length == 0) return interned;  // the empty text is never counted
    // The newer text of the pair goes first; the older one gives way, and the
    // use this cache held of it.
    if (slots_[pair + 1].text) table.Release(slots_[pair + 1].text);
    slots_[pair + 1] = slots_[pair];
    slots_[pair] = Slot{key, interned};
    return interned;
  }

 private:
  struct Slot {
    uint64_t key;
    InternedText* text;
  };
  static constexpr size_t kSlots = 64;
  TextTable* table_ = nullptr;
  Slot slots_[kSlots] = {};
};

// Builds the value from the parser's events.
class JsonValueBuilder {
 public:
  // `base` is the start of the copy that the parser reads in place. Text
  // without escapes is the same in the copy as in the original: its strings
  // are then read from `original`, which the parser has not just written (a
  // read of bytes just stored one by one waits for the stores). That text, if
  // it is valid UTF-8, cannot hold a surrogate either.
  JsonValueBuilder(BindingProperty* root, const char* base, const char* original, bool escapes,
                   bool valid)
      : root_(root),
        base_(base),
        shift_(escapes ? 0 : original - base),
        check_surrogates_(escapes || !valid) {}
  JsonValueBuilder(const JsonValueBuilder&) = delete;
  JsonValueBuilder& operator=(const JsonValueBuilder&) = delete;

  bool too_deep() const { return too_deep_; }
  bool bad_surrogate() const { return bad_surrogate_; }
  // Start of a number too big for a double; npos when none.
  size_t number_too_big_at() const { return number_too_big_at_; }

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
  // Numbers arrive as their text: integers are read exactly, everything else
  // is rounded correctly by strtod.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    bool negative = text[0] == '-';
    // Up to 18 digits cannot overflow: the common case needs no library call.
    if (size_t digits = length - negative; digits > 0 && digits <= 18) {
      uint64_t value = 0;
      const char* p = text + negative;
      const char* end = text + length;
      for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
      if (p == end) {
        if (negative) {
          Slot()->SetSigned(-static_cast<int64_t>(value));
        } else {
          Slot()->SetUnsigned(value);
        }
        return true;
      }
    }
    bool integer = std::memchr(text, '.', length) == nullptr &&
                   std::memchr(text, 'e', length) == nullptr &&
                   std::memchr(text, 'E', length) == nullptr;
    std::string copy(text, length);
    if (integer) {
      errno = 0;
      if (negative) {
        long long value = std::strtoll(copy.c_str(), nullptr, 10);
        if (errno != ERANGE) {
          Slot()->SetSigned(value);
          return true;
        }
      } else {
        unsigned long long value = std::strtoull(copy.c_str(), nullptr, 10);
        if (errno != ERANGE) {
          Slot()->SetUnsigned(value);
          return true;
        }
      }
    }
    double value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) {
      number_too_big_at_ = static_cast<size_t>(text - base_);
      return false;
    }
    Slot()->SetFloat(value);
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (check_surrogates_ && HasSurrogate(text, length)) return false;
    InternedText* interned = values_.Intern(Texts(), std::string_view(text + shift_, length));
    Slot()->SetString(interned);
    return true;
  }
  bool StartObject() {
    if (!Push()) return false;
    stack_.back()->SetStructure();
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (check_surrogates_ && HasSurrogate(text, length)) return false;
    // Finding an existing member lets a repeated key replace its value.
    pending_ = &stack_.back()->FindOrAddMember(
        keys_.Intern(Texts(), std::string_view(text + shift_, length)));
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
  // The parser turns an escaped low surrogate without its high half into the
  // UTF-8 form of a surrogate, which is not valid UTF-8.
  bool HasSurrogate(const char* text, size_t length) {
    const char* end = text + length;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, 0xED, end - p)));) {
      if (++p < end && (static_cast<unsigned char>(*p) & 0xE0) == 0xA0) {
        bad_surrogate_ = true;
        return true;
      }
    }
    return false;
  }

  TextTable& Texts() {
    if (!texts_) texts_ = &root_->Texts();
    return *texts_;
  }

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
  const char* base_;
  const ptrdiff_t shift_;
  const bool check_surrogates_;
  TextTable* texts_ = nullptr;
  // Members and values are cached apart: keys repeat more than values do.
  RecentTexts keys_;
  RecentTexts values_;
  size_t number_too_big_at_ = std::string::npos;
  BindingProperty* pending_ = nullptr;
  std::vector<BindingProperty*> stack_;
  bool too_deep_ = false;
  bool bad_surrogate_ = false;
};

// The iterative parser keeps its own stack, so deep documents cannot exhaust
// the thread's stack; text that is not valid UTF-8 is refused; numbers come as
// text so that every double reads back exactly as it was written.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;
// Text found valid as a whole needs no check string by string; invalid text
// takes the checking parse, which reports where it goes wrong.
constexpr unsigned kParseValidTextFlags = kParseFlags & ~rapidjson::kParseValidateEncodingFlag;

}  // namespace

BindingResult ReadJson(std::string_view text) {
  BindingResult result;
  BindingProperty value;
  // The parser reads a copy in place: strings without escapes are handed over
  // where they lie instead of being gathered on the parser's stack first. The
  // copy ends with zeros, where the parser sees the end as it would in the text;
  // there are four, since the encoding check takes the bytes that a sequence's
  // first byte asks for (up to three more) before it looks at them.
  constexpr size_t kEnd = 4;
  std::unique_ptr<char[]> copy(new char[text.size() + kEnd]);
  std::memcpy(copy.get(), text.data(), text.size());
  std::memset(copy.get() + text.size(), 0, kEnd);
  rapidjson::InsituStringStream stream(copy.get());
  const bool valid = IsValidUtf8(text);
  const bool escapes = text.find('\\') != std::string_view::npos;
  JsonValueBuilder builder(&value, copy.get(), text.data(), escapes, valid);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = valid ? reader.Parse<kParseValidTextFlags>(stream, builder)
                                        : reader.Parse<kParseFlags>(stream, builder);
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
  } else if (builder.number_too_big_at() != std::string::npos) {
    std::snprintf(message, sizeof(message), "Error: %s at offset %u.",
                  rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig),
                  static_cast<unsigned>(builder.number_too_big_at()));
  } else {
    rapidjson::ParseErrorCode code = builder.bad_surrogate()
                                         ? rapidjson::kParseErrorStringUnicodeSurrogateInvalid
                                         : parsed.Code();
    std::snprintf(message, sizeof(message), "Error: %s at offset %u.",
                  rapidjson::GetParseError_En(code), static_cast<unsigned>(parsed.Offset()));
  }
  result.Fail(message);
  return result;
}

}  // namespace arx::binding
