#include "binding/msgpack_reader.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "binding/nesting_limit.h"
#include "binding/text_format.h"
#include "binding/utf8.h"

namespace arx::binding {
namespace {

class MessagePackReader {
 public:
  MessagePackReader(std::span<const uint8_t> bytes, BindingResult& result)
      : data_(bytes.data()), size_(bytes.size()), result_(result) {}

  size_t position() const { return pos_; }

  void Run(BindingProperty& root) {
    if (size_ == 0) return;
    bool done = false;
    while (!done && result_.ok()) {
      BindingProperty* slot = &root;
      if (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.is_map && top.expect_key) {
          ReadKey(top);
          continue;
        }
        // A collection gets its new element before the value's bytes are read; a map's value goes
        // to the member that ReadKey left in `pending`.
        slot = top.is_map ? top.pending : &top.container->Append();
      }
      if (!ReadValue(*slot)) continue;  // a container was opened, or a failure
      done = CompleteValue();
    }
  }

 private:
  // An open container that still waits for elements. Both pointers lead into the tree being built.
  // They can be kept because a container gets no further member while one of its children is open.
  struct Frame {
    BindingProperty* container;
    uint64_t remaining;  // elements, or key and value pairs
    bool is_map;
    bool expect_key;
    BindingProperty* pending;  // member that receives the next value
  };

  void FailTruncated(int bits, size_t at) {
    result_.Fail(FormatText(
        "Invalid MessagePack data. %1-bit integer value at position %2 is truncated.", bits, at));
  }

