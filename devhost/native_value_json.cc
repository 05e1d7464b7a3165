#include "devhost/native_value_json.h"

#include "binding/base64.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace arx::devhost {
namespace {

// Walks a plugin's value as SAX events into a handler (a rapidjson Writer or Document), so
// that the tree and the text come out of one walk and cannot differ.
template <typename Handler>
class NativeEmitter {
 public:
  // Make one emitter per walk: the key cache below relies on the names at the remembered addresses
  // staying unchanged for as long as the emitter lives.
  NativeEmitter(Handler& handler, std::string* error) : handler_(handler), error_(error) {}

  // The top value has depth 0 and children one more, so a number inside 256 arrays sits at depth
  // 256 and still passes, while one inside 257 is refused. On failure the handler has already
  // received part of the value, so callers must drop what it holds.
  bool Emit(const NativeValue& value, int depth) {
    // The same conditions as in NativeNodeAcceptable, repeated inline so that the call, which
    // builds the message, is made for refused nodes only. Keep the two in step: a node refused
    // here but accepted there would fail without a message.
    if (depth > kMaxNesting || value.kind > kNativeStructure ||
        (value.kind == kNativeCollection && value.u.list.count > 0 &&
         value.u.list.items == nullptr) ||
        (value.kind == kNativeStructure && value.u.record.count > 0 &&
         value.u.record.fields == nullptr)) [[unlikely]] {
      NativeNodeAcceptable(value, depth, error_);  // says why
      return false;
    }
    switch (value.kind) {
      case kNativeEmpty:
        return handler_.Null();
      case kNativeBool:
        return handler_.Bool(value.u.boolean != 0);
      case kNativeSigned:
        return handler_.Int64(value.u.i64);
      case kNativeUnsigned:
        return handler_.Uint64(value.u.u64);
      case kNativeFloat:
        // JSON has no text for these; null is what a browser would make of them too.
        return std::isfinite(value.u.f64) ? handler_.Double(value.u.f64) : handler_.Null();
      case kNativeStringBorrowed:
      case kNativeStringOwned:
        // A string without data becomes "" whatever its length says. Below, the length is passed
        // on, so text with zero bytes inside is kept whole.
        if (value.u.str.data == nullptr) return handler_.String("", 0, true);
        return handler_.String(value.u.str.data, value.u.str.length, true);
      case kNativeBlobBorrowed:
      case kNativeBlobOwned: {
        // The text is local to this case; the `true` argument makes a Document copy it, so the
        // tree doesn't point into freed memory.
        std::string text = BlobText(value);
        return handler_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
      }
      case kNativeCollection:
        handler_.StartArray();
        for (uint32_t i = 0; i < value.u.list.count; ++i) {
          if (!Emit(value.u.list.items[i], depth + 1)) return false;
        }
        return handler_.EndArray(value.u.list.count);
      case kNativeStructure:
        handler_.StartObject();
        for (uint32_t i = 0; i < value.u.record.count; ++i) {
          const NativeField& field = value.u.record.fields[i];
          // From here on the key is never null, which KeyLength needs: null marks its unused
          // slots.
          const char* key = field.key == nullptr ? "" : field.key;
          handler_.Key(key, KeyLength(key), true);
          if (!Emit(field.value, depth + 1)) return false;
        }
        return handler_.EndObject(value.u.record.count);
    }
    return false;
  }

 private:
  static constexpr size_t kKeySlots = 64;

  // The records of a list repeat their member names, and a plugin hands one copy of each
  // name to all of them: lengths are remembered by address.
  rapidjson::SizeType KeyLength(const char* key) {
    // The low three bits are dropped, since they tell few aligned addresses apart: 0x1008 gives
    // 0x201, or 513, and slot 1 of 64. Two names sharing a slot only evict each other and are
    // measured again; the full address is compared, so a wrong length is not returned.
    size_t slot = (reinterpret_cast<uintptr_t>(key) >> 3) % kKeySlots;
    if (keys_[slot] != key) {
      keys_[slot] = key;
      lengths_[slot] = static_cast<rapidjson::SizeType>(std::strlen(key));
    }
    return lengths_[slot];
  }

