/*
 * Feeds YAML text to ReadYaml and checks the typed value or the error that comes back. Good
 * documents are compared through WriteJson, so one string covers scalar types, nesting and member
 * order at once. The later tests build large inputs in memory to pin two limits: 65536 values
 * copied through aliases, and 1000 nesting levels counted with the aliases expanded.
 */
#include "binding/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "binding/json_writer.h"

namespace arx::binding {
namespace {

// A plain scalar takes its type from its text, while quotes or !!str keep it a string: yes gives
// true, but !!str yes gives "yes". Members come out sorted by key, and a repeated key keeps its
// last value, so {a: 1, a: 2} gives {"a":2}.
TEST(YamlReaderTest, TypesScalars) {
  struct Case {
    const char* yaml;
    std::string json;
  } cases[] = {
      {"a: 1", "{\"a\":1}"},
      {"a: -1", "{\"a\":-1}"},
      {"a: 1.5", "{\"a\":1.5}"},
      {"a: \"1\"", "{\"a\":\"1\"}"},
      {"a: '1'", "{\"a\":\"1\"}"},
      {"yes", "true"},
      {"Off", "false"},
      {"!!str yes", "\"yes\""},
      {"1e3", "1000"},
      {"inf", "\"inf\""},
      {"0x10", "16"},
      {"-3", "-3"},
      {"12345678901234567890", "12345678901234567890"},
      {"1e30", "1e30"},
      {"[~, null, NULL, '']", "[null,null,null,\"\"]"},
      {"!!int 42", "42"},
      {"!!int -42", "-42"},
      {"!!int ''", "0"},
      {"!!float 2", "2.0"},
      {"!!bool yes", "true"},
      {"!!bool maybe", ""},
      {"text with spaces", "\"text with spaces\""},
      {"|\n  block\n", "\"block\\n\""},
      {"", ""},
      {"{b: [1, {c: d}], a: x}", "{\"a\":\"x\",\"b\":[1,{\"c\":\"d\"}]}"},
      {"{a: 1, a: 2}", "{\"a\":2}"},
  };
  for (const Case& c : cases) {
    BindingResult r = ReadYaml(c.yaml);
    // The assertion ends the test before value() is read from a failed result. It also means that
    // the empty document and !!bool maybe count as successful reads, though their JSON is empty.
    ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error();
    EXPECT_EQ(c.json, WriteJson(r.value())) << c.yaml;
  }
  // JSON prints signed and unsigned numbers alike, so the kind is checked on the value itself.
  BindingResult signed_kind = ReadYaml("-1");
  EXPECT_EQ(PropertyKind::kSigned, signed_kind.value().kind());
  BindingResult unsigned_kind = ReadYaml("1");
  EXPECT_EQ(PropertyKind::kUnsigned, unsigned_kind.value().kind());
}

TEST(YamlReaderTest, AnchorsAndAliasesCopyValues) {
  // The anchors sit on a mapping, on a list item and on a key. An alias to an anchored key gives
  // the key's text, so other becomes "key".
  BindingResult r =
      ReadYaml("base: &b {x: 1, y: [a]}\ncopy: *b\nlist: [&s v, *s]\n&k key: 1\nother: *k\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(
      "{\"base\":{\"x\":1,\"y\":[\"a\"]},\"copy\":{\"x\":1,\"y\":[\"a\"]},\"key\":1,\"list\":["
      "\"v\",\"v\"],"
      "\"other\":\"key\"}",
      WriteJson(r.value()));
}

// Structural errors give a position counted from 1, while errors in converting a tagged scalar
// name the value and the target type instead. The sign picks that type for !!int: abc is tried as
// uint64_t, and a text with a leading minus as int64_t.
TEST(YamlReaderTest, FailuresNameWhatAndWhere) {
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"a: 1\n---\nb: 2", "Multi-document YAML is not supported."},
      {"? [1]\n: 2", "Unexpected start of sequence. At line: 1 col: 3"},
      {"? {a: 1}\n: 2", "Unexpected start of mapping. At line: 1 col: 3"},
      {"!!int 1: 2", "Invalid mapping key. Only string scalar keys are allowed. At line: 1 col: 1"},
      {"a: &x\n  b: *x", "Cannot deserialize cyclic aliases. Alias \"x\". At line: 2 col: 6"},
      {"- *nope", "Undefined alias encountered: \"nope\". At line: 1 col: 3"},
      {"- &a 1\n- &a 2", "Duplicate occurrence of anchor \"a\". At line: 2 col: 3"},
      {"!!int abc", "Value abc for 'yaml' of type uint64_t is in an incorrect format"},
      {"!!int -99999999999999999999",
       "Value -99999999999999999999 for 'yaml' of type int64_t is out of range"},
      {"!!float 1e999", "Value 1e999 for 'yaml' of type double is out of range"},
      {"!!binary aGk=", "Unsupported YAML tag 'tag:yaml.org,2002:binary'."},
      {"[1, 2", "YAML parser error: did not find expected ',' or ']'. At line: 2 col: 1"},
      {"a: b: c",
       "YAML parser error: mapping values are not allowed in this context. At line: 1 col: 5"},
      {"\"\xC3\x28\"", "YAML parser error: invalid trailing UTF-8 octet. At line: 1 col: 1"},
  };
  for (const Case& c : cases) {
    BindingResult r = ReadYaml(c.yaml);
    EXPECT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(c.error, r.error()) << c.yaml;
  }
}

