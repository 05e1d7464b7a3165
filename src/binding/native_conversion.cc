/*
 * Converts between BindingProperty values and native data in both directions. The Assign functions
 * check a value's kind and range before writing a native variable; MakeRecord builds a value from
 * a native record, and WriteNativeRecord writes the same members straight into a NativeValue. The
 * record functions walk the fields of a RegisteredType and leave the work to each field's
 * converter, passing a context that carries the field's name for messages. Failures are recorded
 * in the context's result, so callers have to test it before going on. The IsDefault functions
 * decide which omit_default fields are left out.
 */
#include "binding/native_conversion.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "binding/base64.h"
#include "binding/text_format.h"
#include "binding/text_table.h"

namespace arx::binding {
namespace {

void Fail(const ConversionContext& context, std::string_view message) {
  context.result->Fail(message);
}

void FailInvalidType(const BindingProperty& in, std::string_view type_name,
                     const ConversionContext& context) {
  Fail(context, FormatText("Couldn't assign value to '%1' of type %2 because the input is of an "
                           "invalid type %3.",
                           context.name, type_name, PropertyKindName(in.kind())));
}

void FailOutOfRange(std::string_view value, std::string_view type_name,
                    const ConversionContext& context) {
  Fail(context,
       FormatText("Value %1 for '%2' of type %3 is out of range", value, context.name, type_name));
}

void FailFormat(std::string_view value, std::string_view type_name,
                const ConversionContext& context) {
  Fail(context, FormatText("Value %1 for '%2' of type %3 is in an incorrect format", value,
                           context.name, type_name));
}

// Keeps bad syntax apart from numbers too large for the type, since TextParsed words the two
// differently.
enum class ParseStatus { kOk, kFormat, kRange };

// strtoll/strtoull/strtod over the whole text: leading white space skipped, an
// empty text is 0, characters left after the number are a format error.
ParseStatus ParseSigned(std::string_view text, int64_t& out) {
  // The copy supplies the terminating zero that strtoll needs and a string_view does not promise.
  // A zero byte inside the text stops the parse early and so counts as a format error.
  std::string copy(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would look
  // like a failure.
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  long long value = std::strtoll(copy.c_str(), &end, 0);
  if (end != copy.c_str() + copy.size()) return ParseStatus::kFormat;
  if (errno == ERANGE) return ParseStatus::kRange;
  out = value;
  return ParseStatus::kOk;
}

ParseStatus ParseUnsigned(std::string_view text, uint64_t& out) {
  std::string copy(text);
  const char* start = copy.c_str();
  while (std::isspace(static_cast<unsigned char>(*start))) ++start;
  // strtoull accepts a minus sign and negates in unsigned arithmetic, which would turn "-1" into
  // 18446744073709551615.
  if (*start == '-') return ParseStatus::kRange;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  if (end != copy.c_str() + copy.size()) return ParseStatus::kFormat;
  if (errno == ERANGE) return ParseStatus::kRange;
  out = value;
  return ParseStatus::kOk;
}

ParseStatus ParseDouble(std::string_view text, double& out) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return ParseStatus::kFormat;
  if (errno == ERANGE) return ParseStatus::kRange;
  out = value;
  return ParseStatus::kOk;
}

// Whether a double lies within [min, max] of an integer type. The upper bound of
// a 64-bit type is not exact as a double, so it is compared exclusively.
bool FitsSigned(double value, int64_t min, int64_t max) {
  // For INT64_MAX this rounds up to 2^63, which does not fit, so the value must stay below it.
  // INT32_MAX is exact and may be reached. NaN fails the comparisons and is refused, so callers
  // can cast whatever passes.
  double high = static_cast<double>(max);
  bool below_high = max >= (int64_t{1} << 53) ? value < high : value <= high;
  return value >= static_cast<double>(min) && below_high;
}

bool FitsUnsigned(double value, uint64_t max) {
  double high = static_cast<double>(max);
  bool below_high = max >= (uint64_t{1} << 53) ? value < high : value <= high;
  return value >= 0.0 && below_high;
}

// Reports a text that did not parse as a number; true when it did.
bool TextParsed(ParseStatus status, const BindingProperty& in, std::string_view type_name,
                const ConversionContext& context) {
  switch (status) {
    case ParseStatus::kFormat:
      FailFormat(in.string_value(), type_name, context);
      return false;
    case ParseStatus::kRange:
      FailOutOfRange(in.string_value(), type_name, context);
      return false;
    case ParseStatus::kOk:
      return true;
  }
  return false;
}

}  // namespace

namespace {

// Hashes the address of the description, not the field's name. The low three bits are dropped
// because alignment leaves little variety in them; the multiplication then spreads the rest, and
// the upper half of the product is used.
size_t FieldSlot(const FieldDescription* field) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(field) >> 3) * 0x9e3779b97f4a7c15ull >>
                             32);
}

}  // namespace

