/*
 * Checks that JSON text becomes BindingProperty values and that such values are written back as
 * JSON. The reading tests feed literal or generated text to ReadJson and inspect the returned
 * BindingResult: kind and content on success, the error text on failure, and the counts of
 * interned texts that the value tree holds. The writing tests build values by hand, or pass native
 * records through a BindingRegistry, and compare the resulting text. Two round trips join both
 * directions by reading what the writer produced.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/json_reader.h"
#include "binding/json_writer.h"
#include "binding/type_builder.h"

namespace arx::binding {
namespace {

// The kind follows from spelling and size. A whole number without a minus sign is unsigned, one
// with it is signed, and a fraction or exponent makes a float even for a whole value such as 1e2.
// Integers that fit no 64-bit type fall back to float: 18446744073709551615 is the largest uint64,
// so one more gives a float. Empty or blank text succeeds with an empty value.
TEST(JsonReaderTest, MapsJsonToKinds) {
  struct Case {
    const char* text;
    PropertyKind kind;
    std::string as_text;
  } cases[] = {
      {"42", PropertyKind::kUnsigned, "42"},
      {"-42", PropertyKind::kSigned, "-42"},
      {"-0", PropertyKind::kSigned, "0"},
      {"4.2", PropertyKind::kFloat, "4.200000"},
      {"1e2", PropertyKind::kFloat, "100.000000"},
      {"18446744073709551615", PropertyKind::kUnsigned, "18446744073709551615"},
      {"18446744073709551616", PropertyKind::kFloat, "18446744073709551616.000000"},
      {"-9223372036854775808", PropertyKind::kSigned, "-9223372036854775808"},
      {"-9223372036854775809", PropertyKind::kFloat, "-9223372036854775808.000000"},
      {"true", PropertyKind::kBool, "true"},
      {"null", PropertyKind::kEmpty, ""},
      {"\"a\\u00e9\\n\"", PropertyKind::kString, "a\xC3\xA9\n"},
      // Plain text ending exactly where a step of the encoding check ends.
      {"\"012345678901234567890123456789\"", PropertyKind::kString,
       "012345678901234567890123456789"},
      {"[]", PropertyKind::kCollection, ""},
      {"{}", PropertyKind::kStructure, ""},
      {"", PropertyKind::kEmpty, ""},
      {" \t\r\n", PropertyKind::kEmpty, ""},
  };
  for (const Case& c : cases) {
    BindingResult r = ReadJson(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(c.kind, r.value().kind()) << c.text;
    EXPECT_EQ(c.as_text, r.value().AsText()) << c.text;
  }
}

TEST(JsonReaderTest, BuildsNestedValuesAndRepeatedKeysKeepTheLast) {
  // The second "a" replaces the first instead of merging with it, so two members remain and the
  // key k of the first object is gone.
  BindingResult r = ReadJson(R"({"b":[1,{"x":null},[]],"a":{"k":1},"a":{"j":[true]}})");
  ASSERT_TRUE(r.ok()) << r.error();
  const BindingProperty& v = r.value();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(nullptr, v.Find("a")->Find("k"));
  // Find returns null for a name that is absent, and these chains dereference it unchecked: a
  // missing member would crash the test instead of failing it.
  EXPECT_TRUE(v.Find("a")->Find("j")->Get(0)->bool_value());
  const BindingProperty& b = *v.Find("b");
  ASSERT_EQ(3u, b.size());
  EXPECT_TRUE(b.Get(1)->Find("x")->IsEmpty());
  EXPECT_EQ(PropertyKind::kCollection, b.Get(2)->kind());
}

// Keys repeated across objects, in any order and more of them than the reader
// keeps at hand, end up as members with one interned use each and nothing else.
TEST(JsonReaderTest, KeysSharedByManyObjectsAreCountedOncePerMember) {
  std::string text = "[";
  for (int object = 0; object < 3; ++object) {
    text += object ? ",{" : "{";
    for (int k = 0; k < 200; ++k) {
      int key = object == 1 ? 199 - k : k;  // the middle object runs backwards
      text += (k ? ",\"k" : "\"k") + std::to_string(key) + "\":" + std::to_string(object);
    }
    text += ",\"\":true}";
  }
  text += "]";
  BindingResult r = ReadJson(text);
  ASSERT_TRUE(r.ok()) << r.error();
  const BindingProperty& v = r.value();
  ASSERT_EQ(3u, v.size());
  for (int object = 0; object < 3; ++object) {
    const BindingProperty& o = *v.Get(object);
    ASSERT_EQ(201u, o.size());
    EXPECT_EQ(static_cast<uint64_t>(object), o.Find("k7")->unsigned_value());
    EXPECT_TRUE(o.Find("")->bool_value());
    auto member = o.members().begin();
    EXPECT_EQ("", member->first.view()) << "members stay in name order";
    EXPECT_EQ("k0", (++member)->first.view());
  }
  // Samples k0, k37, k74, k111, k148 and k185. The numbered values are not strings, so the count
  // of three comes from the keys alone, one use per object.
  for (int k = 0; k < 200; k += 37) {
    EXPECT_EQ(3u, v.InternedCount("k" + std::to_string(k))) << k;
  }
}

// Repeated values share one interned text however many other texts come
// between their uses; an escape anywhere in the document (here in the last
// key) changes how strings are read, never what they read as.
TEST(JsonReaderTest, RepeatedValuesAreCountedOncePerUseWithOrWithoutEscapes) {
  // The JSON escape for 0061 is the letter a, so the second key reads as "escaped" although its
  // spelling in the text is 12 characters long.
  for (const char* last_key : {"plain", "esc\\u0061ped"}) {
    std::string text = "[";
    for (int i = 0; i < 300; ++i) {
      text += (i ? ",\"v" : "\"v") + std::to_string(i % 70) + "-" + std::string(i % 11, 'x') + "\"";
    }
    text += std::string(",{\"") + last_key + "\":\"tail\"}]";
    BindingResult r = ReadJson(text);
    ASSERT_TRUE(r.ok()) << r.error();
    const BindingProperty& v = r.value();
    ASSERT_EQ(301u, v.size());
    for (int i = 0; i < 300; i += 23) {
      EXPECT_EQ("v" + std::to_string(i % 70) + "-" + std::string(i % 11, 'x'),
                v.Get(i)->string_value())
          << last_key << " " << i;
    }
    // 770 is the period of (i % 70, i % 11): each of the first 300 is used once.
    EXPECT_EQ(1u, v.InternedCount("v3-xxx")) << last_key;
    const BindingProperty& tail = *v.Get(300);
    ASSERT_EQ(1u, tail.size()) << last_key;
    EXPECT_EQ(std::string_view(last_key).size() == 5 ? "plain" : "escaped",
              tail.members().begin()->first.view());
    EXPECT_EQ("tail", tail.members().begin()->second.string_value());
  }
  // Values that repeat: every use counted, none left held by the reader.
  std::string text = "[";
  // 500 uses over 90 texts leave r0 to r49 with six uses and r50 to r89 with five.
  for (int i = 0; i < 500; ++i) text += (i ? ",\"r" : "\"r") + std::to_string(i % 90) + "\"";
  text += "]";
  BindingResult r = ReadJson(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(6u, r.value().InternedCount("r0"));   // 0, 90, ..., 450
  EXPECT_EQ(5u, r.value().InternedCount("r89"));  // 89, ..., 449
}

// Offsets count bytes from zero, and what they point at depends on the error. An oversized number
// is reported at its first character, so [1, -2e999] gives 4, and broken UTF-8 at the byte that
// starts the bad sequence. A lone high surrogate is reported at its backslash, a lone low one just
// past the closing quote: with "3d" before it in an array, that quote is byte 10 and the offset
// 11.
TEST(JsonReaderTest, BadInputFailsWithParserTexts) {
  struct Case {
    // Holds a std::string instead of a char pointer so that a row can contain a zero byte. The
    // last row passes its length, 7, because the bare literal would end at that byte after three
    // characters.
    std::string text;
    std::string error;
  } cases[] = {
      {"[1,2", "Error: Missing a comma or ']' after an array element. at offset 4."},
      {"{\"a\":1", "Error: Missing a comma or '}' after an object member. at offset 6."},
      {"{\"a\" 1}", "Error: Missing a colon after a name of object member. at offset 5."},
      {"{1:2}", "Error: Missing a name for object member. at offset 1."},
      {"\"abc", "Error: Missing a closing quotation mark in string. at offset 4."},
      {"[1] 2", "Error: The document root must not be followed by other values. at offset 4."},
      {"tru", "Error: Invalid value. at offset 3."},
      {"1e400", "Error: Number too big to be stored in double. at offset 0."},
      {"[1, -2e999]", "Error: Number too big to be stored in double. at offset 4."},
      {"20e0307", "Error: Number too big to be stored in double. at offset 0."},
      {"\"\xC3\x28\"", "Error: Invalid encoding in string. at offset 1."},
      {"\"\xFF\"", "Error: Invalid encoding in string. at offset 1."},
      // A sequence cut off by the end of the text.
      {"{\"ni\xEC", "Error: Invalid encoding in string. at offset 4."},
      {"\"abc\xF0", "Error: Invalid encoding in string. at offset 4."},
      {"[\"\xE2\x82", "Error: Invalid encoding in string. at offset 2."},
      {"[\xFF]", "Error: Invalid value. at offset 1."},
      {"\"\\x\"", "Error: Invalid escape character in string. at offset 1."},
      {"\"\\ud800\"", "Error: The surrogate pair in string is invalid. at offset 1."},
      {"[\"3d\\ude00\"]", "Error: The surrogate pair in string is invalid. at offset 11."},
      {"{\"\\udfff\":1}", "Error: The surrogate pair in string is invalid. at offset 9."},
      {std::string("[1,\0 2]", 7), "Error: Invalid value. at offset 3."},
  };
  for (const Case& c : cases) {
    BindingResult r = ReadJson(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(c.error, r.error()) << c.text;
  }
}

// Whole-text UTF-8 checking must accept exactly what the parser's own check
// accepts: boundary sequences, after and across runs of plain ASCII.
TEST(JsonReaderTest, Utf8BoundariesInsideStrings) {
  // The valid rows sit on the edges of the encoded lengths: C2 80 is U+0080, DF BF is U+07FF, E0
  // A0 80 is U+0800 and F4 8F BF BF is U+10FFFF. ED 9F BF and EE 80 80 stand on either side of the
  // surrogates. The rejected rows step just over: overlong forms such as C0 80, the surrogate ED
  // A0 80, U+110000 as F4 90 80 80. Leading letters shift where a sequence starts.
  struct Case {
    std::string content;  // between the quotes
    bool valid;
  } cases[] = {
      {"abcdefghijklmnop", true},
      {"abcdefgh\xC2\x80", true},
      {"\xDF\xBF", true},
      {"abcdefghi\xE0\xA0\x80xyz", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"abcdefg\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"abcdefghi\xC0\x80", false},
      {"\xC1\xBF", false},
      {"abcdefgh\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"abcdefgh\xE2\x82", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    BindingResult r = ReadJson("[\"" + c.content + "\"]");
    EXPECT_EQ(c.valid, r.ok()) << c.content;
    if (c.valid) {
      ASSERT_EQ(1u, r.value().size());
      EXPECT_EQ(c.content, r.value().Get(0)->string_value());
    } else {
      // A result of 0 means the error begins with this text; the offset differs between rows and
      // is left unchecked.
      EXPECT_EQ(0u, r.error().find("Error: Invalid encoding in string. at offset ")) << r.error();
    }
  }
}

// Integers of 18, 19 and 20 digits must come out digit for digit. 10000000000000000000 exceeds the
// int64 range but still fits uint64. A fraction or exponent moves the number to float, so 12E1
// reads as 120.000000.
TEST(JsonReaderTest, IntegersAroundTheDirectDigitLimit) {
  struct Case {
    const char* text;
    PropertyKind kind;
    const char* as_text;
  } cases[] = {
      {"0", PropertyKind::kUnsigned, "0"},
      {"999999999999999999", PropertyKind::kUnsigned, "999999999999999999"},
      {"-999999999999999999", PropertyKind::kSigned, "-999999999999999999"},
      {"1234567890123456789", PropertyKind::kUnsigned, "1234567890123456789"},
      {"-1234567890123456789", PropertyKind::kSigned, "-1234567890123456789"},
      {"10000000000000000000", PropertyKind::kUnsigned, "10000000000000000000"},
      {"-12.5", PropertyKind::kFloat, "-12.500000"},
      {"12E1", PropertyKind::kFloat, "120.000000"},
  };
  for (const Case& c : cases) {
    BindingResult r = ReadJson(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(c.kind, r.value().kind()) << c.text;
    EXPECT_EQ(c.as_text, r.value().AsText()) << c.text;
  }
}

TEST(JsonReaderTest, DeepNestingFailsWithoutExhaustingTheStack) {
  for (const char* open_close : {"[]", "{}"}) {
    std::string text;
    // An object level needs a key before its value, so it opens with five characters where an
    // array level opens with one.
    for (int i = 0; i < 100000; ++i) text += open_close[0] == '[' ? "[" : "{\"k\":";
    text += "1";
    for (int i = 0; i < 100000; ++i) text += open_close[1];
    BindingResult r = ReadJson(text);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(std::string_view::npos, r.error().find("nested more than 1000 levels")) << r.error();
  }
  // Exactly 1000 levels still pass, so the limit is inclusive.
  std::string allowed = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ReadJson(allowed).ok());
}

TEST(JsonWriterTest, WritesCompactJson) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  BindingRegistry registry;
  // The type is found although the test registered nothing, so BindingRegistry brings it along.
  // Its value 4 is written by name, while 7 has no name and is written as a number.
  const RegisteredType* state = registry.FindType("BindingAsyncState");
  BindingProperty nested;
  nested["z"].SetSigned(-1);
  nested["a"].SetUnsigned(18446744073709551615ull);
  // Infinity has no JSON form and becomes null. Strings escape quotes, backslashes and characters
  // below 0x20, while the slash, 0x7F and UTF-8 bytes pass unchanged. An empty value at the top
  // level writes no text at all.
  struct Case {
    BindingProperty value;
    std::string json;
  } cases[] = {
      {BindingProperty(), ""},
      {BindingProperty::Bool(false), "false"},
      {BindingProperty::Float(0.1), "0.1"},
      {BindingProperty::Float(1.0), "1.0"},
      {BindingProperty::Float(1.0 / 0.0), "null"},
      {BindingProperty::Blob(abc), "\"YWJj\""},
      {BindingProperty::Enum(4, state), "\"Succeeded\""},
      {BindingProperty::Enum(7, state), "7"},
      {BindingProperty::String("q\"b\\s/\x01\x1f\b\t\n\f\r\x7f\xC3\xA9"),
       "\"q\\\"b\\\\s/\\u0001\\u001F\\b\\t\\n\\f\\r\x7f\xC3\xA9\""},
      {nested, "{\"a\":18446744073709551615,\"z\":-1}"},
      {BindingProperty::Collection(), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, WriteJson(c.value));
}

TEST(JsonWriterTest, IndentsAndReplacesLineBreaks) {
  BindingProperty v;
  v["b"].At(0).SetSigned(1);
  v["a"].SetStructure();
  EXPECT_EQ("{\n    \"a\": {},\n    \"b\": [\n        1\n    ]\n}", WriteJson(v, "\n"));
  EXPECT_EQ("{\r\n    \"a\": {},\r\n    \"b\": [\r\n        1\r\n    ]\r\n}", WriteJson(v, "\r\n"));
  BindingProperty text = BindingProperty::String("line\nbreak");
  EXPECT_EQ("\"line\\nbreak\"", WriteJson(text, "<br>"));  // only layout line feeds change
}

TEST(JsonWriterTest, ReadingWrittenTextGivesTheSameValue) {
  // The null inside the list must be written as null, although an empty value at the top level
  // writes nothing; otherwise the second reading would not find the same list.
  BindingResult r = ReadJson(R"({"list":[1,-2,3.5,"x",null,{"k":[]}],"t":true})");
  ASSERT_TRUE(r.ok());
  std::string text = WriteJson(r.value());
  BindingResult again = ReadJson(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(r.value(), again.value());
  EXPECT_EQ(text, WriteJson(again.value()));
}

struct Point {
  int32_t x = 0;
  std::string label;
};
struct Unregistered {
  int32_t x = 0;
};

TEST(JsonWriterTest, SerializesNativeValues) {
  BindingRegistry registry;
  RegisterRecord<Point>(registry, "Point")
      .Field("x", &Point::x)
      .Field("label", &Point::label, "", kFieldOmitDefault);
  // Success and failure come back through result, which is reused: the second call must overwrite
  // the success left by the first.
  BindingResult result;
  EXPECT_EQ("{\"x\":3}", SerializeToJson(Point{3, ""}, &registry, result));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ("", SerializeToJson(Unregistered{}, &registry, result));
  EXPECT_FALSE(result.ok());
  std::string expected = "Failed to convert type \"" +
                         std::string(StaticType<Unregistered>::Name()) +
                         "\" to BindingProperty for serialization";
  EXPECT_EQ(expected, result.error());
}

}  // namespace
}  // namespace arx::binding

namespace arx::binding {
namespace {

// Writing must use enough digits for the second reading to land on the same double. The texts
// include the largest double, the smallest normal and the smallest subnormal, and
// 18456700000141058832, which is above the uint64 range and so a float. 1e-400 lies below the
// smallest positive double and is accepted, unlike 1e400, which is refused as too big.
TEST(JsonReaderTest, NumbersReadBackAsWritten) {
  for (const char* text :
       {"18456700000141058832", "0.1", "1.7976931348623157e308", "5e-324",
        "2.2250738585072014e-308", "123456789012345678901234567890", "1e-400", "4.9e-324"}) {
    BindingResult first = ReadJson(text);
    ASSERT_TRUE(first.ok()) << text;
    std::string written = WriteJson(first.value());
    BindingResult second = ReadJson(written);
    ASSERT_TRUE(second.ok()) << written;
    EXPECT_EQ(first.value().float_value(), second.value().float_value())
        << text << " -> " << written;
  }
}

}  // namespace
}  // namespace arx::binding
