// Assigning values to native fields and making values from native data.
//
// Native types: bool, 8- to 64-bit integers, float, double, std::string,
// BindingProperty (held as is), Blob, std::vector<E>, std::map<std::string, E>,
// registered enumerations (C++ enums) and registered records (other classes).
// Every failure goes into the context's result with the system's own message;
// once the result has failed, later steps do nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/binding_property.h"
#include "binding/binding_registry.h"
#include "binding/binding_result.h"
#include "binding/blob.h"
#include "binding/native_value.h"
#include "binding/native_writer.h"
#include "binding/registered_type.h"
#include "binding/static_type.h"
#include "binding/type_descriptor.h"

namespace arx::binding {

// Names of record fields interned once in the tree being made, so that a list
// of thousands of records neither hashes nor looks up a field name per record.
// It holds a use of each name until it goes, so it must go before the tree.
class FieldNameCache {
 public:
  FieldNameCache() = default;
  ~FieldNameCache();
  FieldNameCache(const FieldNameCache&) = delete;
  FieldNameCache& operator=(const FieldNameCache&) = delete;

  // The name of `field` interned in `texts`; null when the cache serves
  // another tree.
  InternedText* Get(const FieldDescription& field, TextTable& texts);

 private:
  struct Slot {
    const FieldDescription* field;
    InternedText* name;
  };
  void Grow();