// Gives back the interned texts the cache holds, so a cache with entries must be destroyed before
// its text table.
FieldNameCache::~FieldNameCache() {
  for (size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].field) texts_->Release(slots_[i].name);
  }
  ::operator delete(slots_);
}

// Finds a field's interned name by linear probing, interning it on first use. Entries are keyed by
// the field's address, so descriptions must stay in place while the cache lives.
InternedText* FieldNameCache::Get(const FieldDescription& field, TextTable& texts) {
  // The first call ties the cache to one table. For another table the answer is null, and
  // MakeRecord then looks the member up by name and hash.
  if (texts_ != &texts) {
    if (texts_) return nullptr;
    texts_ = &texts;
  }
  // At most half the slots are filled, so the probe below always meets a match or a free slot.
  // With 16 names in 32 slots the next call doubles the table, even if its field is already there.
  if ((size_ + 1) * 2 > capacity_) Grow();
  size_t mask = capacity_ - 1;
  for (size_t i = FieldSlot(&field) & mask;; i = (i + 1) & mask) {
    if (slots_[i].field == &field) return slots_[i].name;
    if (!slots_[i].field) {
      slots_[i] = Slot{&field, texts.Intern(field.name, field.text_hash)};
      ++size_;
      return slots_[i].name;
    }
  }
}

void FieldNameCache::Grow() {
  // The capacity stays a power of two, because `capacity - 1` serves as the mask for probing.
  size_t capacity = capacity_ ? capacity_ * 2 : 32;
  auto* slots = static_cast<Slot*>(::operator new(capacity * sizeof(Slot)));
  // A null field marks a free slot, so the new table has to start zeroed.
  std::memset(static_cast<void*>(slots), 0, capacity * sizeof(Slot));
  for (size_t i = 0; i < capacity_; ++i) {
    if (!slots_[i].field) continue;
    size_t j = FieldSlot(slots_[i].field);
    while (slots[j & (capacity - 1)].field) ++j;
    // The entry moves together with its hold on the text; nothing is interned or released here.
    // Its position is worked out again because the mask has grown.
    slots[j & (capacity - 1)] = slots_[i];
  }
  ::operator delete(slots_);
  slots_ = slots;
  capacity_ = capacity;
}

void FailRequired(const ConversionContext& context) {
  Fail(context, FormatText("A value for '%1' is required.", context.name));
}

// Accepts a bool or one of four exact texts. Numbers are refused, 0 and 1 included, and so are
// other spellings such as "True". `out` keeps its value on failure.
void AssignBool(const BindingProperty& in, bool& out, const ConversionContext& context) {
  switch (in.kind()) {
    case PropertyKind::kBool:
      out = in.bool_value();
      return;
    case PropertyKind::kString: {
      std::string_view text = in.string_value();
      if (text == "true" || text == "1") {
        out = true;
      } else if (text == "false" || text == "0") {
        out = false;
      } else {
        Fail(context, FormatText("Value %1 for '%2' of type bool is in an incorrect format. "
                                 "Options are \"true\", \"false\", \"1\", \"0\".",
                                 text, context.name));
      }
      return;
    }
    default:
      Fail(context, FormatText("Couldn't assign value to '%1' of type bool because the input is "
                               "of an invalid type %2.",
                               context.name, PropertyKindName(in.kind())));
  }
}

