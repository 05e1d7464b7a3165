// Wiping of memory that held a password or token, so that a secret does not
// linger in freed heap blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace arx::xmpp {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void SecureWipe(void* data, size_t size);

// Overwrites the whole storage of the string (its capacity, not only its size)
// and leaves it empty.
void SecureWipe(std::string& text);

// Allocator that wipes every block before handing it back, so that growing a
// container does not leave copies of its old content behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, size_t count) noexcept {
    SecureWipe(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A string whose heap storage is wiped when it is freed or reallocated. The
// short-string buffer inside the object is not covered: owners wipe it with
// SecureWipe before destruction.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

void SecureWipe(SecureString& text);

}  // namespace arx::xmpp