  TextTable* texts_ = nullptr;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // power of two
  size_t size_ = 0;
};

// ---- Non-template steps (native_conversion.cc) ----

// Fails with the required-value message.
void FailRequired(const ConversionContext& context);
void AssignBool(const BindingProperty& in, bool& out, const ConversionContext& context);
// Integers within [min, max]; `code` names the type in messages.
bool AssignSigned(const BindingProperty& in, int64_t min, int64_t max, std::string_view type_name,
                  int64_t& out, const ConversionContext& context);
bool AssignUnsigned(const BindingProperty& in, uint64_t max, std::string_view type_name,
                    uint64_t& out, const ConversionContext& context);
// Floating point within the finite range [-max, max].
bool AssignFloating(const BindingProperty& in, double max, std::string_view type_name, double& out,
                    const ConversionContext& context);
void AssignString(const BindingProperty& in, std::string& out, const ConversionContext& context);
void AssignBlob(const BindingProperty& in, Blob& out, const ConversionContext& context);
// `type` may be null (an enumeration nobody registered): then no value is valid.
bool AssignEnum(const BindingProperty& in, const RegisteredType* type, std::string_view type_name,
                int32_t& out, const ConversionContext& context);
// Rule for records: `record` is the native record described by `type`.
void AssignRecord(const BindingProperty& in, void* record, const RegisteredType* type,
                  const ConversionContext& context);
// False (after failing) when `in` is not a collection, or not a structure.
bool CheckCollection(const BindingProperty& in, const ConversionContext& context);
bool CheckMap(const BindingProperty& in, const ConversionContext& context);
void MakeRecord(const void* record, const RegisteredType* type, BindingProperty& out,
                const ConversionContext& context);
// False, true, 0, 0.0, enumeration 0, empty text, blob, collection or structure.
bool IsDefaultValue(const BindingProperty& value);
// Whether MakeRecord would make a structure without members, and not fail.
bool IsDefaultRecord(const void* record, const RegisteredType* type,
                     const ConversionContext& context);
// WriteNative's rule for records: `record` is the native record described by
// `type`. True when no member is written.
bool WriteNativeRecord(const void* record, const RegisteredType* type, NativeWriter& writer,
                       NativeValue* out, const ConversionContext& context);

// ---- Type traits ----

template <class T>
struct NativeTraits {
  static constexpr TypeCode code = std::is_enum_v<T> ? TypeCode::kEnum : TypeCode::kStruct;
  static constexpr TypeCode element = TypeCode::kNone;
  using Element = void;
};
#define ARX_NATIVE_TRAITS(Type, Code)                    \
  template <>                                            \
  struct NativeTraits<Type> {                            \
    static constexpr TypeCode code = TypeCode::Code;     \
    static constexpr TypeCode element = TypeCode::kNone; \
    using Element = void;                                \
  };
ARX_NATIVE_TRAITS(bool, kBool)
ARX_NATIVE_TRAITS(int8_t, kInt8)
ARX_NATIVE_TRAITS(uint8_t, kUint8)
ARX_NATIVE_TRAITS(int16_t, kInt16)
ARX_NATIVE_TRAITS(uint16_t, kUint16)
ARX_NATIVE_TRAITS(int32_t, kInt32)
ARX_NATIVE_TRAITS(uint32_t, kUint32)
ARX_NATIVE_TRAITS(int64_t, kInt64)
ARX_NATIVE_TRAITS(uint64_t, kUint64)
ARX_NATIVE_TRAITS(float, kFloat)
ARX_NATIVE_TRAITS(double, kDouble)
ARX_NATIVE_TRAITS(std::string, kString)
ARX_NATIVE_TRAITS(BindingProperty, kObject)
ARX_NATIVE_TRAITS(Blob, kBlob)
#undef ARX_NATIVE_TRAITS

template <class E>
struct NativeTraits<std::vector<E>> {
  static constexpr TypeCode code = TypeCode::kVector;
  static constexpr TypeCode element = NativeTraits<E>::code;
  using Element = E;
  static_assert(NativeTraits<E>::element == TypeCode::kNone, "elements cannot be containers");
};

template <class E>
struct NativeTraits<std::map<std::string, E>> {
  static constexpr TypeCode code = TypeCode::kMap;
  static constexpr TypeCode element = NativeTraits<E>::code;
  using Element = E;
  static_assert(NativeTraits<E>::element == TypeCode::kNone, "elements cannot be containers");
};

// The registered description of an enumeration or record type, if any.
template <class T>
const RegisteredType* FindRegisteredType(const BindingRegistry* registry) {
  return registry ? registry->FindTypeByHash(StaticType<T>::HashCode()) : nullptr;
}

template <class T>
TypeDescriptor DescribeNative(const BindingRegistry* registry) {
  using Traits = NativeTraits<T>;
  TypeDescriptor descriptor{Traits::code, Traits::element, nullptr};
  if constexpr (Traits::code == TypeCode::kEnum || Traits::code == TypeCode::kStruct) {
    descriptor.type = FindRegisteredType<T>(registry);
  } else if constexpr (Traits::code == TypeCode::kVector || Traits::code == TypeCode::kMap) {
    using E = typename Traits::Element;
    if constexpr (NativeTraits<E>::code == TypeCode::kEnum ||
                  NativeTraits<E>::code == TypeCode::kStruct) {
      descriptor.type = FindRegisteredType<E>(registry);
    }
  }
  return descriptor;
}

// ---- Assigning a value to a native target ----

template <class T>
void AssignNative(const BindingProperty& in, T& out, const ConversionContext& context);

namespace conversion_detail {

template <class T>
void AssignElement(const BindingProperty& in, T& out, const ConversionContext& context) {
  if (in.IsEmpty()) return;  // empty elements keep the default element
  AssignNative(in, out, context);
}

}  // namespace conversion_detail

template <class T>
void AssignNative(const BindingProperty& in, T& out, const ConversionContext& context) {
  if (!context.result->ok()) return;
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code == TypeCode::kObject) {
    out = in;
  } else if constexpr (Traits::code == TypeCode::kVector) {
    using E = typename Traits::Element;
    if constexpr (std::is_same_v<E, bool>) {
      if (in.IsEmpty()) return FailRequired(context);
    }
    if (!CheckCollection(in, context)) return;
    auto elements = in.elements();
    out.clear();
    out.resize(elements.size());
    for (size_t i = 0; i < elements.size() && context.result->ok(); ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        bool value = false;
        conversion_detail::AssignElement(elements[i], value, context);
        out[i] = value;
      } else {
        conversion_detail::AssignElement(elements[i], out[i], context);
      }
    }
  } else if constexpr (Traits::code == TypeCode::kMap) {
    if (!CheckMap(in, context)) return;
    out.clear();
    for (const auto& [key, value] : in.members()) {
      if (!context.result->ok()) break;
      AssignNative(value, out[std::string(key.view())], context);
    }
  } else {
    if (in.IsEmpty()) return FailRequired(context);
    if constexpr (Traits::code == TypeCode::kBool) {
      AssignBool(in, out, context);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t value = 0;
      if (AssignSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       TypeCodeName(Traits::code), value, context)) {
        out = static_cast<T>(value);
      }
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t value = 0;
      if (AssignUnsigned(in, std::numeric_limits<T>::max(), TypeCodeName(Traits::code), value,
                         context)) {
        out = static_cast<T>(value);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      double value = 0;
      if (AssignFloating(in, std::numeric_limits<T>::max(), TypeCodeName(Traits::code), value,
                         context)) {
        out = static_cast<T>(value);
      }
    } else if constexpr (Traits::code == TypeCode::kString) {
      AssignString(in, out, context);
    } else if constexpr (Traits::code == TypeCode::kBlob) {
      AssignBlob(in, out, context);
    } else if constexpr (Traits::code == TypeCode::kEnum) {
      static_assert(sizeof(T) <= sizeof(int32_t), "enumerations are 32-bit");
      const RegisteredType* type = FindRegisteredType<T>(context.registry);
      int32_t value = 0;
      if (AssignEnum(in, type, type ? std::string_view(type->name) : StaticType<T>::Name(), value,
                     context)) {
        out = static_cast<T>(value);
      }
    } else {
      AssignRecord(in, &out, FindRegisteredType<T>(context.registry), context);
    }
  }
}