// Brings the accepted kinds to one int64_t and checks that against the caller's range, so one
// function can serve several integer widths. `out` is written only on success.
bool AssignSigned(const BindingProperty& in, int64_t min, int64_t max, std::string_view type_name,
                  int64_t& out, const ConversionContext& context) {
  int64_t value = 0;
  switch (in.kind()) {
    case PropertyKind::kSigned:
      value = in.signed_value();
      break;
    case PropertyKind::kUnsigned:
      // Checked before the cast, since a number above INT64_MAX would turn negative and could then
      // pass the lower bound.
      if (in.unsigned_value() > static_cast<uint64_t>(max)) {
        FailOutOfRange(in.AsText(), type_name, context);
        return false;
      }
      value = static_cast<int64_t>(in.unsigned_value());
      break;
    case PropertyKind::kFloat:
      // The range check has to come before the cast: converting a double that does not fit is
      // undefined. The cast drops the fraction, so 3.9 becomes 3, while 127.5 against a maximum of
      // 127 is refused.
      if (!FitsSigned(in.float_value(), min, max)) {
        FailOutOfRange(in.AsText(), type_name, context);
        return false;
      }
      value = static_cast<int64_t>(in.float_value());
      break;
    case PropertyKind::kEnum:
      value = in.enum_value().value;
      break;
    case PropertyKind::kString:
      if (!TextParsed(ParseSigned(in.string_value(), value), in, type_name, context)) {
        return false;
      }
      break;
    default:
      FailInvalidType(in, type_name, context);
      return false;
  }
  // Signed numbers, enumerations and texts get their range check here; for instance 200 fails when
  // max is 127.
  if (value < min || value > max) {
    FailOutOfRange(in.AsText(), type_name, context);
    return false;
  }
  out = value;
  return true;
}

// The unsigned counterpart of AssignSigned. Negative input is refused in each branch before the
// cast, because -1 would otherwise become the largest uint64_t.
bool AssignUnsigned(const BindingProperty& in, uint64_t max, std::string_view type_name,
                    uint64_t& out, const ConversionContext& context) {
  uint64_t value = 0;
  switch (in.kind()) {
    case PropertyKind::kSigned:
      if (in.signed_value() < 0) {
        FailOutOfRange(in.AsText(), type_name, context);
        return false;
      }
      value = static_cast<uint64_t>(in.signed_value());
      break;
    case PropertyKind::kUnsigned:
      value = in.unsigned_value();
      break;
    case PropertyKind::kFloat:
      // A negative fraction such as -0.5 is out of range, although truncation would make it 0.
      if (in.float_value() < 0.0 || !FitsUnsigned(in.float_value(), max)) {
        FailOutOfRange(in.AsText(), type_name, context);
        return false;
      }
      value = static_cast<uint64_t>(in.float_value());
      break;
    case PropertyKind::kEnum:
      if (in.enum_value().value < 0) {
        FailOutOfRange(in.AsText(), type_name, context);
        return false;
      }
      value = static_cast<uint64_t>(in.enum_value().value);
      break;
    case PropertyKind::kString:
      if (!TextParsed(ParseUnsigned(in.string_value(), value), in, type_name, context)) {
        return false;
      }
      break;
    default:
      FailInvalidType(in, type_name, context);
      return false;
  }
  if (value > max) {
    FailOutOfRange(in.AsText(), type_name, context);
    return false;
  }
  out = value;
  return true;
}

// Converts numbers, enumerations and texts to double and limits the magnitude to `max`. Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
bool AssignFloating(const BindingProperty& in, double max, std::string_view type_name, double& out,
                    const ConversionContext& context) {
  double value = 0;
  switch (in.kind()) {
    case PropertyKind::kSigned:
      value = static_cast<double>(in.signed_value());
      break;
    case PropertyKind::kUnsigned:
      value = static_cast<double>(in.unsigned_value());
      break;
    case PropertyKind::kFloat:
      value = in.float_value();
      break;
    case PropertyKind::kEnum:
      value = in.enum_value().value;
      break;
    case PropertyKind::kString:
      if (!TextParsed(ParseDouble(in.string_value(), value), in, type_name, context)) {
        return false;
      }
      break;
    default:
      FailInvalidType(in, type_name, context);
      return false;
  }
  // NaN compares false on both sides and therefore passes, whereas infinity fails against a finite
  // `max`.
  if (value < -max || value > max) {
    FailOutOfRange(in.AsText(), type_name, context);
    return false;
  }
  out = value;
  return true;
}

