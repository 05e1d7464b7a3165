#include "binding/native_value.h"

#include <cstring>
#include <new>

#include "binding/binding_registry.h"
#include "binding/text_format.h"

namespace arx::binding {

void* NativeAllocate(size_t size) { return ::operator new(size ? size : 1); }

void NativeFree(void* block) { ::operator delete(block); }

char* NativeCopyText(std::string_view text) {
  auto* copy = static_cast<char*>(NativeAllocate(text.size() + 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

namespace {

void SetOwnedString(std::string_view text, NativeValue* out) {
  out->kind = kNativeStringOwned;
  out->u.str.data = NativeCopyText(text);
  out->u.str.length = static_cast<uint32_t>(text.size());
}

}  // namespace

void ToNativeValue(const BindingProperty& value, const BindingRegistry* registry,
                   NativeValue* out) {
  std::memset(out, 0, sizeof(*out));
  switch (value.kind()) {
    case PropertyKind::kEmpty:
      break;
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
    case PropertyKind::kString:
      SetOwnedString(value.string_value(), out);
      break;
    case PropertyKind::kBlob: {
      auto bytes = value.blob_value();
      out->kind = kNativeBlobOwned;
      out->u.blob.length = static_cast<uint32_t>(bytes.size());
      if (!bytes.empty()) {
        out->u.blob.data = static_cast<uint8_t*>(NativeAllocate(bytes.size()));
        std::memcpy(out->u.blob.data, bytes.data(), bytes.size());
      }
      break;
    }
    case PropertyKind::kEnum: {
      EnumValue e = value.enum_value();
      const EnumValueDescription* named = registry && e.type ? e.type->FindValue(e.value) : nullptr;
      if (named) {
        SetOwnedString(named->name, out);
      } else {
        out->kind = kNativeSigned;
        out->u.i64 = e.value;
      }
      break;
    }
    case PropertyKind::kCollection: {
      auto elements = value.elements();
      out->kind = kNativeCollection;
      out->u.list.count = static_cast<uint32_t>(elements.size());
      if (!elements.empty()) {
        out->u.list.items =
            static_cast<NativeValue*>(NativeAllocate(elements.size() * sizeof(NativeValue)));
        for (size_t i = 0; i < elements.size(); ++i) {
          ToNativeValue(elements[i], registry, &out->u.list.items[i]);
        }
      }
      break;
    }
    case PropertyKind::kStructure: {
      const MemberMap& members = value.members();
      out->kind = kNativeStructure;
      out->u.record.count = static_cast<uint32_t>(members.size());
      if (!members.empty()) {
        auto* fields =
            static_cast<NativeField*>(NativeAllocate(members.size() * sizeof(NativeField)));
        std::memset(fields, 0, members.size() * sizeof(NativeField));
        size_t i = 0;
        for (const auto& [key, member] : members) {
          fields[i].key = NativeCopyText(key.view());
          fields[i].keyOwned = 1;
          ToNativeValue(member, registry, &fields[i].value);
          ++i;
        }
        out->u.record.fields = fields;
      }
      break;
    }
  }
}

void ReleaseNativeValue(NativeValue* value) {
  if (!value) return;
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
