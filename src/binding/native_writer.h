// Writes values into the interface form, every buffer of a collection or
// structure carved out of one block pool that the value's release frees at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/binding_property.h"
#include "binding/native_block_pool.h"
#include "plx/host_interface.h"

namespace arx::binding {

class BindingRegistry;

// Enumerations cross as their registered name when the writer has a registry
// and the value has a name, otherwise as their number. Member names are copied
// once per writer and shared by every member of that name.
class NativeWriter {
 public:
  explicit NativeWriter(const BindingRegistry* registry) : registry_(registry) {}
  ~NativeWriter();
  NativeWriter(const NativeWriter&) = delete;
  NativeWriter& operator=(const NativeWriter&) = delete;

  // Writes a whole value; `out` is zeroed.
  void WriteRoot(const BindingProperty& value, NativeValue* out);

  // Steps for writing native data straight into the pool, without a value
  // first. StartPool makes the pool; its first allocation is the root block.
  void StartPool(size_t first_bytes) { pool_ = NativeBlockPool::Create(first_bytes); }
  bool has_pool() const { return pool_ != nullptr; }
  // Frees everything written so far (after a failure).
  void DiscardPool();
  void* Allocate(size_t size) { return pool_->Allocate(size); }
  // A zeroed array of `count` values or fields.
  NativeValue* AllocateValues(size_t count);
  NativeField* AllocateFields(size_t count);
  char* CopyText(std::string_view text) { return pool_->CopyText(text); }
  // A string of `text`; `out` is zeroed.
  void WriteText(std::string_view text, NativeValue* out);
  // The name of `enum_value` of `type`, or null when it has none (or the
  // writer has no registry).
  const char* EnumName(int32_t enum_value, const RegisteredType* type) const;
  // A value nested in a pooled one; `out` is zeroed.
  void Write(const BindingProperty& value, NativeValue* out);
  // The pool's copy of a member name, made on the first use of `id`, an
  // object that stands for the name for as long as the writer lives.
  char* Key(const void* id, std::string_view text);

 private:
  struct KeySlot {
    const void* id;
    char* copy;
  };

  const char* EnumName(const BindingProperty& value) const;
  static void SetText(std::string_view text, char* copy, NativeValue* out);
  // Kinds without buffers.
  static void WriteScalar(const BindingProperty& value, NativeValue* out);
  static size_t Slot(const void* id);
  void GrowKeys();

  static constexpr size_t kRecentKeys = 16;

  const BindingRegistry* registry_;
  NativeBlockPool* pool_ = nullptr;
  // In front of the table: the members of a list's records repeat a handful of names.
  KeySlot recent_[kRecentKeys] = {};
  KeySlot* keys_ = nullptr;
  size_t key_capacity_ = 0;
  size_t key_count_ = 0;
};

}  // namespace arx::binding
