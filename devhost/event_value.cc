/*
 * Builds the value shared by an event's deliveries, either from JSON or as a deep copy of a
 * plugin's value. The copy takes two passes: CopySize checks the tree and adds up its bytes, then
 * CopyWriter fills one block of exactly that size. Both must visit the same nodes and count the
 * same lengths, so a change to one needs the same change in the other. The destructor releases the
 * value in the way it was built.
 */
#include "devhost/event_value.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "binding/base64.h"
#include "devhost/native_value_json.h"

namespace arx::devhost {
namespace {

// Sizes a copy: arrays of values and fields first (kept aligned), texts after them.
struct CopySize {
  // For a structure with the one field "a" holding "hi", arrays is the size of one NativeField and
  // texts is 2 + 3 = 5, as both texts get a closing zero byte.
  size_t arrays = 0;
  size_t texts = 0;
  std::string* error;

  bool Add(const NativeValue& value, int depth) {
    // The same limits and refusals as the conversion to JSON.
    if (!NativeNodeAcceptable(value, depth, error)) return false;
    switch (value.kind) {
      case kNativeStringBorrowed:
      case kNativeStringOwned:
        texts += (value.u.str.data ? value.u.str.length : 0) + 1;
        return true;
      case kNativeBlobBorrowed:
      case kNativeBlobOwned:
        // Blobs are measured by their base64 length, since they are written as text: 3 bytes take
        // 4 characters and the zero byte.
        texts += (value.u.blob.data ? binding::Base64Length(value.u.blob.length) : 0) + 1;
        return true;
      case kNativeCollection:
        arrays += value.u.list.count * sizeof(NativeValue);
        for (uint32_t i = 0; i < value.u.list.count; ++i) {
          if (!Add(value.u.list.items[i], depth + 1)) return false;
        }
        return true;
      case kNativeStructure:
        arrays += value.u.record.count * sizeof(NativeField);
        for (uint32_t i = 0; i < value.u.record.count; ++i) {
          const NativeField& field = value.u.record.fields[i];
          texts += (field.key ? std::strlen(field.key) : 0) + 1;
          if (!Add(field.value, depth + 1)) return false;
        }
        return true;
      default:
        return true;  // no buffers
    }
  }
};

// Writes a copy that CopySize has measured and found sound.
struct CopyWriter {
  char* arrays;
  char* texts;

  char* Text(const char* data, size_t length) {
    char* copy = texts;
    // The length test keeps a null data pointer away from memcpy; an empty text still takes one
    // byte, as CopySize counted.
    if (length) std::memcpy(copy, data, length);
    copy[length] = '\0';
    texts += length + 1;
    return copy;
  }
  void SetText(char* copy, size_t length, NativeValue* out) {
    out->kind = kNativeStringOwned;
    out->u.str.data = copy;
    out->u.str.length = static_cast<uint32_t>(length);
  }

  void Write(const NativeValue& value, NativeValue* out) {
    // Zeroing first gives defined contents to the cases that return without setting a kind.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    switch (value.kind) {
      case kNativeEmpty:
        return;
      case kNativeBool:
        out->kind = kNativeBool;
        out->u.boolean = value.u.boolean != 0;
        return;
      case kNativeSigned:
        out->kind = kNativeSigned;
        out->u.i64 = value.u.i64;
        return;
      case kNativeUnsigned:
        // Numbers up to 9223372036854775807 are stored as signed and larger ones stay unsigned, so
        // 5 has the same kind whichever way the plugin sent it.
        if (value.u.u64 <= static_cast<uint64_t>(INT64_MAX)) {
          out->kind = kNativeSigned;
          out->u.i64 = static_cast<int64_t>(value.u.u64);
        } else {
          out->kind = kNativeUnsigned;
          out->u.u64 = value.u.u64;
        }
        return;
      case kNativeFloat:
        // An infinity or NaN leaves the zeroed, empty value in place.
        if (std::isfinite(value.u.f64)) {
          out->kind = kNativeFloat;
          out->u.f64 = value.u.f64;
        }
        return;
      case kNativeStringBorrowed:
      case kNativeStringOwned: {
        size_t length = value.u.str.data ? value.u.str.length : 0;
        SetText(Text(value.u.str.data, length), length, out);
        return;
      }
      case kNativeBlobBorrowed:
      case kNativeBlobOwned: {
        std::string text = BlobText(value);
        SetText(Text(text.data(), text.size()), text.size(), out);
        return;
      }
      case kNativeCollection: {
        out->kind = kNativeCollection;
        uint32_t count = value.u.list.count;
        out->u.list.count = count;
        if (count == 0) return;
        auto* items = reinterpret_cast<NativeValue*>(arrays);
        // The whole array is claimed before its items are written, because nested collections take
        // their own arrays from the same cursor.
        arrays += count * sizeof(NativeValue);
        out->u.list.items = items;
        for (uint32_t i = 0; i < count; ++i) Write(value.u.list.items[i], &items[i]);
        return;
      }
      case kNativeStructure: {
        out->kind = kNativeStructure;
        uint32_t count = value.u.record.count;
        out->u.record.count = count;
        if (count == 0) return;
        auto* fields = reinterpret_cast<NativeField*>(arrays);
        arrays += count * sizeof(NativeField);
        out->u.record.fields = fields;
        for (uint32_t i = 0; i < count; ++i) {
          const NativeField& field = value.u.record.fields[i];
          NativeField& copy = fields[i];
          std::memset(static_cast<void*>(&copy), 0, sizeof(copy));
          // A null key becomes an empty text, matching the single byte that CopySize counts for
          // it.
          copy.key = field.key ? Text(field.key, std::strlen(field.key)) : Text("", 0);
          copy.keyOwned = 1;
          Write(field.value, &copy.value);
        }
        return;
      }
    }
  }
};

}  // namespace

std::shared_ptr<const EventValue> EventValue::FromJson(const rapidjson::Value& json) {
  std::shared_ptr<EventValue> value(new EventValue);
  // The nodes made here are released by ReleaseHostValue, which is why from_json_ is set.
  value->value_ = JsonToNative(json);
  value->from_json_ = true;
  return value;
}

std::shared_ptr<const EventValue> EventValue::FromPlugin(const NativeValue& value,
                                                         std::string* error) {
  CopySize size{.error = error};
  // Nothing has been allocated yet when a value is refused, and the reason is already in error.
  if (!size.Add(value, 0)) return nullptr;
  std::shared_ptr<EventValue> copy(new EventValue);
  // Arrays of both types follow one another in the block in any order. Each size being a multiple
  // of the other's alignment keeps them aligned without padding; texts need none and so come last.
  static_assert(sizeof(NativeValue) % alignof(NativeField) == 0 &&
                sizeof(NativeField) % alignof(NativeValue) == 0);
  // A number, a boolean or an empty collection needs no block, and the writer then never touches
  // its null cursors.
  if (size.arrays + size.texts > 0) {
    copy->block_ = std::malloc(size.arrays + size.texts);
    if (!copy->block_) {
      *error = "out of memory";
      return nullptr;
    }
  }
  char* block = static_cast<char*>(copy->block_);
  CopyWriter writer{block, block + size.arrays};
  writer.Write(value, &copy->value_);
  return copy;
}

EventValue::~EventValue() {
  // A value from a plugin must not go through ReleaseHostValue: its texts and keys are marked as
  // owned, but they lie inside block_ and go with it in one free. For a value from JSON block_ is
  // null, which free ignores.
  if (from_json_) ReleaseHostValue(&value_);
  std::free(block_);
}

}  // namespace arx::devhost
