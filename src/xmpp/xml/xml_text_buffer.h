// Text gathered piece by piece while a document is parsed. A run of character data with
// entities in it reaches the parser as many small pieces (one per entity), so appending
// must cost next to nothing; the buffer keeps its capacity from one text to the next.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace arx::xmpp {

class XmlTextBuffer {
 public:
  XmlTextBuffer() = default;
  XmlTextBuffer(const XmlTextBuffer&) = delete;
  XmlTextBuffer& operator=(const XmlTextBuffer&) = delete;

  void Append(const char* text, size_t length) {
    // Most pieces are a word between two entities: copied inline, without a call, so that
    // the common path needs no stack frame.
    if (length <= kShortPiece && length <= capacity_ - size_) {
      CopyShort(data_.get() + size_, text, length);
      size_ += length;
      return;
    }
    AppendLong(text, length);
  }
  void Clear() { size_ = 0; }
  // Empties the buffer, and frees its storage when a long text left it larger than texts
  // usually need, so that one large stanza does not hold memory for the rest of the stream.
  void Trim() {
    size_ = 0;
    if (capacity_ > kKeptCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  size_t capacity() const { return capacity_; }

 private:
  static constexpr size_t kShortPiece = 16;
  static constexpr size_t kKeptCapacity = 64 * 1024;

  // Up to kShortPiece bytes as two overlapping moves of fixed size.
  static void CopyShort(char* out, const char* in, size_t length) {
    if (length >= 8) {
      std::memcpy(out, in, 8);
      std::memcpy(out + length - 8, in + length - 8, 8);
    } else if (length >= 4) {
      std::memcpy(out, in, 4);
      std::memcpy(out + length - 4, in + length - 4, 4);
    } else if (length > 0) {
      out[0] = in[0];
      out[length / 2] = in[length / 2];
      out[length - 1] = in[length - 1];
    }
  }

  void AppendLong(const char* text, size_t length);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace arx::xmpp