  Handler& handler_;
  std::string* error_;
  const char* keys_[kKeySlots] = {};
  rapidjson::SizeType lengths_[kKeySlots] = {};
};

// Starts a walk at depth 0 with a fresh key cache.
template <typename Handler>
bool Emit(const NativeValue& value, Handler& handler, std::string* error) {
  return NativeEmitter<Handler>(handler, error).Emit(value, 0);
}

// Copies by length, so zero bytes inside the text survive, and adds the terminator that is not
// counted in `length`. The caller owns the result and releases it with std::free.
char* CopyText(const char* data, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(copy, data, length);
  copy[length] = '\0';
  return copy;
}

// Nesting depth of JSON text, counted without parsing; strings are skipped.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that the \" in "a\"[" doesn't end the string and the
      // bracket after it isn't counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, [[1],[2]] passes because the depth returns to 1 between the inner
      // arrays, while [[[1]]] fails at its third bracket. Brackets that don't match are left for
      // the parser to reject.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// Looks at this node alone, so a caller walking a value must ask again for each child with depth +
// 1. `error` is written only on refusal. A null array pointer is accepted when the count is 0.
bool NativeNodeAcceptable(const NativeValue& value, int depth, std::string* error) {
  if (depth > kMaxNesting) {
    *error = "value nested deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }
  switch (value.kind) {
    case kNativeEmpty:
    case kNativeBool:
    case kNativeSigned:
    case kNativeUnsigned:
    case kNativeFloat:
    case kNativeStringBorrowed:
    case kNativeStringOwned:
    case kNativeBlobBorrowed:
    case kNativeBlobOwned:
      return true;
    case kNativeCollection:
      if (value.u.list.count > 0 && value.u.list.items == nullptr) {
        *error = "collection without items";
        return false;
      }
      return true;
    case kNativeStructure:
      if (value.u.record.count > 0 && value.u.record.fields == nullptr) {
        *error = "structure without fields";
        return false;
      }
      return true;
    default:
      *error = "unknown value kind " + std::to_string(value.kind);
      return false;
  }
}

std::string BlobText(const NativeValue& blob) {
  if (blob.u.blob.data == nullptr) return std::string();
  return binding::EncodeBase64(std::span(blob.u.blob.data, blob.u.blob.length));
}

bool NativeToJson(const NativeValue& value, rapidjson::Value* out,
                  rapidjson::Document::AllocatorType& allocator, std::string* error) {
  // The tree's nodes and strings come from the caller's allocator, so they stay valid in *out
  // after `tree` is gone, for as long as that allocator lives.
  rapidjson::Document tree(&allocator);
  bool converted = true;
  auto generator = [&](rapidjson::Document& handler) {
    // Populate doesn't report the generator's result, so it is kept in `converted`. When it is
    // false, *out is left as it was.
    converted = Emit(value, handler, error);
    return converted;
  };
  tree.Populate(generator);
  if (!converted) return false;
  *out = static_cast<rapidjson::Value&&>(tree);
  return true;
}

bool WriteNativeJson(const NativeValue& value, std::string* out, std::string* error) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The text is gathered in a local buffer first, so a refused value leaves *out untouched.
  if (!Emit(value, writer, error)) return false;
  out->assign(buffer.GetString(), buffer.GetSize());
  return true;
}

// Recurses once per level without a depth check of its own; text that came through ParseJsonText
// is already within kMaxNesting. Strings, keys and arrays are copied, so the result doesn't depend
// on the JSON tree.
NativeValue JsonToNative(const rapidjson::Value& value) {
  NativeValue out{};
  switch (value.GetType()) {
    case rapidjson::kNullType:
      out.kind = kNativeEmpty;
      break;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      out.kind = kNativeBool;
      out.u.boolean = value.GetBool() ? 1 : 0;
      break;
    case rapidjson::kNumberType:
      // Signed is tried first, so 5 becomes signed, 9223372036854775808, one past the signed
      // range, becomes unsigned, and 1.5 becomes a float.
      if (value.IsInt64()) {
        out.kind = kNativeSigned;
        out.u.i64 = value.GetInt64();
      } else if (value.IsUint64()) {
        out.kind = kNativeUnsigned;
        out.u.u64 = value.GetUint64();
      } else {
        out.kind = kNativeFloat;
        out.u.f64 = value.GetDouble();
      }
      break;
    case rapidjson::kStringType:
      out.kind = kNativeStringOwned;
      out.u.str.data = CopyText(value.GetString(), value.GetStringLength());
      out.u.str.length = value.GetStringLength();
      break;
    case rapidjson::kArrayType: {
      out.kind = kNativeCollection;
      uint32_t count = value.Size();
      out.u.list.count = count;
      out.u.list.items =
          count == 0 ? nullptr : static_cast<NativeValue*>(std::calloc(count, sizeof(NativeValue)));
      for (uint32_t i = 0; i < count; ++i) out.u.list.items[i] = JsonToNative(value[i]);
      break;
    }
    case rapidjson::kObjectType: {
      out.kind = kNativeStructure;
      uint32_t count = value.MemberCount();
      out.u.record.count = count;
      out.u.record.fields =
          count == 0 ? nullptr : static_cast<NativeField*>(std::calloc(count, sizeof(NativeField)));
      uint32_t i = 0;
      for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it, ++i) {
        NativeField& field = out.u.record.fields[i];
        field.key = CopyText(it->name.GetString(), it->name.GetStringLength());
        // Tells ReleaseHostValue to free the key along with the value.
        field.keyOwned = 1;
        field.value = JsonToNative(it->value);
      }
      break;
    }
  }
  return out;
}

