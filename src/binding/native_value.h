// Exchange between BindingProperty and the interface form NativeValue, and the
// plugin's allocator for everything the plugin hands to the host.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/binding_property.h"
#include "binding/binding_result.h"
#include "plx/host_interface.h"

namespace arx::binding {

class BindingRegistry;

// The plugin's allocator for interface buffers; NativeFree accepts null.
void* NativeAllocate(size_t size);
void NativeFree(void* block);
// An owned, zero-terminated copy of `text`.
char* NativeCopyText(std::string_view text);

// Fills `out` (overwritten, not released) with owned copies of `value`.
// Enumerations cross as their registered name when `registry` is given and
// the value has a name, otherwise as their number.
void ToNativeValue(const BindingProperty& value, const BindingRegistry* registry, NativeValue* out);

// Releases what `value` owns and zeroes it (kind 0). Borrowed texts and blobs
// and keys whose key-owned byte is 0 are left alone.
void ReleaseNativeValue(NativeValue* value);

// Converts the interface form into `out`; fails on kinds outside 0..10 and on
// records whose arrays are missing.
void FromNativeValue(const NativeValue& value, BindingProperty& out, BindingResult& result);
BindingResult FromNativeValue(const NativeValue& value);

}  // namespace arx::binding