// An enumeration is assigned as its name, which needs a type that knows the number; without one
// the conversion fails instead of writing digits. Plain numbers and bools are not turned into
// text.
void AssignString(const BindingProperty& in, std::string& out, const ConversionContext& context) {
  if (in.kind() == PropertyKind::kString) {
    out.assign(in.string_value());
    return;
  }
  if (in.kind() == PropertyKind::kEnum) {
    EnumValue value = in.enum_value();
    const EnumValueDescription* found = value.type ? value.type->FindValue(value.value) : nullptr;
    if (found) {
      out = found->name;
    } else {
      Fail(context,
           FormatText("%1 is not a valid enumeration value for '%2'.", value.value, context.name));
    }
    return;
  }
  Fail(context, FormatText("Couldn't assign value to '%1' because the input is not a string.",
                           context.name));
}

void AssignBlob(const BindingProperty& in, Blob& out, const ConversionContext& context) {
  if (in.kind() == PropertyKind::kBlob) {
    auto bytes = in.blob_value();
    out.bytes.assign(bytes.begin(), bytes.end());
    return;
  }
  if (in.kind() == PropertyKind::kString) {
    // Tested before decoding, because the decoded bytes are stored without any further check.
    if (!IsBase64Text(in.string_value())) {
      Fail(context, FormatText("Couldn't assign string value to '%1' of type blob because the "
                               "input has invalid base64 characters.",
                               context.name));
      return;
    }
    out.bytes = DecodeBase64(in.string_value());
    return;
  }
  Fail(context, FormatText("Couldn't assign value to '%1' of type blob because the input is not "
                           "a blob.",
                           context.name));
}

// Accepts a number or a name, but only if `type` lists the value. With a null type there is
// nothing to look it up in, so the input is refused.
bool AssignEnum(const BindingProperty& in, const RegisteredType* type, std::string_view type_name,
                int32_t& out, const ConversionContext& context) {
  auto fail_invalid_value = [&](std::string_view shown) {
    Fail(context, FormatText("%1 is not a valid %2 enumeration value for '%3'.", shown, type_name,
                             context.name));
    return false;
  };
  auto accept_number = [&](int64_t number, std::string_view shown) {
    // The range test comes before the narrowing cast; otherwise 4294967297 would be taken for 1.
    if (number < INT32_MIN || number > INT32_MAX || !type ||
        !type->FindValue(static_cast<int32_t>(number))) {
      return fail_invalid_value(shown);
    }
    out = static_cast<int32_t>(number);
    return true;
  };
  switch (in.kind()) {
    case PropertyKind::kSigned:
      return accept_number(in.signed_value(), in.AsText());
    case PropertyKind::kUnsigned:
      // Has to precede the cast to int64_t, where 18446744073709551615 would become -1 and might
      // match a listed value.
      if (in.unsigned_value() > INT32_MAX) return fail_invalid_value(in.AsText());
      return accept_number(static_cast<int64_t>(in.unsigned_value()), in.AsText());
    case PropertyKind::kEnum:
      return accept_number(in.enum_value().value, in.AsText());
    case PropertyKind::kString: {
      std::string_view text = in.string_value();
      // Names are tried first, so a text is read as a number only when no value has that name.
      if (const EnumValueDescription* found = type ? type->FindValue(text) : nullptr) {
        out = found->value;
        return true;
      }
      int64_t number = 0;
      // ParseSigned reads an empty text as 0, so it is turned away here before it could select the
      // value 0.
      if (text.empty() || ParseSigned(text, number) != ParseStatus::kOk) {
        return fail_invalid_value(text);
      }
      // The low 32 bits of the number name the value.
      auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
      // For example "0xFFFFFFFF" parses as 4294967295, whose low 32 bits are -1, and is accepted
      // if the type lists -1. accept_number would refuse it as larger than INT32_MAX, so the
      // lookup is done here.
      if (!type || !type->FindValue(low)) return fail_invalid_value(text);
      out = low;
      return true;
    }
    default:
      Fail(context, FormatText("Couldn't assign value to '%1' of enum type because the input is "
                               "of an invalid type %2.",
                               context.name, PropertyKindName(in.kind())));
      return false;
  }
}

