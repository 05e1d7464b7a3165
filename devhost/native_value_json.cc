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

bool Convert(const NativeValue& value, rapidjson::Value* out,
             rapidjson::Document::AllocatorType& allocator, int depth, std::string* error) {
  if (!NativeNodeAcceptable(value, depth, error)) return false;
  switch (value.kind) {
    case kNativeEmpty:
      out->SetNull();
      return true;
    case kNativeBool:
      out->SetBool(value.u.boolean != 0);
      return true;
    case kNativeSigned:
      out->SetInt64(value.u.i64);
      return true;
    case kNativeUnsigned:
      out->SetUint64(value.u.u64);
      return true;
    case kNativeFloat:
      // JSON has no text for these; null is what a browser would make of them too.
      if (std::isfinite(value.u.f64)) {
        out->SetDouble(value.u.f64);
      } else {
        out->SetNull();
      }
      return true;
    case kNativeStringBorrowed:
    case kNativeStringOwned:
      if (value.u.str.data == nullptr) {
        out->SetString("", 0, allocator);
      } else {
        out->SetString(value.u.str.data, value.u.str.length, allocator);
      }
      return true;
    case kNativeBlobBorrowed:
    case kNativeBlobOwned: {
      std::string text = BlobText(value);
      out->SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
      return true;
    }
    case kNativeCollection:
      out->SetArray();
      out->Reserve(value.u.list.count, allocator);
      for (uint32_t i = 0; i < value.u.list.count; ++i) {
        rapidjson::Value item;
        if (!Convert(value.u.list.items[i], &item, allocator, depth + 1, error)) return false;
        out->PushBack(item, allocator);
      }
      return true;
    case kNativeStructure:
      out->SetObject();
      for (uint32_t i = 0; i < value.u.record.count; ++i) {
        const NativeField& field = value.u.record.fields[i];
        rapidjson::Value member;
        if (!Convert(field.value, &member, allocator, depth + 1, error)) return false;
        rapidjson::Value key;
        key.SetString(field.key == nullptr ? "" : field.key, allocator);
        out->AddMember(key, member, allocator);
      }
      return true;
  }
  return false;
}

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
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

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
  return Convert(value, out, allocator, 0, error);
}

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
        field.keyOwned = 1;
        field.value = JsonToNative(it->value);
      }
      break;
    }
  }
  return out;
}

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
  std::memset(value, 0, sizeof(*value));
}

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
  return true;
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace arx::devhost
