/*
 * Turns a BindingProperty tree into native values. WriteRoot gives a lone string or blob its own
 * buffer and starts a pool for a non-empty collection or structure, which Write then fills
 * recursively. Code that writes native data directly must call StartPool first, because the
 * allocation, text and key steps use the pool unchecked. Key's cached name copies live in that
 * pool, so cache and pool are dropped together.
 */
#include "binding/native_writer.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "binding/binding_registry.h"

namespace arx::binding {

// Frees only the key table. The pool stays, because finished values point into it.
NativeWriter::~NativeWriter() { ::operator delete(keys_); }

void NativeWriter::WriteRoot(const BindingProperty& value, NativeValue* out) {
  switch (value.kind()) {
    case PropertyKind::kString:
      SetText(value.string_value(), NativeCopyText(value.string_value()), out);
      return;
    case PropertyKind::kBlob: {
      auto bytes = value.blob_value();
      out->kind = kNativeBlobOwned;
      out->u.blob.length = static_cast<uint32_t>(bytes.size());
      if (!bytes.empty()) {
        out->u.blob.data = static_cast<uint8_t*>(NativeAllocate(bytes.size()));
        std::memcpy(out->u.blob.data, bytes.data(), bytes.size());
      }
      return;
    }
    case PropertyKind::kEnum:
      if (const char* name = EnumName(value)) {
        SetText(name, NativeCopyText(name), out);
        return;
      }
      break;
    case PropertyKind::kCollection:
    case PropertyKind::kStructure:
      // An empty list or record needs no pool: WriteScalar sets the kind, and the zeroed `out`
      // already holds count 0 and a null array.
      if (value.size() != 0) {
        // A rough guess of the whole; the pool grows when it is short.
        StartPool(value.size() * 64);
        Write(value, out);
        return;
      }
      break;
    default:
      break;
  }
  WriteScalar(value, out);
}

// Forgets the cached names too, since their copies lie in the pool and a later Key would return
// freed text. The table keeps its capacity; zeroed ids mark its slots empty.
void NativeWriter::DiscardPool() {
  if (pool_) pool_->Release();
  pool_ = nullptr;
  key_count_ = 0;
  if (keys_) std::memset(static_cast<void*>(keys_), 0, key_capacity_ * sizeof(KeySlot));
  std::memset(static_cast<void*>(recent_), 0, sizeof(recent_));
}

// Zeroing matters because Write sets only what it needs: an empty blob or nested list keeps its
// null pointer.
NativeValue* NativeWriter::AllocateValues(size_t count) {
  auto* values = static_cast<NativeValue*>(pool_->Allocate(count * sizeof(NativeValue)));
  std::memset(static_cast<void*>(values), 0, count * sizeof(NativeValue));
  return values;
}

NativeField* NativeWriter::AllocateFields(size_t count) {
  auto* fields = static_cast<NativeField*>(pool_->Allocate(count * sizeof(NativeField)));
  std::memset(static_cast<void*>(fields), 0, count * sizeof(NativeField));
  return fields;
}

void NativeWriter::WriteText(std::string_view text, NativeValue* out) {
  SetText(text, pool_->CopyText(text), out);
}

// The returned text belongs to the type's description, so the writers copy it before storing it.
const char* NativeWriter::EnumName(int32_t enum_value, const RegisteredType* type) const {
  const EnumValueDescription* named = registry_ && type ? type->FindValue(enum_value) : nullptr;
  return named ? named->name.c_str() : nullptr;
}

const char* NativeWriter::EnumName(const BindingProperty& value) const {
  EnumValue e = value.enum_value();
  return EnumName(e.value, e.type);
}

void NativeWriter::SetText(std::string_view text, char* copy, NativeValue* out) {
  out->kind = kNativeStringOwned;
  out->u.str.data = copy;
  out->u.str.length = static_cast<uint32_t>(text.size());
}

void NativeWriter::WriteScalar(const BindingProperty& value, NativeValue* out) {
  switch (value.kind()) {
    case PropertyKind::kBool:
      out->kind = kNativeBool;
      out->u.boolean = value.bool_value() ? 1 : 0;
      break;
    case PropertyKind::kSigned:
      out->kind = kNativeSigned;
      out->u.i64 = value.signed_value();
      break;
    case PropertyKind::kUnsigned:
      out->kind = kNativeUnsigned;
      out->u.u64 = value.unsigned_value();
      break;
    case PropertyKind::kFloat:
      out->kind = kNativeFloat;
      out->u.f64 = value.float_value();
      break;
    case PropertyKind::kEnum:
      out->kind = kNativeSigned;
      out->u.i64 = value.enum_value().value;
      break;
    case PropertyKind::kCollection:
      out->kind = kNativeCollection;
      break;
    case PropertyKind::kStructure:
      out->kind = kNativeStructure;
      break;
    default:
      break;
  }
}

void NativeWriter::Write(const BindingProperty& value, NativeValue* out) {
  switch (value.kind()) {
    case PropertyKind::kString:
      WriteText(value.string_value(), out);
      break;
    case PropertyKind::kBlob: {
      auto bytes = value.blob_value();
      out->kind = kNativeBlobOwned;
      out->u.blob.length = static_cast<uint32_t>(bytes.size());
      if (!bytes.empty()) {
        out->u.blob.data = static_cast<uint8_t*>(pool_->Allocate(bytes.size()));
        std::memcpy(out->u.blob.data, bytes.data(), bytes.size());
      }
      break;
    }
    case PropertyKind::kEnum:
      if (const char* name = EnumName(value)) {
        SetText(name, pool_->CopyText(name), out);
      } else {
        WriteScalar(value, out);
      }
      break;
    case PropertyKind::kCollection: {
      auto elements = value.elements();
      out->kind = kNativeCollection;
      out->u.list.count = static_cast<uint32_t>(elements.size());
      if (elements.empty()) break;
      // Allocated before the elements are written, so that a root value's array is the pool's
      // first allocation, where its release starts.
      NativeValue* items = AllocateValues(elements.size());
      out->u.list.items = items;
      for (size_t i = 0; i < elements.size(); ++i) Write(elements[i], &items[i]);
      break;
    }
    case PropertyKind::kStructure: {
      const MemberMap& members = value.members();
      out->kind = kNativeStructure;
      out->u.record.count = static_cast<uint32_t>(members.size());
      if (members.empty()) break;
      NativeField* fields = AllocateFields(members.size());
      out->u.record.fields = fields;
      NativeField* field = fields;
      for (const auto& [key, member] : members) {
        // Interned member names stand for their text.
        field->key = Key(key.text(), key.view());
        field->keyOwned = 1;
        Write(member, &field->value);
        ++field;
      }
      break;
    }
    default:
      WriteScalar(value, out);
      break;
  }
}

// Matches on the pointer, not the text, so equal names under two ids are copied twice. While
// key_count_ is 0, the recent slots alone hold every name copied so far.
char* NativeWriter::Key(const void* id, std::string_view text) {
  // Ids 0x1230 and 0x1330 shift to 0x123 and 0x133 and both land in slot 3; such a clash is what
  // first fills the table.
  KeySlot& recent = recent_[(reinterpret_cast<uintptr_t>(id) >> 4) % kRecentKeys];
  if (recent.id == id) return recent.copy;
  if (key_count_ == 0) {
    // A record's handful of names usually fit the recent slots alone: the table is made only
    // once two names meet in one slot, and then takes every name copied so far.
    if (!recent.id) {
      recent = KeySlot{id, pool_->CopyText(text)};
      return recent.copy;
    }
    if (key_capacity_ == 0) GrowKeys();
    // At most 16 names move into at least 32 slots, so no growth check is needed here. The new
    // `id` is not among them, or its recent slot would have matched; the search below adds it.
    for (const KeySlot& slot : recent_) {
      if (!slot.id) continue;
      size_t mask = key_capacity_ - 1;
      size_t i = Slot(slot.id) & mask;
      while (keys_[i].id) i = (i + 1) & mask;
      keys_[i] = slot;
      ++key_count_;
    }
  }
  // Keeps the table at most half full, so the probe always reaches an empty slot and ends. With 32
  // slots 16 names fit; the next search sees 17 * 2 = 34 and doubles the table first.
  if ((key_count_ + 1) * 2 > key_capacity_) GrowKeys();
  size_t mask = key_capacity_ - 1;
  for (size_t i = Slot(id) & mask;; i = (i + 1) & mask) {
    if (keys_[i].id == id) {
      recent = keys_[i];
      return recent.copy;
    }
    if (!keys_[i].id) {
      keys_[i] = KeySlot{id, pool_->CopyText(text)};
      ++key_count_;
      recent = keys_[i];
      return recent.copy;
    }
  }
}

size_t NativeWriter::Slot(const void* id) {
  // The shift applies to the product, keeping its upper 32 bits; callers mask the result down to
  // the table's size.
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(id) >> 4) * 0x9e3779b97f4a7c15ull >> 32);
}

// Capacity starts at 32 and doubles, staying a power of two so that `capacity - 1` works as a
// mask. Entries are placed anew because the mask widens: a Slot of 40 starts at 8 among 32 but at
// 40 among 64. The copied texts do not move.
void NativeWriter::GrowKeys() {
  size_t capacity = key_capacity_ ? key_capacity_ * 2 : 32;
  auto* keys = static_cast<KeySlot*>(::operator new(capacity * sizeof(KeySlot)));
  std::memset(static_cast<void*>(keys), 0, capacity * sizeof(KeySlot));
  for (size_t i = 0; i < key_capacity_; ++i) {
    if (!keys_[i].id) continue;
    size_t j = Slot(keys_[i].id) & (capacity - 1);
    while (keys[j].id) j = (j + 1) & (capacity - 1);
    keys[j] = keys_[i];
  }
  ::operator delete(keys_);
  keys_ = keys;
  key_capacity_ = capacity;
}

}  // namespace arx::binding