// Each of the eight added lines lists the one before nine times, so under 500 bytes would expand
// to 9^9, or 387,420,489, strings.
TEST(YamlReaderTest, AliasBombFailsWithinBoundedCopies) {
  std::string yaml = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  std::string previous = "a";
  for (const char* name : {"b", "c", "d", "e", "f", "g", "h", "i"}) {
    yaml += std::string(name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) yaml += (i ? ", *" : "*") + previous;
    yaml += "]\n";
    previous = name;
  }
  BindingResult r = ReadYaml(yaml);
  EXPECT_FALSE(r.ok());
  // Finding the text at position 0 makes this a prefix check, which leaves open the alias at which
  // the limit is hit.
  EXPECT_EQ(0u, r.error().find("YAML anchors and aliases copy more than 65536 values. Alias \""))
      << r.error();
  // A document that copies less stays readable.
  EXPECT_TRUE(ReadYaml("a: &a [1, 2, 3]\nb: [*a, *a, *a]").ok());
}

// The brackets are never closed, yet the depth error must come first: it is raised at bracket
// 1001, long before the end of the input.
TEST(YamlReaderTest, DeepNestingFailsCleanly) {
  std::string yaml(100000, '[');
  BindingResult r = ReadYaml(yaml);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ("YAML nesting deeper than 1000 levels. At line: 1 col: 1001", r.error());
}

std::string Wrapped(const std::string& inner, size_t levels) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(YamlReaderTest, AliasesCountTheDepthOfWhatTheyPaste) {
  // Inside the top mapping an anchored value of 500 levels fits under 499 more, not 500.
  const std::string anchored = "a: &a " + Wrapped("1", 500) + "\n";
  EXPECT_TRUE(ReadYaml(anchored + "b: " + Wrapped("*a", 499)).ok());
  // The top mapping, 500 brackets and the 500 pasted levels make 1001. The alias follows "b: " and
  // the brackets, hence column 3 + 500 + 1 = 504.
  BindingResult r = ReadYaml(anchored + "b: " + Wrapped("*a", 500));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ("YAML nesting deeper than 1000 levels. At line: 2 col: 504", r.error());

  // Anchors that each nest the one before would paste a tree of 128,000 levels from
  // 256 KB; the second one already passes the bound.
  std::string chain;
  for (int i = 0; i < 128; ++i) {
    std::string name = "a" + std::to_string(i);
    std::string inner = i == 0 ? "x" : "*a" + std::to_string(i - 1);
    chain += name + ": &" + name + " " + Wrapped(inner, 999) + "\n";
  }
  r = ReadYaml(chain);
  EXPECT_FALSE(r.ok());
  // The first line just fits, with 1 + 999 levels. The second would reach 1 + 999 + 999, and its
  // alias stands after 8 characters and 999 brackets, at column 1008.
  EXPECT_EQ("YAML nesting deeper than 1000 levels. At line: 2 col: 1008", r.error());
}

}  // namespace
}  // namespace arx::binding