// Fills the record field by field in the order of `type->fields` and stops at the first failure.
// Fields assigned before it keep their new values, so a failed record may be partly written.
void AssignRecord(const BindingProperty& in, void* record, const RegisteredType* type,
                  const ConversionContext& context) {
  if (!context.result->ok()) return;
  if (!type || type->is_enum) {
    Fail(context, FormatText("Couldn't assign value to '%1' because the input is an unregistered "
                             "structure or not a structure at all.",
                             context.name));
    return;
  }
  if (in.kind() != PropertyKind::kStructure) {
    Fail(context, FormatText("Couldn't assign value to '%1' of type %2 because the input not a "
                             "structure.",
                             context.name, type->name));
    return;
  }
  for (const FieldDescription& field : type->fields) {
    if (!context.result->ok()) return;
    const BindingProperty* member = in.Find(field.name);
    // An empty member counts as missing. An optional field then keeps what the record already
    // holds. Members of the input that match no field are ignored without a failure.
    if (!member || member->IsEmpty()) {
      if (field.required()) {
        Fail(context, FormatText("Couldn't assign value to '%1' of type %2 because the input "
                                 "structure doesn't have required field '%3'.",
                                 context.name, type->name, field.name));
      }
      continue;
    }
    if (field.converter) field.converter->Assign(*member, record, context.WithName(field.name));
  }
}

bool CheckCollection(const BindingProperty& in, const ConversionContext& context) {
  if (in.kind() == PropertyKind::kCollection) return true;
  Fail(context, FormatText("Couldn't assign value to '%1' of type vector because the input not a "
                           "collection.",
                           context.name));
  return false;
}

bool CheckMap(const BindingProperty& in, const ConversionContext& context) {
  if (in.kind() == PropertyKind::kStructure) return true;
  Fail(context, FormatText("Couldn't assign value to '%1' of type map because the input not a "
                           "structure.",
                           context.name));
  return false;
}

// Builds a structure from the record's fields. On failure `out` keeps the members made so far, so
// callers must look at the result before using it.
void MakeRecord(const void* record, const RegisteredType* type, BindingProperty& out,
                const ConversionContext& context) {
  if (!context.result->ok()) return;
  if (!type || type->is_enum) {
    Fail(context, "Couldn't convert native value because it's an unregistered structure.");
    return;
  }
  out.SetStructure();
  out.Reserve(type->fields.size());
  // Members are kept in name order, so making fields in that order appends each one. The only
  // failure of making a value names no field, so the order does not change the result.
  for (uint32_t index : type->fields_by_name) {
    const FieldDescription& field = type->fields[index];
    if (!field.converter || field.converter->Absent(record)) continue;
    // Interned names belong to one text table, so the cache is asked with the table of `out`.
    // Without a cache, or when it serves another table, the member is found by the field's name
    // and its stored hash.
    InternedText* name =
        context.field_names ? context.field_names->Get(field, out.Texts()) : nullptr;
    BindingProperty& member =
        name ? out.FindOrAddMember(name) : out.FindOrAddMember(field.name, field.text_hash);
    field.converter->Make(record, member, context.WithName(field.name));
    if (!context.result->ok()) return;
    // The test needs the converted value, so the member is made first and taken out again if it
    // proves to be default.
    if (field.omit_default() && IsDefaultValue(member)) out.Remove(field.name);
  }
}

bool FieldConverter::WriteNative(const void* record, NativeWriter& writer, NativeValue* out,
                                 const ConversionContext& context) const {
  BindingProperty value;
  // The field name cache serves the value being made, not this one.
  Make(record, value, ConversionContext{context.registry, context.name, context.result});
  // False stands both for a failure and for a value that is not default; the caller tells them
  // apart by the result.
  if (!context.result->ok()) return false;
  writer.Write(value, out);
  return IsDefaultValue(value);
}

