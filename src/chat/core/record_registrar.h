// Registers the fields of a native record in table order. Members held in a
// std::optional are optional fields: absent members of an incoming value
// leave them unset, and an unset field is left out of the record's value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/type_builder.h"

namespace arx::chat {

// Lends a std::optional member the native conversions of M. It keeps only a pointer to member and
// is handed the record as void* on each call, so one instance serves any number of records of type
// R.
template <class R, class M>
class OptionalMemberConverter final : public binding::FieldConverter {
 public:
  explicit OptionalMemberConverter(std::optional<M> R::*member) : member_(member) {}

  void Assign(const binding::BindingProperty& in, void* record,
              const binding::ConversionContext& context) const override {
    std::optional<M>& field = static_cast<R*>(record)->*member_;
    // Converts into a copy that starts from the value already held, or from a default M, so what
    // the conversion does not write keeps its former content.
    M value = field.value_or(M{});
    binding::AssignNative(in, value, context);
    // A failed conversion leaves the field as it was, and an unset field stays unset: the
    // half-written value is dropped with the local copy.
    if (context.result->ok()) field = std::move(value);
  }
  void Make(const void* record, binding::BindingProperty& out,
            const binding::ConversionContext& context) const override {
    const std::optional<M>& field = static_cast<const R*>(record)->*member_;
    if (field) binding::MakeNative(*field, out, context);
  }
  bool WriteNative(const void* record, binding::NativeWriter& writer, NativeValue* out,
                   const binding::ConversionContext& context) const override {
    const std::optional<M>& field = static_cast<const R*>(record)->*member_;
    // An unset field writes nothing and still reports success, so it does not fail the record
    // around it.
    return field ? binding::WriteNative(*field, writer, out, context) : true;
  }
  void WriteJson(const void* record, binding::JsonOutput& out,
                 const binding::ConversionContext& context) const override {
    const std::optional<M>& field = static_cast<const R*>(record)->*member_;
    if (field) {
      binding::WriteJsonNative(*field, out, context);
    } else {
      out.Null();  // an empty value
    }
  }
  bool IsDefault(const void* record, const binding::ConversionContext& context) const override {
    const std::optional<M>& field = static_cast<const R*>(record)->*member_;
    // Unset counts as default, and so does a set field that holds M's default; Absent is what
    // tells an optional 0 from a missing one.
    return field ? binding::IsDefaultNative(*field, context) : true;
  }
  bool Absent(const void* record) const override {
    return !(static_cast<const R*>(record)->*member_).has_value();
  }

 private:
  std::optional<M> R::*member_;
};

template <class R>
class RecordRegistrar {
 public:
  RecordRegistrar(binding::BindingRegistry& registry, std::string_view name)
      : registry_(registry), builder_(binding::RegisterRecord<R>(registry, name)) {}

  template <class M>
  RecordRegistrar& Field(std::string_view name, M R::*member) {
    builder_.Field(name, member);
    return *this;
  }

  // More specialised than the overload above, so overload resolution picks it for a std::optional
  // member. Both return the registrar, which lets a table be written as one chain.
  template <class M>
  RecordRegistrar& Field(std::string_view name, std::optional<M> R::*member) {
    // Describes the field as M, while its offset and static type are those of the optional; the
    // converter bridges the two.
    binding::TypeBuilder(builder_.type())
        .AddField(name, {}, binding::MemberOffset(member),
                  binding::StaticType<std::optional<M>>::HashCode(),
                  binding::DescribeNative<M>(&registry_), {}, 0,
                  std::make_unique<OptionalMemberConverter<R, M>>(member));
    return *this;
  }

 private:
  binding::BindingRegistry& registry_;
  binding::RecordBuilder<R> builder_;
};

}  // namespace arx::chat
