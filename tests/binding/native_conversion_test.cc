/*
 * Checks conversion between native C++ values and BindingProperty in both directions, and the
 * direct route from native values to NativeValue and JSON. ConversionTest fills a registry with
 * nested records and an enumeration; its tests assign values with AssignFromProperty, comparing
 * error texts, or make values with ToBindingProperty. DirectNativeTest adds more records and
 * compares two routes: native to BindingProperty to NativeValue or JSON, and straight from native
 * through MakeNativeValue and SerializeToJson. The route through the value serves as the reference
 * that the direct one must match.
 */
#include "binding/native_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/json_writer.h"
#include "binding/native_value.h"
#include "binding/type_builder.h"

namespace arx::binding {
namespace {

// kBig is 0x10000, whose low 16 bits are zero: a conversion that kept just 16 bits would turn it
// into kCalm.
enum class Mood : int32_t { kCalm = 0, kHappy = 1, kBig = 0x10000 };

struct Inner {
  std::string label;
  Mood mood = Mood::kCalm;
};

struct Outer {
  uint64_t id = 0;
  std::string name;
  bool online = false;
  Inner inner;
  std::vector<int32_t> numbers;
  std::map<std::string, uint8_t> counts;
  Blob avatar;
  BindingProperty extra;
  // std::vector<bool> packs its elements and cannot hand out pointers to them, so it cannot be
  // converted through element addresses as numbers can.
  std::vector<bool> flags;
  double score = 0;
};

class ConversionTest : public ::testing::Test {
 protected:
  // Runs anew for every test, as GoogleTest builds a fresh fixture object for each. Of Outer's
  // fields, id must be present when assigning, inner carries no flag, and the rest are optional
  // and left out at their default value when a value is made.
  ConversionTest() {
    RegisterEnum<Mood>(registry_, "Mood")
        .Value("calm", Mood::kCalm)
        .Value("happy", Mood::kHappy)
        .Value("big", Mood::kBig);
    RegisterRecord<Inner>(registry_, "Inner")
        .Field("label", &Inner::label, "", kFieldRequired)
        .Field("mood", &Inner::mood, "", kFieldOmitDefault);
    RegisterRecord<Outer>(registry_, "Outer")
        .Field("id", &Outer::id, "", kFieldRequired)
        .Field("name", &Outer::name, "", kFieldOmitDefault)
        .Field("online", &Outer::online, "", kFieldOmitDefault)
        .Field("inner", &Outer::inner)
        .Field("numbers", &Outer::numbers, "", kFieldOmitDefault)
        .Field("counts", &Outer::counts, "", kFieldOmitDefault)
        .Field("avatar", &Outer::avatar, "", kFieldOmitDefault)
        .Field("extra", &Outer::extra, "", kFieldOmitDefault)
        .Field("flags", &Outer::flags, "", kFieldOmitDefault)
        .Field("score", &Outer::score, "", kFieldOmitDefault);
  }

  // Assigns `in` to a T named "v"; returns the error text, empty on success.
  template <class T>
  std::string Assign(const BindingProperty& in, T& out) {
    // The target is named v, and this name turns up in the expected messages unless a nested field
    // puts in its own.
    BindingResult result = AssignFromProperty(in, out, &registry_, "v");
    return std::string(result.error());
  }