// ---- Making a value from native data ----

template <class T>
void MakeNative(const T& in, BindingProperty& out, const ConversionContext& context) {
  if (!context.result->ok()) return;
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code == TypeCode::kObject) {
    out = in;
  } else if constexpr (Traits::code == TypeCode::kBool) {
    out.SetBool(in);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.SetSigned(in);
  } else if constexpr (std::is_integral_v<T>) {
    out.SetUnsigned(in);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.SetFloat(in);
  } else if constexpr (Traits::code == TypeCode::kString) {
    out.SetString(in);
  } else if constexpr (Traits::code == TypeCode::kBlob) {
    out.SetBlob(in.bytes);
  } else if constexpr (Traits::code == TypeCode::kEnum) {
    out.SetEnum(static_cast<int32_t>(in), FindRegisteredType<T>(context.registry));
  } else if constexpr (Traits::code == TypeCode::kVector) {
    using E = typename Traits::Element;
    out.SetCollection();
    out.Reserve(in.size());
    if constexpr (NativeTraits<E>::code == TypeCode::kStruct) {
      // Looked up once for the list, not under the registry's lock for each record.
      const RegisteredType* type = FindRegisteredType<E>(context.registry);
      for (size_t i = 0; i < in.size() && context.result->ok(); ++i) {
        MakeRecord(&in[i], type, out.Append(), context);
      }
      return;
    }
    for (size_t i = 0; i < in.size() && context.result->ok(); ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        out.Append().SetBool(in[i]);
      } else {
        MakeNative(in[i], out.Append(), context);
      }
    }
  } else if constexpr (Traits::code == TypeCode::kMap) {
    out.SetStructure();
    for (const auto& [key, value] : in) {
      if (!context.result->ok()) break;
      MakeNative(value, out[key], context);
    }
  } else {
    MakeRecord(&in, FindRegisteredType<T>(context.registry), out, context);
  }
}

