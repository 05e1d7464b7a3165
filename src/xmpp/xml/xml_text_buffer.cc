/*
 * Handles the appends that the inline path declines: long pieces and those that do not fit.
 */
#include "xmpp/xml/xml_text_buffer.h"

#include <algorithm>
#include <cstring>

namespace arx::xmpp {

void XmlTextBuffer::AppendLong(const char* text, size_t length) {
  if (length > capacity_ - size_) {
    // Doubling keeps repeated appends cheap: 300 bytes added to a full 256-byte buffer give
    // max(512, 556, 256) = 556.
    size_t capacity = std::max({capacity_ * 2, size_ + length, size_t{256}});
    std::unique_ptr<char[]> data(new char[capacity]);
    // On the first growth there is no old storage to copy from.
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  if (length != 0) std::memcpy(data_.get() + size_, text, length);
  size_ += length;
}

}  // namespace arx::xmpp