  BindingRegistry registry_;
};

BindingProperty S(const char* text) { return BindingProperty::String(text); }
BindingProperty I(int64_t v) { return BindingProperty::Signed(v); }
BindingProperty U(uint64_t v) { return BindingProperty::Unsigned(v); }
BindingProperty F(double v) { return BindingProperty::Float(v); }

struct IntCase {
  BindingProperty in;
  int64_t expected;  // when error is empty
  std::string error;
};

// Beside real booleans just four exact texts are taken. The number 1 is refused although the text
// "1" passes, and a refused text lists the choices in its message.
TEST_F(ConversionTest, AssignsBool) {
  struct Case {
    BindingProperty in;
    bool expected;
    std::string error;
  } cases[] = {
      {BindingProperty::Bool(true), true, ""},
      {S("1"), true, ""},
      {S("true"), true, ""},
      {S("0"), false, ""},
      {S("false"), false, ""},
      {S("yes"), false,
       "Value yes for 'v' of type bool is in an incorrect format. Options are \"true\", \"false\", "
       "\"1\", \"0\"."},
      {I(1), false,
       "Couldn't assign value to 'v' of type bool because the input is of an invalid type signed."},
      {BindingProperty::Collection(), false,
       "Couldn't assign value to 'v' of type bool because the input is of an invalid type "
       "collection."},
      {BindingProperty(), false, "A value for 'v' is required."},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so an Assign that reports success without
    // writing is caught.
    bool out = !c.expected;
    EXPECT_EQ(c.error, Assign(c.in, out)) << c.in.AsText();
    if (c.error.empty()) {
      EXPECT_EQ(c.expected, out);
    }
  }
}

// Floats are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, but the range is judged before
// cutting: 127.5 is refused although 127 would fit. Text follows C integer notation, with 0x1F as
// 31 and the octal 010 as 8. Leading spaces are skipped, empty text means 0, and trailing
// characters are a format error. A number too long even for 64 bits is still reported as out of
// range.
TEST_F(ConversionTest, AssignsSignedIntegers) {
  IntCase cases[] = {
      {I(-5), -5, ""},
      {U(127), 127, ""},
      {U(128), 0, "Value 128 for 'v' of type int8 is out of range"},
      {I(-129), 0, "Value -129 for 'v' of type int8 is out of range"},
      {F(3.9), 3, ""},
      {F(-3.9), -3, ""},
      {F(127.5), 0, "Value 127.500000 for 'v' of type int8 is out of range"},
      {S("0x1F"), 31, ""},
      {S("010"), 8, ""},
      {S("  -12"), -12, ""},
      {S(""), 0, ""},
      {S("12a"), 0, "Value 12a for 'v' of type int8 is in an incorrect format"},
      {S("300"), 0, "Value 300 for 'v' of type int8 is out of range"},
      {S("99999999999999999999"), 0,
       "Value 99999999999999999999 for 'v' of type int8 is out of range"},
      {BindingProperty::Enum(4, nullptr), 4, ""},
      {BindingProperty::Bool(true), 0,
       "Couldn't assign value to 'v' of type int8 because the input is of an invalid type bool."},
      {BindingProperty::Blob({}), 0,
       "Couldn't assign value to 'v' of type int8 because the input is of an invalid type blob."},
      {BindingProperty::Structure(), 0,
       "Couldn't assign value to 'v' of type int8 because the input is of an invalid type "
       "structure."},
      {BindingProperty(), 0, "A value for 'v' is required."},
  };
  for (const IntCase& c : cases) {
    int8_t out = 99;
    EXPECT_EQ(c.error, Assign(c.in, out)) << c.in.AsText();
    if (c.error.empty()) {
      EXPECT_EQ(c.expected, out) << c.in.AsText();
    }
  }
  // The widest type at its limits.
  int64_t wide = 0;
  EXPECT_EQ("", Assign(S("-9223372036854775808"), wide));
  EXPECT_EQ(INT64_MIN, wide);
  // 9223372036854775808 is 2 to the 63rd, one above the largest int64. A double holds it exactly,
  // while the largest int64 would round up to it, so a plain "not greater" test against that limit
  // as a double would let it pass.
  EXPECT_EQ("Value 9223372036854775808 for 'v' of type int64 is out of range",
            Assign(U(9223372036854775808ull), wide));
  EXPECT_EQ("Value 9223372036854775808.000000 for 'v' of type int64 is out of range",
            Assign(F(9223372036854775808.0), wide));
  int32_t mid = 0;
  EXPECT_EQ("", Assign(F(3.9), mid));
  EXPECT_EQ(3, mid);
  // mid still holds 3 here, so reading 0 proves that empty text writes a zero instead of leaving
  // the target alone.
  EXPECT_EQ("", Assign(S(""), mid));
  EXPECT_EQ(0, mid);
}

// A minus sign in text is out of range for unsigned targets even where the number would fit, as in
// "-0", and also behind a leading space. The C function strtoull would instead accept "-1" and
// wrap it to the largest value. The float -0.5 is refused too, although cutting it toward zero
// would give 0. Trailing space is a format error while leading space is skipped.
TEST_F(ConversionTest, AssignsUnsignedIntegers) {
  IntCase cases[] = {
      {U(4294967295u), 4294967295, ""},
      {U(4294967296u), 0, "Value 4294967296 for 'v' of type uint32 is out of range"},
      {I(-1), 0, "Value -1 for 'v' of type uint32 is out of range"},
      {F(-0.5), 0, "Value -0.500000 for 'v' of type uint32 is out of range"},
      {F(2.7), 2, ""},
      {S("-0"), 0, "Value -0 for 'v' of type uint32 is out of range"},
      {S(" -1"), 0, "Value  -1 for 'v' of type uint32 is out of range"},
      {S("0x10"), 16, ""},
      {S("4294967296"), 0, "Value 4294967296 for 'v' of type uint32 is out of range"},
      {S("7 "), 0, "Value 7  for 'v' of type uint32 is in an incorrect format"},
      {BindingProperty::Enum(-2, nullptr), 0, "Value -2 for 'v' of type uint32 is out of range"},
  };
  for (const IntCase& c : cases) {
    uint32_t out = 99;
    EXPECT_EQ(c.error, Assign(c.in, out)) << c.in.AsText();
    if (c.error.empty()) {
      EXPECT_EQ(static_cast<uint32_t>(c.expected), out);
    }
  }
  uint64_t wide = 0;
  EXPECT_EQ("", Assign(S("18446744073709551615"), wide));
  EXPECT_EQ(UINT64_MAX, wide);
  EXPECT_EQ("Value 18446744073709551616 for 'v' of type uint64 is out of range",
            Assign(S("18446744073709551616"), wide));
  uint8_t small = 0;
  EXPECT_EQ("Value 300 for 'v' of type uint8 is out of range", Assign(S("300"), small));
}

// The limits are those of the target: 1e39 exceeds the largest float, about 3.4e38, and is refused
// here, whereas the double below takes 1e300. The text "inf" counts as out of range, not as bad
// format, and empty text gives 0.
TEST_F(ConversionTest, AssignsFloatingPoint) {
  struct Case {
    BindingProperty in;
    double expected;
    std::string error;
  } cases[] = {
      {F(1.25), 1.25, ""},
      {I(-3), -3.0, ""},
      {U(10), 10.0, ""},
      {S("2.5e1"), 25.0, ""},
      {S(""), 0.0, ""},
      {S("1.5x"), 0, "Value 1.5x for 'v' of type float is in an incorrect format"},
      {S("1e39"), 0, "Value 1e39 for 'v' of type float is out of range"},
      {F(1e39), 0,
       "Value " + BindingProperty::Float(1e39).AsText() + " for 'v' of type float is out of range"},
      {S("inf"), 0, "Value inf for 'v' of type float is out of range"},
      {BindingProperty::Bool(false), 0,
       "Couldn't assign value to 'v' of type float because the input is of an invalid type bool."},
  };
  for (const Case& c : cases) {
    float out = 0;
    EXPECT_EQ(c.error, Assign(c.in, out)) << c.in.AsText();
    if (c.error.empty()) {
      EXPECT_FLOAT_EQ(static_cast<float>(c.expected), out);
    }
  }
  double wide = 0;
  EXPECT_EQ("", Assign(F(1e300), wide));
  EXPECT_EQ("Value 1e999 for 'v' of type double is out of range", Assign(S("1e999"), wide));
}

TEST_F(ConversionTest, AssignsStringsBlobsAndEnumerations) {
  const RegisteredType* mood = registry_.FindType("Mood");
  std::string text;
  EXPECT_EQ("", Assign(S("hi"), text));
  EXPECT_EQ("hi", text);
  // An enumeration value becomes its registered name when the target is text. A value without a
  // name, such as 7, fails instead of turning into digits, and plain numbers and booleans are not
  // turned into text either.
  EXPECT_EQ("", Assign(BindingProperty::Enum(1, mood), text));
  EXPECT_EQ("happy", text);
  EXPECT_EQ("7 is not a valid enumeration value for 'v'.",
            Assign(BindingProperty::Enum(7, mood), text));
  EXPECT_EQ("Couldn't assign value to 'v' because the input is not a string.", Assign(I(5), text));
  EXPECT_EQ("Couldn't assign value to 'v' because the input is not a string.",
            Assign(BindingProperty::Bool(true), text));

  Blob blob;
  EXPECT_EQ("", Assign(S("YWJj"), blob));
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c'}), blob.bytes);
  EXPECT_EQ("", Assign(S("YQ==garbage"), blob));  // decoding stops at "="
  EXPECT_EQ((std::vector<uint8_t>{'a'}), blob.bytes);
  EXPECT_EQ(
      "Couldn't assign string value to 'v' of type blob because the input has invalid base64 "
      "characters.",
      Assign(S("YW Jj"), blob));
  EXPECT_EQ("Couldn't assign value to 'v' of type blob because the input is not a blob.",
            Assign(I(1), blob));

  // Names match with their case, so "Happy" is refused. Text that holds a number works too, in hex
  // as well. The text 4294967297 is 2 to the 32nd plus 1, and its low 32 bits give 1, kHappy; the
  // same number as an integer value is refused instead. A float is refused by type even when it is
  // whole.
  struct Case {
    BindingProperty in;
    Mood expected;
    std::string error;
  } cases[] = {
      {S("happy"), Mood::kHappy, ""},
      {I(1), Mood::kHappy, ""},
      {U(0), Mood::kCalm, ""},
      {BindingProperty::Enum(1, mood), Mood::kHappy, ""},
      {S("0x1"), Mood::kHappy, ""},
      {S("4294967297"), Mood::kHappy, ""},  // low 32 bits name the value
      {S("Happy"), Mood::kCalm, "Happy is not a valid Mood enumeration value for 'v'."},
      {I(2), Mood::kCalm, "2 is not a valid Mood enumeration value for 'v'."},
      {I(4294967297), Mood::kCalm, "4294967297 is not a valid Mood enumeration value for 'v'."},
      {F(1.0), Mood::kCalm,
       "Couldn't assign value to 'v' of enum type because the input is of an invalid type float."},
  };
  for (const Case& c : cases) {
    Mood out = Mood::kBig;
    EXPECT_EQ(c.error, Assign(c.in, out)) << c.in.AsText();
    if (c.error.empty()) {
      EXPECT_EQ(c.expected, out) << c.in.AsText();
    }
  }
}

TEST_F(ConversionTest, AssignsContainersAndObjects) {
  BindingProperty list;
  list.At(0).SetSigned(1);
  list.At(1);  // empty: keeps the default element
  list.At(2).SetString("3");
  // The old contents are dropped, not merged: four nines become three elements, and the empty slot
  // holds a fresh 0 instead of the former 9.
  std::vector<int32_t> numbers{9, 9, 9, 9};
  EXPECT_EQ("", Assign(list, numbers));
  EXPECT_EQ((std::vector<int32_t>{1, 0, 3}), numbers);
  const char* not_collection =
      "Couldn't assign value to 'v' of type vector because the input not a collection.";
  EXPECT_EQ(not_collection, Assign(S("x"), numbers));
  EXPECT_EQ(not_collection, Assign(BindingProperty(), numbers));
  std::vector<bool> flags;
  // An empty input gets a different message here than for the vector of integers above, which
  // reports that the input is not a collection.
  EXPECT_EQ("A value for 'v' is required.", Assign(BindingProperty(), flags));
  list.At(1).SetString("x");
  EXPECT_EQ("Value x for 'v' of type int32 is in an incorrect format", Assign(list, numbers));

  BindingProperty map;
  map["a"].SetUnsigned(1);
  map["b"].SetString("2");
  std::map<std::string, uint8_t> counts{{"old", 1}};
  EXPECT_EQ("", Assign(map, counts));
  EXPECT_EQ((std::map<std::string, uint8_t>{{"a", 1}, {"b", 2}}), counts);
  EXPECT_EQ("Couldn't assign value to 'v' of type map because the input not a structure.",
            Assign(list, counts));

  BindingProperty object;
  EXPECT_EQ("", Assign(BindingProperty(), object));
  EXPECT_EQ("", Assign(map, object));
  EXPECT_EQ(map, object);
}

TEST_F(ConversionTest, AssignsRecordsFieldByField) {
  BindingProperty in;
  // id arrives as text and is converted, and the member "ignored" has no matching field and is
  // passed over without an error.
  in["id"].SetString("42");
  in["inner"]["label"].SetString("l");
  in["inner"]["mood"].SetString("happy");
  in["ignored"].SetBool(true);
  Outer out;
  out.name = "kept";
  EXPECT_EQ("", Assign(in, out));
  EXPECT_EQ(42u, out.id);
  EXPECT_EQ("kept", out.name);  // optional and missing: untouched
  EXPECT_EQ(Mood::kHappy, out.inner.mood);

  struct Case {
    BindingProperty in;
    std::string error;
  } cases[] = {
      {BindingProperty::Structure(),
       "Couldn't assign value to 'v' of type Outer because the input structure doesn't have "
       "required field 'id'."},
      {S("x"), "Couldn't assign value to 'v' of type Outer because the input not a structure."},
      {BindingProperty(), "A value for 'v' is required."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, Assign(c.in, out));

  // Failures of nested fields carry the field's name; earlier fields stay assigned.
  in["id"].SetUnsigned(5);
  // A member that is there but empty counts as missing for a required field. id, registered ahead
  // of inner, has already become 5 when inner fails, and it is not set back.
  in["inner"]["label"].Clear();
  EXPECT_EQ(
      "Couldn't assign value to 'inner' of type Inner because the input structure doesn't have "
      "required field 'label'.",
      Assign(in, out));
  EXPECT_EQ(5u, out.id);

  struct Unregistered {
    int a;
  } unregistered;
  EXPECT_EQ(
      "Couldn't assign value to 'v' because the input is an unregistered structure or not a "
      "structure at all.",
      Assign(in, unregistered));
}

// name, online, extra and score stay at their defaults and are left out of the value, as is
// inner.mood, which is kCalm. The six remaining members appear in name order, not in the order of
// registration.
TEST_F(ConversionTest, MakesValuesAndOmitsDefaults) {
  Outer out;
  out.id = 3;
  out.inner.label = "x";
  out.numbers = {1, -2};
  out.counts = {{"k", 4}};
  out.avatar.bytes = {1};
  out.flags = {true, false};
  BindingResult made = ToBindingProperty(out, &registry_);
  ASSERT_TRUE(made.ok()) << made.error();
  const BindingProperty& v = made.value();
  std::vector<std::string> names;
  for (const auto& [key, member] : v.members()) names.emplace_back(key.view());
  EXPECT_EQ((std::vector<std::string>{"avatar", "counts", "flags", "id", "inner", "numbers"}),
            names);
  // The signedness of the native type picks the kind: uint64_t makes the 3 in id unsigned, int32_t
  // makes numbers signed.
  EXPECT_EQ(PropertyKind::kUnsigned, v.Find("id")->kind());
  EXPECT_EQ(PropertyKind::kSigned, v.Find("numbers")->Get(1)->kind());
  EXPECT_EQ(nullptr, v.Find("inner")->Find("mood"));  // enumeration 0 omitted
  EXPECT_EQ("x", v.Find("inner")->Find("label")->string_value());
  EXPECT_EQ(PropertyKind::kBool, v.Find("flags")->Get(0)->kind());

  out.inner.mood = Mood::kHappy;
  made = ToBindingProperty(out, &registry_);
  // The made value keeps the registered type beside the number, which is what lets the name happy
  // be looked up later.
  EnumValue mood = made.value().Find("inner")->Find("mood")->enum_value();
  EXPECT_EQ(1, mood.value);
  EXPECT_EQ(registry_.FindType("Mood"), mood.type);

  // Round trip through assignment.
  Outer back;
  EXPECT_EQ("", Assign(made.value(), back));
  EXPECT_EQ(out.numbers, back.numbers);
  EXPECT_EQ(out.counts, back.counts);
  EXPECT_EQ(out.avatar, back.avatar);
  EXPECT_EQ(out.flags, back.flags);
  EXPECT_EQ(out.inner.mood, back.inner.mood);

  struct Unregistered {
    int a;
  };
  BindingResult failed = ToBindingProperty(Unregistered{1}, &registry_);
  EXPECT_EQ("Couldn't convert native value because it's an unregistered structure.",
            failed.error());
  std::vector<Unregistered> nested{{1}};
  failed = ToBindingProperty(nested, &registry_);
  EXPECT_EQ("Couldn't convert native value because it's an unregistered structure.",
            failed.error());
}

// ---- Writing records straight to the interface form ----

// Equal kinds and contents, texts and blobs compared byte for byte.
void ExpectSameNative(const NativeValue& expected, const NativeValue& actual,
                      const std::string& path) {
  // The kind tells which union member is valid, so it is compared first and a mismatch ends this
  // call. ASSERT returns from this call alone: after a mismatch in a nested value the caller goes
  // on with the next one.
  ASSERT_EQ(expected.kind, actual.kind) << path;
  switch (expected.kind) {
    case kNativeBool:
      EXPECT_EQ(expected.u.boolean, actual.u.boolean) << path;
      break;
    case kNativeSigned:
      EXPECT_EQ(expected.u.i64, actual.u.i64) << path;
      break;
    case kNativeUnsigned:
      EXPECT_EQ(expected.u.u64, actual.u.u64) << path;
      break;
    case kNativeFloat:
      // Compares the bytes, because == would treat 0.0 and -0.0 as equal and a NaN as different
      // from itself.
      EXPECT_EQ(0, std::memcmp(&expected.u.f64, &actual.u.f64, sizeof(double))) << path;
      break;
    case kNativeStringOwned:
      ASSERT_EQ(expected.u.str.length, actual.u.str.length) << path;
      EXPECT_EQ(std::string(expected.u.str.data, expected.u.str.length + 1),
                std::string(actual.u.str.data, actual.u.str.length + 1))
          << path;  // the terminating zero included
      break;
    case kNativeBlobOwned:
      ASSERT_EQ(expected.u.blob.length, actual.u.blob.length) << path;
      // Empty blobs must agree on whether their pointer is null; lists and structures are held to
      // the same. memcmp runs for nonempty blobs alone.
      EXPECT_EQ(expected.u.blob.data == nullptr, actual.u.blob.data == nullptr) << path;
      if (expected.u.blob.length)
        EXPECT_EQ(0, std::memcmp(expected.u.blob.data, actual.u.blob.data, expected.u.blob.length))
            << path;
      break;
    case kNativeCollection:
      ASSERT_EQ(expected.u.list.count, actual.u.list.count) << path;
      EXPECT_EQ(expected.u.list.items == nullptr, actual.u.list.items == nullptr) << path;
      for (uint32_t i = 0; i < expected.u.list.count; ++i)
        ExpectSameNative(expected.u.list.items[i], actual.u.list.items[i],
                         path + "[" + std::to_string(i) + "]");
      break;
    case kNativeStructure:
      ASSERT_EQ(expected.u.record.count, actual.u.record.count) << path;
      EXPECT_EQ(expected.u.record.fields == nullptr, actual.u.record.fields == nullptr) << path;
      // Fields are matched by position, so both routes must give the same order as well as the
      // same keys. The counts were asserted equal above, which keeps i inside both arrays.
      for (uint32_t i = 0; i < expected.u.record.count; ++i) {
        const NativeField& a = expected.u.record.fields[i];
        const NativeField& b = actual.u.record.fields[i];
        ASSERT_STREQ(a.key, b.key) << path;
        EXPECT_EQ(a.keyOwned, b.keyOwned) << path << "." << a.key;
        ExpectSameNative(a.value, b.value, path + "." + a.key);
      }
      break;
    // Kinds without a case of their own, kNativeEmpty among them, are compared by kind alone.
    default:
      break;
  }
}

// Writes `in` both ways, to the interface form and to JSON, with and without a
// registry, and compares them.
template <class T>
void ExpectSameAsThroughValue(const T& in, const BindingRegistry& registry,
                              const std::string& label) {
  // The cast gives both entries one type; with a bare nullptr the braced list could not be
  // deduced.
  for (const BindingRegistry* r : {&registry, static_cast<const BindingRegistry*>(nullptr)}) {
    SCOPED_TRACE(label + (r ? " (registry)" : " (no registry)"));
    NativeValue through_value;
    // If making fails, through_value keeps these zero bytes and is still compared with direct, so
    // a zeroed NativeValue has to read as kNativeEmpty.
    std::memset(&through_value, 0, sizeof(through_value));
    BindingResult made = ToBindingProperty(in, r);
    if (made.ok()) ToNativeValue(made.value(), r, &through_value);
    // Not initialized here: MakeNativeValue has to set it even on failure, since its kind is read
    // and it is released in either case.
    NativeValue direct;
    BindingResult written = MakeNativeValue(in, r, &direct);
    EXPECT_EQ(made.ok(), written.ok());
    EXPECT_EQ(made.error(), written.error());
    if (!written.ok()) EXPECT_EQ(kNativeEmpty, direct.kind);
    // The top-level array roots the pool, so that the release frees it at once.
    void* top = direct.kind == kNativeCollection  ? static_cast<void*>(direct.u.list.items)
                : direct.kind == kNativeStructure ? static_cast<void*>(direct.u.record.fields)
                                                  : nullptr;
    // Scalars, and containers without an array, leave top null and skip this check.
    if (top) EXPECT_NE(nullptr, NativeBlockPool::PoolOfRoot(top));
    ExpectSameNative(through_value, direct, "$");
    ReleaseNativeValue(&through_value);
    ReleaseNativeValue(&direct);
    for (std::string_view line_break : {std::string_view(), std::string_view("\r\n")}) {
      BindingResult serialized;
      EXPECT_EQ(made.ok() ? WriteJson(made.value(), line_break) : std::string(),
                SerializeToJson(in, r, serialized, line_break));
      EXPECT_EQ(made.ok(), serialized.ok());
    }
  }
}

struct Scalars {
  bool b = false;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  std::string s;
  Blob blob;
  Mood mood = Mood::kCalm;
};

// A record with two fields of one name: the value keeps one member.
struct Repeated {
  int32_t first = 0;
  int32_t second = 0;
};

// A converter that has only the value's route; it makes a fixed text.
class ValueOnlyConverter final : public FieldConverter {
 public:
  explicit ValueOnlyConverter(std::string text) : text_(std::move(text)) {}
  void Assign(const BindingProperty&, void*, const ConversionContext&) const override {}
  // The record pointer is ignored, so every record gives the same text, and the field can be added
  // without a real member behind it.
  void Make(const void*, BindingProperty& out, const ConversionContext&) const override {
    out.SetString(text_);
  }

 private:
  std::string text_;
};

// A record of many fields, all made by ValueOnlyConverter.
struct Wide {
  int32_t unused = 0;
};

class DirectNativeTest : public ConversionTest {
 protected:
  // The base constructor has run by now, so Mood is registered before Scalars refers to it.
  DirectNativeTest() {
    // Every field left out at its default, the other half kept.
    RegisterRecord<Scalars>(registry_, "Scalars")
        .Field("b", &Scalars::b)
        .Field("i8", &Scalars::i8, "", kFieldOmitDefault)
        .Field("u16", &Scalars::u16)
        .Field("i64", &Scalars::i64, "", kFieldOmitDefault)
        .Field("u64", &Scalars::u64)
        .Field("f", &Scalars::f, "", kFieldOmitDefault)
        .Field("d", &Scalars::d)
        .Field("s", &Scalars::s, "", kFieldOmitDefault)
        .Field("blob", &Scalars::blob)
        .Field("mood", &Scalars::mood, "", kFieldOmitDefault);
    auto repeated = RegisterRecord<Repeated>(registry_, "Repeated");
    // Both members are registered under the name n. With {1, 2} two fields compete for it; with
    // {1, 0} the second is left out at its default and the member can come from first alone.
    repeated.Field("n", &Repeated::first).Field("n", &Repeated::second, "", kFieldOmitDefault);
    TypeBuilder(repeated.type())
        .AddField("made", {}, 0, 0, {TypeCode::kString, TypeCode::kNone, nullptr}, {}, 0,
                  std::make_unique<ValueOnlyConverter>("made"));
    // More fields than a small first pool chunk holds in its top-level array.
    TypeBuilder wide(RegisterRecord<Wide>(registry_, "Wide").type());
    for (int i = 0; i < 200; ++i) {
      // Counting from 1000 keeps the names equally long, field1000 to field1199, so their name
      // order is the same as their order of registration.
      std::string name = "field" + std::to_string(1000 + i);
      wide.AddField(name, {}, 0, 0, {TypeCode::kString, TypeCode::kNone, nullptr}, {}, 0,
                    std::make_unique<ValueOnlyConverter>(name + " text"));
    }
  }
};

TEST_F(DirectNativeTest, ScalarsAndDefaultsMatchTheValueRoute) {
  Scalars all_default;
  Scalars set;
  set.b = true;
  set.i8 = -5;
  set.u16 = 65535;
  set.i64 = std::numeric_limits<int64_t>::min();
  set.u64 = std::numeric_limits<uint64_t>::max();
  set.f = 1.5f;
  set.d = -0.0;  // a zero: left out where defaults are
  // The length of 3 keeps the zero byte inside the text; from the bare literal it would become
  // just "a".
  set.s = std::string("a\0b", 3);
  set.blob.bytes = {0, 1, 2};
  set.mood = Mood::kBig;
  Scalars not_finite;
  not_finite.d = std::numeric_limits<double>::infinity();
  // This can match because floats are compared as bytes; a NaN is not equal to itself.
  not_finite.f = std::numeric_limits<float>::quiet_NaN();
  Scalars unnamed;
  unnamed.mood = static_cast<Mood>(7);  // no name: crosses as its number
  // Unlike d, f is registered with kFieldOmitDefault, so both routes must decide alike whether a
  // negative zero is a default.
  unnamed.f = -0.0f;
  unnamed.s = "x";
  const std::pair<const char*, Scalars> cases[] = {{"all default", all_default},
                                                   {"all set", set},
                                                   {"unnamed enumeration", unnamed},
                                                   {"not finite", not_finite}};
  for (const auto& [label, record] : cases) {
    ExpectSameAsThroughValue(record, registry_, label);
    ExpectSameAsThroughValue(std::vector<Scalars>{record, all_default, record}, registry_,
                             std::string(label) + " in a list");
  }
}

TEST_F(DirectNativeTest, ContainersAndNestedRecordsMatchTheValueRoute) {
  Outer empty;
  Outer full;
  full.id = 3;
  full.name = "Summoner";
  full.online = true;
  full.inner.label = "x";
  full.inner.mood = Mood::kHappy;
  full.numbers = {1, -2, 0};
  // std::map sorts these as "", "a", "k"; the empty key and the value 0 must cross like the
  // others.
  full.counts = {{"", 0}, {"k", 4}, {"a", 255}};
  full.avatar.bytes = {1};
  full.extra = BindingProperty::Structure();
  full.extra["nested"].Append().SetString("arx.test");
  full.extra["nested"].Append();
  full.extra["mood"].SetEnum(1, registry_.FindType("Mood"));
  full.flags = {true, false, true};
  full.score = 2.25;
  Outer empty_extra = full;
  // An empty collection has a kind of its own, unlike the empty BindingProperty that extra holds
  // by default, and both routes must judge alike whether to leave it out.
  empty_extra.extra = BindingProperty::Collection();
  empty_extra.numbers.clear();
  empty_extra.counts.clear();
  const std::pair<const char*, Outer> cases[] = {
      {"empty", empty}, {"full", full}, {"empty containers", empty_extra}};
  for (const auto& [label, record] : cases) {
    ExpectSameAsThroughValue(record, registry_, label);
    ExpectSameAsThroughValue(std::vector<Outer>{record, empty}, registry_,
                             std::string(label) + " in a list");
    ExpectSameAsThroughValue(std::map<std::string, Outer>{{"b", record}, {"a", empty}}, registry_,
                             std::string(label) + " in a map");
  }
  // Nothing goes into these, so this checks that both routes agree on whether an empty list or map
  // has an array pointer.
  ExpectSameAsThroughValue(std::vector<Outer>{}, registry_, "empty list");
  ExpectSameAsThroughValue(std::map<std::string, Inner>{}, registry_, "empty map");
  ExpectSameAsThroughValue(std::vector<Mood>{Mood::kCalm, Mood::kBig, static_cast<Mood>(9)},
                           registry_, "list of enumerations");
  ExpectSameAsThroughValue(std::map<std::string, double>{{"a", 0.5}, {"b", -1}}, registry_,
                           "map of numbers");
  ExpectSameAsThroughValue(std::string("a text"), registry_, "text");
  ExpectSameAsThroughValue(Mood::kHappy, registry_, "enumeration");
}

TEST_F(DirectNativeTest, ValueOnlyConvertersRepeatedNamesAndFailuresMatchTheValueRoute) {
  const std::pair<const char*, Repeated> cases[] = {
      {"second kept", {1, 2}}, {"second at default", {1, 0}}, {"both default", {0, 0}}};
  for (const auto& [label, record] : cases) {
    ExpectSameAsThroughValue(record, registry_, label);
    ExpectSameAsThroughValue(std::vector<Repeated>{record}, registry_,
                             std::string(label) + " in a list");
  }

  // One record with 200 fields, then three of them in a list, so large field arrays occur both at
  // the top and nested below it.
  ExpectSameAsThroughValue(Wide{}, registry_, "wide record");
  ExpectSameAsThroughValue(std::vector<Wide>(3), registry_, "wide records in a list");

  struct Unregistered {
    int a;
  };
  // Here the helper checks the failing path: equal error texts, an empty NativeValue and an empty
  // JSON text.
  ExpectSameAsThroughValue(Unregistered{1}, registry_, "unregistered");
  ExpectSameAsThroughValue(std::vector<Unregistered>{{1}}, registry_, "unregistered in a list");
  NativeValue out;
  BindingResult failed = MakeNativeValue(std::vector<Unregistered>{{1}}, &registry_, &out);
  EXPECT_EQ("Couldn't convert native value because it's an unregistered structure.",
            failed.error());
  EXPECT_EQ(kNativeEmpty, out.kind);
}

}  // namespace
}  // namespace arx::binding
