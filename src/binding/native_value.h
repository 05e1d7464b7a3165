// Exchange between BindingProperty and the interface form NativeValue.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/binding_property.h"
#include "binding/binding_result.h"
#include "binding/native_block_pool.h"
#include "plx/host_interface.h"

namespace arx::binding {

class BindingRegistry;

// Fills `out` (overwritten, not released) with owned copies of `value`.
// Enumerations cross as their registered name when `registry` is given and
// the value has a name, otherwise as their number. A collection or structure
// is written into one block pool, keys of the same name sharing one copy; its
// release frees the pool at once.
void ToNativeValue(const BindingProperty& value, const BindingRegistry* registry, NativeValue* out);

// Releases what `value` owns and zeroes it (kind 0). Borrowed texts and blobs
// and keys whose key-owned byte is 0 are left alone; a value whose top-level
// array roots a block pool releases the pool.
void ReleaseNativeValue(NativeValue* value);

// A NativeValue this side owns, released with ReleaseNativeValue when it goes.
class OwnedNativeValue {
 public:
  OwnedNativeValue() = default;
  ~OwnedNativeValue() { ReleaseNativeValue(&value_); }
  OwnedNativeValue(OwnedNativeValue&& other) noexcept : value_(other.Release()) {}
  OwnedNativeValue& operator=(OwnedNativeValue&& other) noexcept {
    if (this != &other) {
      ReleaseNativeValue(&value_);
      value_ = other.Release();
    }
    return *this;
  }

  NativeValue* get() { return &value_; }
  const NativeValue& value() const { return value_; }
  // Hands the value over; the empty value stays behind.
  NativeValue Release() {
    NativeValue value = value_;
    value_ = NativeValue{};
    return value;
  }

 private:
  NativeValue value_{};
};

// Converts the interface form into `out`; fails on kinds outside 0..10 and on
// records whose arrays are missing.
void FromNativeValue(const NativeValue& value, BindingProperty& out, BindingResult& result);
BindingResult FromNativeValue(const NativeValue& value);

}  // namespace arx::binding