// Frees children before the array that holds them. Borrowed strings and blobs fall to the default
// case and aren't freed. Owned memory must come from malloc or calloc, as JsonToNative's does.
void ReleaseHostValue(NativeValue* value) {
  switch (value->kind) {
    case kNativeStringOwned:
      std::free(value->u.str.data);
      break;
    case kNativeBlobOwned:
      std::free(value->u.blob.data);
      break;
    case kNativeCollection:
      for (uint32_t i = 0; i < value->u.list.count; ++i) ReleaseHostValue(&value->u.list.items[i]);
      std::free(value->u.list.items);
      break;
    case kNativeStructure:
      for (uint32_t i = 0; i < value->u.record.count; ++i) {
        NativeField& field = value->u.record.fields[i];
        if (field.keyOwned) std::free(field.key);
        ReleaseHostValue(&field.value);
      }
      std::free(value->u.record.fields);
      break;
    default:
      break;
  }
  // Clears pointers and counts, so releasing the same value again frees nothing.
  std::memset(value, 0, sizeof(*value));
}

namespace {

// What of `value` cannot cross as it is: a number beyond the largest double (2e308), which the
// parser takes as infinity and no JSON holds, or a key with a zero byte, which the interface's
// zero-terminated keys would cut short. Nesting is bounded already.
const char* Unrepresentable(const rapidjson::Value& value) {
  if (value.IsDouble() && !std::isfinite(value.GetDouble()))
    return rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig);
  if (value.IsArray()) {
    for (const rapidjson::Value& item : value.GetArray())
      if (const char* why = Unrepresentable(item)) return why;
  } else if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      if (std::memchr(member.name.GetString(), 0, member.name.GetStringLength()) != nullptr)
        return "Object key holds a zero byte.";
      if (const char* why = Unrepresentable(member.value)) return why;
    }
  }
  return nullptr;
}

}  // namespace

bool ParseJsonText(std::string_view text, rapidjson::Document* out, std::string* error) {
  if (!NestingWithin(text, kMaxNesting)) {
    *error = "JSON nested deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }
  out->Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.data(),
                                                                                     text.size());
  if (out->HasParseError()) {
    *error = std::string(rapidjson::GetParseError_En(out->GetParseError())) + " at offset " +
             std::to_string(out->GetErrorOffset());
    return false;
  }
  if (const char* why = Unrepresentable(*out)) {
    *error = why;
    return false;
  }
  return true;
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace arx::devhost