  // Big-endian number of `width` bytes.
  bool ReadNumber(size_t width, uint64_t& out) {
    // A truncated number consumes nothing, so the reported position is where the number starts.
    if (size_ - pos_ < width) {
      FailTruncated(static_cast<int>(width * 8), pos_);
      return false;
    }
    uint64_t value = 0;
    // The first byte ends up highest: bytes 01 02 give (0x01 << 8) | 0x02 = 258.
    for (size_t i = 0; i < width; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += width;
    out = value;
    return true;
  }

  bool ReadBytes(uint64_t length, bool is_string, std::span<const uint8_t>& out) {
    if (size_ - pos_ < length) {
      if (is_string) {
        result_.Fail(
            FormatText("Invalid MessagePack data. String of size %1 at position %2 is truncated.",
                       length, pos_));
      } else {
        result_.Fail(FormatText(
            "Invalid MessagePack data. Raw bytes of size %1 at position %2 are truncated.", length,
            pos_));
      }
      return false;
    }
    out = {data_ + pos_, static_cast<size_t>(length)};
    // Strings are text as JSON's are: bytes that are not UTF-8 are refused, not repaired.
    if (is_string && !IsValidUtf8({reinterpret_cast<const char*>(out.data()), out.size()})) {
      result_.Fail(FormatText(
          "Invalid MessagePack data. String of size %1 at position %2 is not valid UTF-8.", length,
          pos_));
      return false;
    }
    pos_ += length;
    return true;
  }

  // Length of a str format byte, false when `format` is not a string.
  bool StringLength(uint8_t format, uint64_t& length) {
    if ((format & 0xE0) == 0xA0) {
      length = format & 0x1F;
      return true;
    }
    // False from these reads means a truncated length, which ReadNumber has already reported.
    if (format == 0xD9) return ReadNumber(1, length);
    if (format == 0xDA) return ReadNumber(2, length);
    if (format == 0xDB) return ReadNumber(4, length);
    return false;
  }

  // Reads a key and makes its member the target of the next value. `remaining` is left alone: it
  // counts pairs, and a pair is complete only with its value.
  void ReadKey(Frame& top) {
    uint64_t format = 0;
    if (!ReadNumber(1, format)) return;
    uint64_t length = 0;
    bool is_string = (format & 0xE0) == 0xA0 || format == 0xD9 || format == 0xDA || format == 0xDB;
    if (!is_string) {
      result_.Fail(
          FormatText("Invalid MessagePack data at position %1. Map keys must be strings.", pos_));
      return;
    }
    std::span<const uint8_t> bytes;
    if (!StringLength(static_cast<uint8_t>(format), length) || !ReadBytes(length, true, bytes))
      return;
    std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A repeated key replaces the earlier member.
    top.pending = &(*top.container)[key];
    top.expect_key = false;
  }

  // Reads one value into `slot`. False when it opened a container that still
  // expects elements, or when reading failed.
  bool ReadValue(BindingProperty& slot) {
    uint64_t format = 0;
    if (!ReadNumber(1, format)) return false;
    uint64_t n = 0;
    if (format <= 0x7F || format >= 0xE0) {
      // The byte is the number itself: 0x7F gives 127, 0xE0 gives -32 and 0xFF gives -1.
      slot.SetSigned(static_cast<int8_t>(format));
      return true;
    }
    if ((format & 0xF0) == 0x80) return OpenContainer(slot, format & 0x0F, true);
    if ((format & 0xF0) == 0x90) return OpenContainer(slot, format & 0x0F, false);
    if ((format & 0xE0) == 0xA0 || format == 0xD9 || format == 0xDA || format == 0xDB) {
      std::span<const uint8_t> bytes;
      if (!StringLength(static_cast<uint8_t>(format), n) || !ReadBytes(n, true, bytes))
        return false;
      slot.SetString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return true;
    }
    switch (format) {
      case 0xC0:
        slot.Clear();
        return true;
      case 0xC2:
      case 0xC3:
        slot.SetBool(format == 0xC3);
        return true;
      case 0xC4:
      case 0xC5:
      case 0xC6: {
        std::span<const uint8_t> bytes;
        // The format byte selects a length of 1, 2 or 4 bytes: for 0xC6 the shift is 2, and 1 << 2
        // = 4.
        if (!ReadNumber(size_t{1} << (format - 0xC4), n) || !ReadBytes(n, false, bytes))
          return false;
        slot.SetBlob(bytes);
        return true;
      }
      case 0xCA: {
        if (!ReadNumber(4, n)) return false;
        float f;
        uint32_t bits = static_cast<uint32_t>(n);
        std::memcpy(&f, &bits, sizeof(f));
        slot.SetFloat(f);
        return true;
      }
      case 0xCB: {
        if (!ReadNumber(8, n)) return false;
        double d;
        std::memcpy(&d, &n, sizeof(d));
        slot.SetFloat(d);
        return true;
      }
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        if (!ReadNumber(size_t{1} << (format - 0xCC), n)) return false;
        slot.SetUnsigned(n);
        return true;
      case 0xD0:
        if (!ReadNumber(1, n)) return false;
        // The cast to the width just read brings the sign back: byte 0xFF is 255 in `n` and
        // becomes -1. The wider cases below work the same way.
        slot.SetSigned(static_cast<int8_t>(n));
        return true;
      case 0xD1:
        if (!ReadNumber(2, n)) return false;
        slot.SetSigned(static_cast<int16_t>(n));
        return true;
      case 0xD2:
        if (!ReadNumber(4, n)) return false;
        slot.SetSigned(static_cast<int32_t>(n));
        return true;
      case 0xD3:
        if (!ReadNumber(8, n)) return false;
        slot.SetSigned(static_cast<int64_t>(n));
        return true;
      case 0xDC:
      case 0xDD:
        if (!ReadNumber(format == 0xDC ? 2 : 4, n)) return false;
        return OpenContainer(slot, n, false);
      case 0xDE:
      case 0xDF:
        if (!ReadNumber(format == 0xDE ? 2 : 4, n)) return false;
        return OpenContainer(slot, n, true);
      default:  // 0xC1, extension types
        result_.Fail(FormatText("Invalid MessagePack data at position %1.", pos_));
        return false;
    }
  }

  bool OpenContainer(BindingProperty& slot, uint64_t count, bool is_map) {
    if (is_map) {
      slot.SetStructure();
    } else {
      slot.SetCollection();
    }
    // An empty container is complete at once and takes no nesting level. Pushed as a frame, its
    // count of 0 would wrap around in CompleteValue.
    if (count == 0) return true;
    if (stack_.size() >= kMaxNesting) {
      result_.Fail(FormatText(
          "Invalid MessagePack data at position %1. Containers nest more than %2 levels deep.",
          pos_, kMaxNesting));
      return false;
    }
    // Every element takes at least one byte: reserve no more than could follow.
    if (!is_map) slot.Reserve(static_cast<size_t>(std::min<uint64_t>(count, size_ - pos_)));
    stack_.push_back(Frame{&slot, count, is_map, is_map, nullptr});
    return false;
  }

  // Counts a completed value against the open containers; true when the root
  // value is complete.
  bool CompleteValue() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      top.expect_key = top.is_map;
      // A container that receives its last element is itself a completed value of its parent,
      // hence the loop. In [[1]] the 1 closes the inner array, which in turn closes the outer one.
      if (--top.remaining > 0) return false;
      stack_.pop_back();
    }
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  BindingResult& result_;
  std::vector<Frame> stack_;
};

}  // namespace

BindingResult ReadMessagePack(std::span<const uint8_t> bytes, size_t* consumed) {
  BindingResult result;
  BindingProperty value;
  MessagePackReader reader(bytes, result);
  reader.Run(value);
  // Set on failure too, where it tells how far reading got.
  if (consumed) *consumed = reader.position();
  if (result.ok()) result.value() = std::move(value);
  return result;
}

}  // namespace arx::binding
