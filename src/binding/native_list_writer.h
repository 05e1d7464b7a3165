// Writes a list of records into the interface form one record at a time, as a store hands
// them out under its lock: no vector of copies of the records first, and no value tree. The
// value is the one MakeNativeValue makes of the vector of the same records. Texts written may
// be replaced afterwards (the sanitizer's answers), read in place through Item and Member.
//
// Not thread-safe; the value it finishes is owned by the caller.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "binding/binding_registry.h"
#include "binding/binding_result.h"
#include "binding/native_conversion.h"
#include "binding/native_value.h"
#include "binding/native_writer.h"
#include "plx/host_interface.h"

namespace arx::binding {

// The member `name` of a structure; null when `structure` is none or has no such member.
NativeValue* NativeMember(NativeValue* structure, std::string_view name);
// The text of a string value; empty for any other kind.
std::string_view NativeText(const NativeValue& value);

template <class T>
class NativeListWriter {
 public:
  explicit NativeListWriter(const BindingRegistry* registry)
      : writer_(registry), registry_(registry) {}
  // At most `count` records are to come; called once, before the first Add.
  void Start(size_t count) {
    count_ = count;
    if (count_ == 0) return;
    type_ = FindRegisteredType<T>(registry_);
    // The pool's first chunk holds the array of records: the root block its release starts at.
    writer_.StartPool(count_ * 64);
    items_ = writer_.AllocateValues(count_);
  }
  ~NativeListWriter() {
    if (!finished_ && writer_.has_pool()) writer_.DiscardPool();
  }
  NativeListWriter(const NativeListWriter&) = delete;
  NativeListWriter& operator=(const NativeListWriter&) = delete;

  // Writes the next record; records past Start's count are dropped.
  void Add(const T& record) {
    if (added_ == count_ || !result_.ok()) return;
    WriteNativeRecord(&record, type_, writer_, &items_[added_++],
                      ConversionContext{registry_, "<result>", &result_});
  }
  size_t size() const { return added_; }
  NativeValue* Item(size_t index) { return index < added_ ? &items_[index] : nullptr; }
  // Writes `text` in place of what `value` holds.
  void SetText(NativeValue* value, std::string_view text) { writer_.WriteText(text, value); }

  // Hands the list to `out` (overwritten, not released); on failure `out` is empty and the
  // failure is returned.
  BindingResult Finish(NativeValue* out) {
    finished_ = true;
    std::memset(out, 0, sizeof(*out));
    if (!result_.ok()) {
      if (writer_.has_pool()) writer_.DiscardPool();
      return result_;
    }
    out->kind = kNativeCollection;
    out->u.list.count = static_cast<uint32_t>(added_);
    out->u.list.items = items_;
    return result_;
  }

 private:
  NativeWriter writer_;
  const BindingRegistry* registry_;
  const RegisteredType* type_ = nullptr;
  size_t count_ = 0;
  size_t added_ = 0;
  NativeValue* items_ = nullptr;
  BindingResult result_;
  bool finished_ = false;
};

}  // namespace arx::binding
