// Typed registration of native records and enumerations:
//
//   RegisterRecord<FriendResource>(registry, "FriendResource")
//       .Field("id", &FriendResource::id, "Player id", kFieldRequired)
//       .Description("A friend.");
//   RegisterEnum<Availability>(registry, "Availability").Value("away", Availability::kAway);
//
// Register a record's enumeration and record field types before the record, so
// that its descriptors name them (conversion finds them either way).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "binding/binding_registry.h"
#include "binding/fnv1a.h"
#include "binding/json_writer.h"
#include "binding/native_conversion.h"
#include "binding/static_type.h"

namespace arx::binding {

// Converts one member of a record through the typed conversion rules.
template <class R, class M>
class MemberConverter final : public FieldConverter {
 public:
  // Holds only the member pointer, so one converter serves every record of type R; each method
  // casts the untyped pointer back, which must therefore point to an R.
  explicit MemberConverter(M R::*member) : member_(member) {}

  void Assign(const BindingProperty& in, void* record,
              const ConversionContext& context) const override {
    AssignNative(in, static_cast<R*>(record)->*member_, context);
  }
  void Make(const void* record, BindingProperty& out,
            const ConversionContext& context) const override {
    MakeNative(static_cast<const R*>(record)->*member_, out, context);
  }
  bool WriteNative(const void* record, NativeWriter& writer, NativeValue* out,
                   const ConversionContext& context) const override {
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function.
    return binding::WriteNative(static_cast<const R*>(record)->*member_, writer, out, context);
  }
  void WriteJson(const void* record, JsonOutput& out,
                 const ConversionContext& context) const override {
    WriteJsonNative(static_cast<const R*>(record)->*member_, out, context);
  }
  bool IsDefault(const void* record, const ConversionContext& context) const override {
    return IsDefaultNative(static_cast<const R*>(record)->*member_, context);
  }

 private:
  M R::*member_;
};

// Byte offset of a member inside its record.
template <class R, class M>
uint32_t MemberOffset(M R::*member) {
  // Aligned storage stands in for a record, so R needs no default constructor; the member's
  // address minus the start of the storage is the offset.
  alignas(R) static unsigned char storage[sizeof(R)];
  const R* record = reinterpret_cast<const R*>(storage);
  return static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(&(record->*member)) -
                               storage);
}

// Collects a record's fields by chained calls, each passed on to the TypeBuilder. It keeps a bare
// pointer to the registry, which must outlive the chain.
template <class R>
class RecordBuilder {
 public:
  explicit RecordBuilder(TypeBuilder builder, const BindingRegistry* registry)
      : builder_(builder), registry_(registry) {}

  template <class M>
  RecordBuilder& Field(std::string_view name, M R::*member, std::string_view description = {},
                       uint32_t flags = 0, TypeDescriptor second_type = {}) {
    // An inactive builder skips the whole field, so no descriptor is looked up and no converter
    // allocated; the chain still goes on.
    if (!builder_.active()) return *this;
    // The hash is that of the full member type M. The descriptor is worked out now, against what
    // the registry holds at this moment, while the converter carries the typed access to the
    // member.
    builder_.AddField(name, description, MemberOffset(member), StaticType<M>::HashCode(),
                      DescribeNative<M>(registry_), second_type, flags,
                      std::make_unique<MemberConverter<R, M>>(member));
    return *this;
  }
  RecordBuilder& Description(std::string_view description) {
    builder_.SetDescription(description);
    return *this;
  }
  RecordBuilder& Tag(std::string_view tag) {
    builder_.AddTag(tag);
    return *this;
  }
  bool active() const { return builder_.active(); }
  RegisteredType* type() const { return builder_.type(); }

 private:
  TypeBuilder builder_;
  const BindingRegistry* registry_;
};

template <class E>
class EnumBuilder {
 public:
  explicit EnumBuilder(TypeBuilder builder) : builder_(builder) {}

  EnumBuilder& Value(std::string_view name, E value, std::string_view description = {}) {
    // Values are kept as signed 32-bit numbers, so an enumerator 0xFFFFFFFF of an unsigned
    // enumeration arrives as -1.
    builder_.AddValue(name, static_cast<int32_t>(value), description);
    return *this;
  }
  EnumBuilder& Description(std::string_view description) {
    builder_.SetDescription(description);
    return *this;
  }
  EnumBuilder& Tag(std::string_view tag) {
    builder_.AddTag(tag);
    return *this;
  }
  bool active() const { return builder_.active(); }
  RegisteredType* type() const { return builder_.type(); }

 private:
  TypeBuilder builder_;
};

template <class R>
RecordBuilder<R> RegisterRecord(BindingRegistry& registry, std::string_view name) {
  // The type is opened under the hash of R, the same hash that Field records for a member of type
  // R, which is what links the two.
  return RecordBuilder<R>(
      registry.BeginType(sizeof(R), name, StaticType<R>::HashCode(), /*is_enum=*/false), &registry);
}

template <class E>
EnumBuilder<E> RegisterEnum(BindingRegistry& registry, std::string_view name) {
  static_assert(std::is_enum_v<E>, "enumerations only");
  // The size is given as 4 to match the int32_t that Value converts to, whatever the underlying
  // type of E.
  return EnumBuilder<E>(registry.BeginType(4, name, StaticType<E>::HashCode(), /*is_enum=*/true));
}

}  // namespace arx::binding
