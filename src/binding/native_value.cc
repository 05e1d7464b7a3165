#include "binding/native_value.h"

#include <cstring>
#include <new>

#include "binding/binding_registry.h"
#include "binding/text_format.h"

namespace arx::binding {

namespace {

// Writes a value into one block pool. Member names are interned texts of the
// value's context, so each distinct key is copied once and shared by every
// field of that name.
class NativeWriter {
 public:
  explicit NativeWriter(const BindingRegistry* registry) : registry_(registry) {}
  ~NativeWriter() { ::operator delete(keys_); }
  NativeWriter(const NativeWriter&) = delete;
  NativeWriter& operator=(const NativeWriter&) = delete;

  // `out` is zeroed.
  void WriteRoot(const BindingProperty& value, NativeValue* out) {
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
        if (value.size() != 0) {
          // A rough guess of the whole; the pool grows when it is short.
          pool_ = NativeBlockPool::Create(value.size() * 64);
          Write(value, out);
          return;
        }
        break;
      default:
        break;
    }
    WriteScalar(value, out);
  }

 private:
  struct KeySlot {
    const InternedText* name;
    char* copy;
  };

  const char* EnumName(const BindingProperty& value) const {
    EnumValue e = value.enum_value();
    const EnumValueDescription* named = registry_ && e.type ? e.type->FindValue(e.value) : nullptr;
    return named ? named->name.c_str() : nullptr;
  }

  static void SetText(std::string_view text, char* copy, NativeValue* out) {
    out->kind = kNativeStringOwned;
    out->u.str.data = copy;
    out->u.str.length = static_cast<uint32_t>(text.size());
  }

