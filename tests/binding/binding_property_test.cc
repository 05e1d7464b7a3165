/*
 * Exercises the property tree through its public operations: setters and indexing that change a
 * node's kind, conversions that depend on that kind, and copies and moves within one tree or
 * between trees. Reference counts of interned texts, asked of the root after each edit, show that
 * replaced or removed nodes let go of their text. The conversion tests loop over tables of a value
 * and its expected result. A last test covers the result type, which pairs a property with an
 * error text.
 */
#include "binding/binding_property.h"

#include <gtest/gtest.h>

#include <vector>

#include "binding/binding_result.h"

namespace arx::binding {
namespace {

// Copies each key into a string of its own, so the list does not depend on the property
// afterwards. The order is that of `members()`, which is what the ordering test compares.
std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  for (const auto& [key, member] : value.members()) names.emplace_back(key.view());
  return names;
}

TEST(BindingPropertyTest, NewValueIsEmptyAndSettersChangeKind) {
  BindingProperty v;
  EXPECT_EQ(PropertyKind::kEmpty, v.kind());
  v.SetString("text");
  EXPECT_EQ(PropertyKind::kString, v.kind());
  EXPECT_EQ("text", v.string_value());
  v.SetSigned(-3);
  EXPECT_EQ(PropertyKind::kSigned, v.kind());
  EXPECT_EQ(0u, v.InternedCount("text"));  // changing the kind released the text
  // Indexing by name turns the signed number into a structure; no setter is needed first.
  v["a"].SetBool(true);
  EXPECT_EQ(PropertyKind::kStructure, v.kind());
  // Indexing by position replaces the structure with a collection and grows it to reach element 2,
  // so elements 0 and 1 exist but are empty.
  v.At(2).SetFloat(1.5);
  EXPECT_EQ(PropertyKind::kCollection, v.kind());
  EXPECT_EQ(3u, v.size());
  EXPECT_TRUE(v.Get(0)->IsEmpty());
  // Unlike `At`, `Get` does not grow the collection: past the end it returns null.
  EXPECT_EQ(nullptr, v.Get(3));
}

TEST(BindingPropertyTest, StructureMembersAreOrderedByteWise) {
  BindingProperty v;
  // Inserted out of order on purpose. 'B' (0x42) precedes 'a' (0x61), "a" precedes the longer
  // "aa", and 0xC3 comes last only when bytes compare as unsigned.
  for (const char* name : {"b", "a", "B", "\xC3\xA9", "aa"}) v[name].SetSigned(1);
  EXPECT_EQ((std::vector<std::string>{"B", "a", "aa", "b", "\xC3\xA9"}), MemberNames(v));
}

TEST(BindingPropertyTest, InternedTextIsSharedAndCounted) {
  BindingProperty root;
  root.At(0).SetString("x");
  root.At(1).SetString("x");
  EXPECT_EQ(2u, root.InternedCount("x"));
  root.At(0).Clear();
  EXPECT_EQ(1u, root.InternedCount("x"));
  root.At(1).Clear();
  EXPECT_EQ(0u, root.InternedCount("x"));
  // Member names are interned in the same table.
  root["key"].SetString("key");
  // One reference is the member's name and the other its string value; `Remove` must drop both.
  EXPECT_EQ(2u, root.InternedCount("key"));
  root.Remove("key");
  EXPECT_EQ(0u, root.InternedCount("key"));
  // The empty text is shared and never counted.
  root.At(0).SetString("");
  EXPECT_EQ(0u, root.InternedCount(""));
}

TEST(BindingPropertyTest, ManyTextsSurviveGrowthAndRemoval) {
  BindingProperty root;
  // 700 distinct texts over 2000 elements, so each text is held two or three times.
  for (int i = 0; i < 2000; ++i) root.At(i).SetString("t" + std::to_string(i % 700));
  // 700 is even, so i and i % 700 have the same parity. Clearing the even elements therefore
  // releases every even-numbered text entirely and leaves the odd-numbered ones untouched, which
  // shows whether removals disturb the survivors' lookups.
  for (int i = 0; i < 2000; i += 2) root.At(i).Clear();
  for (int i = 1; i < 2000; i += 2) {
    ASSERT_EQ("t" + std::to_string(i % 700), root.elements()[i].string_value());
  }
  EXPECT_EQ(3u, root.InternedCount("t1"));  // elements 1, 701 and 1401
  EXPECT_EQ(0u, root.InternedCount("t0"));  // only even elements held it
}

TEST(BindingPropertyTest, AsBoolFollowsKind) {
  BindingProperty blob = BindingProperty::Blob(std::vector<uint8_t>{1});
  // Its only member is zero, so the expected true comes from having a member and not from the
  // member's value.
  BindingProperty structure;
  structure["a"].SetSigned(0);
  // Numbers and enums are true when nonzero, blobs and structures when not empty. Among the
  // strings, "true" and "1" count as true while "yes" does not.
  struct Case {
    BindingProperty value;
    bool expected;
  } cases[] = {
      {BindingProperty(), false},
      {BindingProperty::Bool(true), true},
      {BindingProperty::Signed(-1), true},
      {BindingProperty::Unsigned(0), false},
      {BindingProperty::Float(0.0), false},
      {BindingProperty::Float(0.1), true},
      {BindingProperty::String("true"), true},
      {BindingProperty::String("1"), true},
      {BindingProperty::String("yes"), false},
      {blob, true},
      {BindingProperty::Blob({}), false},
      {BindingProperty::Collection(), false},
      {BindingProperty::Enum(0, nullptr), false},
      {BindingProperty::Enum(2, nullptr), true},
      {structure, true},
      {BindingProperty::Structure(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, c.value.AsBool())
        << PropertyKindName(c.value.kind()) << " " << c.value.AsText();
  }
}

TEST(BindingPropertyTest, AsSignedParsesWithAutomaticBase) {
  // A "0x" prefix selects base 16 and a leading zero base 8, so "010" gives 8. Parsing stops at
  // the first character that is no digit, and a float is cut toward zero: -3.9 gives -3.
  struct Case {
    BindingProperty value;
    int64_t expected;
  } cases[] = {
      {BindingProperty::String("0x10"), 16},
      {BindingProperty::String("010"), 8},
      {BindingProperty::String("42abc"), 42},
      {BindingProperty::String("-7"), -7},
      {BindingProperty::Float(-3.9), -3},
      {BindingProperty::Bool(true), 1},
      {BindingProperty::Enum(9, nullptr), 9},
      {BindingProperty::Collection(), 77},
      {BindingProperty(), 77},
  };
  // 77 is the caller's fallback, returned for the collection and the empty value; no convertible
  // row expects it, so the two outcomes cannot be confused.
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.value.AsSigned(77)) << c.value.AsText();
}

TEST(BindingPropertyTest, AsTextFollowsKind) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The largest 64-bit unsigned value would print as -1 if it went through a signed type. Blobs
  // become Base64, floats get six decimals, and an enum given a null second argument prints its
  // number.
  struct Case {
    BindingProperty value;
    std::string expected;
  } cases[] = {
      {BindingProperty::Bool(false), "false"},
      {BindingProperty::Signed(-12), "-12"},
      {BindingProperty::Unsigned(18446744073709551615ull), "18446744073709551615"},
      {BindingProperty::Float(1.5), "1.500000"},
      {BindingProperty::String("s"), "s"},
      {BindingProperty::Blob(abc), "YWJj"},
      {BindingProperty::Enum(4, nullptr), "4"},
      {BindingProperty(), ""},
      {BindingProperty::Collection(), ""},
      {BindingProperty::Structure(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.value.AsText());
}

TEST(BindingPropertyTest, CopiesAreDeepAndIndependent) {
  BindingProperty a;
  a["list"].At(0).SetString("one");
  a["list"].At(1)["x"].SetUnsigned(5);
  BindingProperty b = a;
  EXPECT_EQ(a, b);
  // Changes a nested element, since a shallow copy would pass a check made only at the top level.
  b["list"].At(0).SetString("two");
  EXPECT_EQ("one", a["list"].At(0).string_value());
  EXPECT_FALSE(a == b);
  // Copying a member of a tree into the same tree, even into its own parent.
  a["copy"] = a["list"];
  EXPECT_EQ(a["list"], a["copy"]);
  // The source lies inside the value being replaced, so its content must be secured before the old
  // tree is released.
  a = a["list"];
  EXPECT_EQ(PropertyKind::kCollection, a.kind());
  EXPECT_EQ("one", a.At(0).string_value());
}

TEST(BindingPropertyTest, MovesKeepContentAcrossTrees) {
  BindingProperty source;
  source["name"].SetString("friend");
  BindingProperty target;
  target["inner"] = std::move(source);  // another tree: copied, source emptied
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ("friend", target["inner"]["name"].string_value());
  BindingProperty moved = std::move(target["inner"]);  // a member becomes a root
  EXPECT_EQ("friend", moved["name"].string_value());
  EXPECT_TRUE(moved.IsRoot());
  target["x"].SetSigned(1);
  target["y"] = std::move(target["x"]);  // same tree
  EXPECT_EQ(1, target["y"].signed_value());
  // The same hazard for a move: replacing the root also discards the node that is moved from.
  target = std::move(target["y"]);  // a member replaces its own root
  EXPECT_EQ(1, target.signed_value());
  std::vector<BindingProperty> roots;
  // Without a reserve the vector reallocates as it grows, so earlier roots are relocated several
  // times and must keep their text.
  for (int i = 0; i < 50; ++i) roots.push_back(BindingProperty::String(std::to_string(i)));
  EXPECT_EQ("49", roots[49].string_value());
}

TEST(BindingPropertyTest, LargeBlobsAndCollectionsRoundTrip) {
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  BindingProperty v;
  // Creates 1000 elements, of which only the last holds the blob.
  v.At(999).SetBlob(bytes);
  BindingProperty copy = v;
  auto out = copy.elements()[999].blob_value();
  EXPECT_EQ(bytes, std::vector<uint8_t>(out.begin(), out.end()));
  v.Clear();
  EXPECT_TRUE(v.IsEmpty());
}

TEST(BindingResultTest, FirstFailureWins) {
  BindingResult result;
  EXPECT_TRUE(result.ok());
  EXPECT_EQ("", result.error());
  result.Fail("first");
  result.Fail("second");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ("first", result.error());
  // The value is a structure although nothing was stored in it and both calls reported failures.
  EXPECT_EQ(PropertyKind::kStructure, result.value().kind());
}

}  // namespace
}  // namespace arx::binding