// Whether MakeNative would make a default value (see IsDefaultValue) of `in`
// without failing.
template <class T>
bool IsDefaultNative(const T& in, const ConversionContext& context) {
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code == TypeCode::kObject) {
    return IsDefaultValue(in);
  } else if constexpr (Traits::code == TypeCode::kBool) {
    return !in;
  } else if constexpr (std::is_integral_v<T>) {
    return in == 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(in) == 0.0;
  } else if constexpr (Traits::code == TypeCode::kString) {
    return in.empty();
  } else if constexpr (Traits::code == TypeCode::kBlob) {
    return in.bytes.empty();
  } else if constexpr (Traits::code == TypeCode::kEnum) {
    return static_cast<int32_t>(in) == 0;
  } else if constexpr (Traits::code == TypeCode::kVector || Traits::code == TypeCode::kMap) {
    return in.empty();
  } else {
    return IsDefaultRecord(&in, FindRegisteredType<T>(context.registry), context);
  }
}

// ---- Writing native data straight to the interface form ----

// Writes `in` into `out` (zeroed) exactly as MakeNative and then writing the
// value would, without making the value; `writer` has a pool. True when `in`
// is the default value the way IsDefaultValue sees the value MakeNative makes.
template <class T>
bool WriteNative(const T& in, NativeWriter& writer, NativeValue* out,
                 const ConversionContext& context) {
  if (!context.result->ok()) return false;
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code == TypeCode::kObject) {
    writer.Write(in, out);
    return IsDefaultValue(in);
  } else if constexpr (Traits::code == TypeCode::kBool) {
    out->kind = kNativeBool;
    out->u.boolean = in ? 1 : 0;
    return !in;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out->kind = kNativeSigned;
    out->u.i64 = in;
    return in == 0;
  } else if constexpr (std::is_integral_v<T>) {
    out->kind = kNativeUnsigned;
    out->u.u64 = in;
    return in == 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    out->kind = kNativeFloat;
    out->u.f64 = static_cast<double>(in);
    return out->u.f64 == 0.0;
  } else if constexpr (Traits::code == TypeCode::kString) {
    writer.WriteText(in, out);
    return in.empty();
  } else if constexpr (Traits::code == TypeCode::kBlob) {
    out->kind = kNativeBlobOwned;
    out->u.blob.length = static_cast<uint32_t>(in.bytes.size());
    if (!in.bytes.empty()) {
      out->u.blob.data = static_cast<uint8_t*>(writer.Allocate(in.bytes.size()));
      std::memcpy(out->u.blob.data, in.bytes.data(), in.bytes.size());
    }
    return in.bytes.empty();
  } else if constexpr (Traits::code == TypeCode::kEnum) {
    const auto value = static_cast<int32_t>(in);
    if (const char* name = writer.EnumName(value, FindRegisteredType<T>(context.registry))) {
      writer.WriteText(name, out);
    } else {
      out->kind = kNativeSigned;
      out->u.i64 = value;
    }
    return value == 0;
  } else if constexpr (Traits::code == TypeCode::kVector) {
    using E = typename Traits::Element;
    out->kind = kNativeCollection;
    out->u.list.count = static_cast<uint32_t>(in.size());
    if (in.empty()) return true;
    NativeValue* items = writer.AllocateValues(in.size());
    out->u.list.items = items;
    if constexpr (NativeTraits<E>::code == TypeCode::kStruct) {
      // Looked up once for the list, not under the registry's lock for each record.
      const RegisteredType* type = FindRegisteredType<E>(context.registry);
      for (size_t i = 0; i < in.size() && context.result->ok(); ++i) {
        WriteNativeRecord(&in[i], type, writer, &items[i], context);
      }
      return false;
    }
    for (size_t i = 0; i < in.size() && context.result->ok(); ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        items[i].kind = kNativeBool;
        items[i].u.boolean = in[i] ? 1 : 0;
      } else {
        WriteNative(in[i], writer, &items[i], context);
      }
    }
    return false;
  } else if constexpr (Traits::code == TypeCode::kMap) {
    out->kind = kNativeStructure;
    out->u.record.count = static_cast<uint32_t>(in.size());
    if (in.empty()) return true;
    NativeField* field = writer.AllocateFields(in.size());
    out->u.record.fields = field;
    for (const auto& [key, value] : in) {
      if (!context.result->ok()) break;
      field->key = writer.CopyText(key);
      field->keyOwned = 1;
      WriteNative(value, writer, &field->value, context);
      ++field;
    }
    return false;
  } else {
    return WriteNativeRecord(&in, FindRegisteredType<T>(context.registry), writer, out, context);
  }
}