// Writes the record without building a value first and returns true when no member was written.
// The enclosing record uses that answer to drop an omit_default field that holds this one.
bool WriteNativeRecord(const void* record, const RegisteredType* type, NativeWriter& writer,
                       NativeValue* out, const ConversionContext& context) {
  if (!context.result->ok()) return false;
  if (!type || type->is_enum || type->HasRepeatedFieldNames()) {
    // The value's route fails on unregistered types with its own message and
    // decides which of the repeated fields stays.
    BindingProperty value;
    MakeRecord(record, type, value,
               ConversionContext{context.registry, context.name, context.result});
    if (!context.result->ok()) return false;
    writer.Write(value, out);
    return value.size() == 0;
  }
  out->kind = kNativeStructure;
  // Only the kind is set on this path; the count and the field pointer stay as `out` came in.
  if (type->fields.empty()) return true;
  // Room for all fields is taken up front, although absent and default ones leave slots at the end
  // unused.
  NativeField* fields = writer.AllocateFields(type->fields.size());
  uint32_t count = 0;
  // Members in name order, as the value keeps them.
  for (uint32_t index : type->fields_by_name) {
    const FieldDescription& field = type->fields[index];
    if (!field.converter || field.converter->Absent(record)) continue;
    NativeField& slot = fields[count];
    bool is_default =
        field.converter->WriteNative(record, writer, &slot.value, context.WithName(field.name));
    if (!context.result->ok()) return false;
    if (field.omit_default() && is_default) {
      // The slot was filled before its value proved default. As `count` does not advance, the next
      // field reuses it and must find it blank: if b of a, b, c is dropped, c goes into slot 1 and
      // the count ends at 2.
      std::memset(static_cast<void*>(&slot), 0, sizeof(slot));
      continue;
    }
    slot.key = writer.Key(&field, field.name);
    slot.keyOwned = 1;
    ++count;
  }
  out->u.record.count = count;
  out->u.record.fields = count ? fields : nullptr;
  return count == 0;
}

// Converts into a scratch result, so a failure does not reach the caller's. It gives false
// instead, the field is kept, and writing it then reports the failure.
bool FieldConverter::IsDefault(const void* record, const ConversionContext& context) const {
  BindingResult scratch;
  BindingProperty value;
  Make(record, value, ConversionContext{context.registry, context.name, &scratch});
  return scratch.ok() && IsDefaultValue(value);
}

bool IsDefaultRecord(const void* record, const RegisteredType* type,
                     const ConversionContext& context) {
  if (!type || type->is_enum || type->HasRepeatedFieldNames()) {
    // A record that fails to convert is not left out, so that writing it fails.
    BindingResult scratch;
    BindingProperty value;
    MakeRecord(record, type, value, ConversionContext{context.registry, context.name, &scratch});
    return scratch.ok() && value.size() == 0;
  }
  for (uint32_t index : type->fields_by_name) {
    const FieldDescription& field = type->fields[index];
    if (!field.converter || field.converter->Absent(record)) continue;
    // One field that would be written is enough to make the record non-default. A field without
    // omit_default counts even when it holds 0, since it would still appear in the output.
    if (!field.omit_default() || !field.converter->IsDefault(record, context)) return false;
  }
  return true;
}

// Says whether a value may be left out for an omit_default field. Containers go by size, so a
// structure whose members were all omitted is default too, while a collection holding a single 0
// is not.
bool IsDefaultValue(const BindingProperty& value) {
  switch (value.kind()) {
    case PropertyKind::kEmpty:
      return true;
    case PropertyKind::kBool:
      return !value.bool_value();
    case PropertyKind::kSigned:
    case PropertyKind::kUnsigned:
      return value.unsigned_value() == 0;
    case PropertyKind::kFloat:
      // Negative zero compares equal and is default; NaN is not.
      return value.float_value() == 0.0;
    case PropertyKind::kString:
      return value.string_value().empty();
    case PropertyKind::kBlob:
      return value.blob_value().empty();
    case PropertyKind::kEnum:
      return value.enum_value().value == 0;
    case PropertyKind::kCollection:
    case PropertyKind::kStructure:
      return value.size() == 0;
  }
  return false;
}

}  // namespace arx::binding