  // Kinds without buffers.
  void WriteScalar(const BindingProperty& value, NativeValue* out) {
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

  // `out` is zeroed; every buffer comes from the pool.
  void Write(const BindingProperty& value, NativeValue* out) {
    switch (value.kind()) {
      case PropertyKind::kString: {
        std::string_view text = value.string_value();
        SetText(text, pool_->CopyText(text), out);
        break;
      }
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
        auto* items =
            static_cast<NativeValue*>(pool_->Allocate(elements.size() * sizeof(NativeValue)));
        std::memset(static_cast<void*>(items), 0, elements.size() * sizeof(NativeValue));
        out->u.list.items = items;
        for (size_t i = 0; i < elements.size(); ++i) Write(elements[i], &items[i]);
        break;
      }
      case PropertyKind::kStructure: {
        const MemberMap& members = value.members();
        out->kind = kNativeStructure;
        out->u.record.count = static_cast<uint32_t>(members.size());
        if (members.empty()) break;
        auto* fields =
            static_cast<NativeField*>(pool_->Allocate(members.size() * sizeof(NativeField)));
        std::memset(static_cast<void*>(fields), 0, members.size() * sizeof(NativeField));
        out->u.record.fields = fields;
        NativeField* field = fields;
        for (const auto& [key, member] : members) {
          field->key = Key(key.text());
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

  // The pool's copy of a member name, made on its first use.
  char* Key(const InternedText* name) {
    if ((key_count_ + 1) * 2 > key_capacity_) GrowKeys();
    size_t mask = key_capacity_ - 1;
    for (size_t i = Slot(name) & mask;; i = (i + 1) & mask) {
      if (keys_[i].name == name) return keys_[i].copy;
      if (!keys_[i].name) {
        keys_[i] = KeySlot{name, pool_->CopyText(name->view())};
        ++key_count_;
        return keys_[i].copy;
      }
    }
  }
  static size_t Slot(const InternedText* name) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(name) >> 4) * 0x9e3779b97f4a7c15ull >>
                               32);
  }
  void GrowKeys() {
    size_t capacity = key_capacity_ ? key_capacity_ * 2 : 32;
    auto* keys = static_cast<KeySlot*>(::operator new(capacity * sizeof(KeySlot)));
    std::memset(static_cast<void*>(keys), 0, capacity * sizeof(KeySlot));
    for (size_t i = 0; i < key_capacity_; ++i) {
      if (!keys_[i].name) continue;
      size_t j = Slot(keys_[i].name) & (capacity - 1);
      while (keys[j].name) j = (j + 1) & (capacity - 1);
      keys[j] = keys_[i];
    }
    ::operator delete(keys_);
    keys_ = keys;
    key_capacity_ = capacity;
  }

  const BindingRegistry* registry_;
  NativeBlockPool* pool_ = nullptr;
  KeySlot* keys_ = nullptr;
  size_t key_capacity_ = 0;
  size_t key_count_ = 0;
};

}  // namespace

void ToNativeValue(const BindingProperty& value, const BindingRegistry* registry,
                   NativeValue* out) {
  std::memset(out, 0, sizeof(*out));
  NativeWriter(registry).WriteRoot(value, out);
}

namespace {

// The block a value's buffers hang from, when it owns one.
void* TopBlock(const NativeValue& value) {
  switch (value.kind) {
    case kNativeStringOwned:
      return value.u.str.data;
    case kNativeBlobOwned:
      return value.u.blob.data;
    case kNativeCollection:
      return value.u.list.items;
    case kNativeStructure:
      return value.u.record.fields;
    default:
      return nullptr;
  }
}

}  // namespace

void ReleaseNativeValue(NativeValue* value) {
  if (!value) return;
  if (NativeBlockPool* pool = NativeBlockPool::PoolOfRoot(TopBlock(*value))) {
    pool->Release();
    std::memset(value, 0, sizeof(*value));
    return;
  }
  switch (value->kind) {
    case kNativeStringOwned:
      NativeFree(value->u.str.data);
      break;
    case kNativeBlobOwned:
      NativeFree(value->u.blob.data);
      break;
    case kNativeCollection:
      if (value->u.list.items) {
        for (uint32_t i = 0; i < value->u.list.count; ++i)
          ReleaseNativeValue(&value->u.list.items[i]);
        NativeFree(value->u.list.items);
      }
      break;
    case kNativeStructure:
      if (value->u.record.fields) {
        for (uint32_t i = 0; i < value->u.record.count; ++i) {
          NativeField& field = value->u.record.fields[i];
          if (field.keyOwned) NativeFree(field.key);
          ReleaseNativeValue(&field.value);
        }
        NativeFree(value->u.record.fields);
      }
      break;
    default:
      break;
  }
  std::memset(value, 0, sizeof(*value));
}

void FromNativeValue(const NativeValue& value, BindingProperty& out, BindingResult& result) {
  if (!result.ok()) return;
  switch (value.kind) {
    case kNativeEmpty:
      out.Clear();
      break;
    case kNativeBool:
      out.SetBool(value.u.boolean != 0);
      break;
    case kNativeSigned:
      out.SetSigned(value.u.i64);
      break;
    case kNativeUnsigned:
      out.SetUnsigned(value.u.u64);
      break;
    case kNativeFloat:
      out.SetFloat(value.u.f64);
      break;
    case kNativeStringBorrowed:
    case kNativeStringOwned:
      // Texts end at their terminating zero.
      out.SetString(value.u.str.data ? std::string_view(value.u.str.data) : std::string_view());
      break;
    case kNativeBlobBorrowed:
    case kNativeBlobOwned:
      if (!value.u.blob.data && value.u.blob.length) {
        result.Fail(FormatText("Invalid native blob: no data for %1 bytes.", value.u.blob.length));
        return;
      }
      out.SetBlob({value.u.blob.data, value.u.blob.data ? value.u.blob.length : 0});
      break;
    case kNativeCollection: {
      if (!value.u.list.items && value.u.list.count) {
        result.Fail(
            FormatText("Invalid native collection: no data for %1 elements.", value.u.list.count));
        return;
      }
      out.SetCollection();
      out.Reserve(value.u.list.count);
      for (uint32_t i = 0; i < value.u.list.count && result.ok(); ++i) {
        FromNativeValue(value.u.list.items[i], out.Append(), result);
      }
      break;
    }
    case kNativeStructure: {
      if (!value.u.record.fields && value.u.record.count) {
        result.Fail(
            FormatText("Invalid native structure: no data for %1 fields.", value.u.record.count));
        return;
      }
      out.SetStructure();
      for (uint32_t i = 0; i < value.u.record.count && result.ok(); ++i) {
        const NativeField& field = value.u.record.fields[i];
        if (!field.key) {
          result.Fail(FormatText("Invalid native structure: field %1 has no name.", i));
          return;
        }
        BindingProperty& member = out[field.key];
        FromNativeValue(field.value, member, result);
      }
      break;
    }
    default:
      result.Fail(FormatText("Invalid native value of kind %1.", value.kind));
      break;
  }
}

BindingResult FromNativeValue(const NativeValue& value) {
  BindingResult result;
  BindingProperty out;
  FromNativeValue(value, out, result);
  if (result.ok()) result.value() = std::move(out);
  return result;
}

}  // namespace arx::binding