// ---- Entry points ----

// Assigns `in` to `out`; `name` is the display name for messages.
template <class T>
BindingResult AssignFromProperty(const BindingProperty& in, T& out, const BindingRegistry* registry,
                                 std::string_view name) {
  BindingResult result;
  AssignNative(in, out, ConversionContext{registry, name, &result});
  return result;
}

// Makes a value of `in`; the result's value is the converted value.
template <class T>
BindingResult ToBindingProperty(const T& in, const BindingRegistry* registry,
                                std::string_view name = "<result>") {
  BindingResult result;
  BindingProperty value;
  {
    FieldNameCache field_names;
    MakeNative(in, value, ConversionContext{registry, name, &result, &field_names});
  }
  if (result.ok()) result.value() = std::move(value);
  return result;
}

// A rough guess of the pool bytes that writing `in` takes; the pool grows when
// it is short.
template <class T>
size_t NativePoolGuess(const T& in, const BindingRegistry* registry) {
  static_assert(sizeof(NativeField) <= 64 && sizeof(NativeValue) <= 64);
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code == TypeCode::kStruct) {
    const RegisteredType* type = FindRegisteredType<T>(registry);
    return (type ? type->fields.size() : 1) * 64;
  } else if constexpr (Traits::code == TypeCode::kVector || Traits::code == TypeCode::kMap) {
    return in.size() * 64;
  } else if constexpr (Traits::code == TypeCode::kObject) {
    return in.size() * 64 + 64;
  } else {
    return 64;
  }
}

// Converts `in` to the interface form in `out` (overwritten, not released),
// the same as ToBindingProperty and then ToNativeValue. On failure `out` is
// left empty.
template <class T>
BindingResult MakeNativeValue(const T& in, const BindingRegistry* registry, NativeValue* out,
                              std::string_view name = "<result>") {
  std::memset(out, 0, sizeof(*out));
  using Traits = NativeTraits<T>;
  if constexpr (Traits::code != TypeCode::kVector && Traits::code != TypeCode::kMap &&
                Traits::code != TypeCode::kStruct) {
    // Nothing to pool: the value is as cheap.
    BindingResult result = ToBindingProperty(in, registry, name);
    if (result.ok()) ToNativeValue(result.TakeValue(), registry, out);
    return result;
  } else {
    BindingResult result;
    if constexpr (Traits::code != TypeCode::kStruct) {
      if (in.empty()) {
        out->kind = Traits::code == TypeCode::kMap ? kNativeStructure : kNativeCollection;
        return result;
      }
    }
    NativeWriter writer(registry);
    // The pool's first chunk must hold the top-level array, the root block that the value's
    // release finds the pool by.
    writer.StartPool(NativePoolGuess(in, registry));
    WriteNative(in, writer, out, ConversionContext{registry, name, &result});
    // A record without members has no fields array to release the pool by.
    if (!result.ok() || (out->kind == kNativeStructure && !out->u.record.fields)) {
      writer.DiscardPool();
      std::memset(out, 0, sizeof(*out));
      if (result.ok()) out->kind = kNativeStructure;
    }
    return result;
  }
}

}  // namespace arx::binding
