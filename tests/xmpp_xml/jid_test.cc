/*
 * Checks how addresses of the form node@domain/resource are split, normalised, rejected, printed
 * and compared. Both constructors are covered: one splits a whole address, the other takes the
 * three parts as given. A part that fails makes the whole address empty, so the tests detect
 * failure through IsEmpty or IsValid.
 */
#include "xmpp/xml/jid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace arx::xmpp {
namespace {

// A null domain marks text that must be rejected. The text is a std::string so that a case can
// contain a zero byte.
struct ParseCase {
  std::string text;
  const char* node;
  const char* domain;
  const char* resource;
};

TEST(JidTest, ParsesAndPrepares) {
  const ParseCase cases[] = {
      {"sum123@arx.test/RC-42", "sum123", "arx.test", "RC-42"},
      {"Sum123@ARX.Test/Res/With/Slashes", "sum123", "arx.test", "Res/With/Slashes"},
      {"arx.test", "", "arx.test", ""},
      {"arx.test/res@x", "", "arx.test", "res@x"},  // an at sign after the slash is resource
      {"a@b/", "a", "b", ""},
      {"@arx.test", "", "arx.test", ""},
      {"room\x18@muc.arx.test", "room\x18", "muc.arx.test", ""},
      {"\xc3\x89t\xc3\xa9@d\xc3\xa9.net/\xc3\x89", "\xc3\x89t\xc3\xa9", "d\xc3\xa9.net",
       "\xc3\x89"},
      {"x@a-b.c0-9", "x", "a-b.c0-9", ""},
      // Each of these fails, and with it the whole address.
      {"", nullptr, nullptr, nullptr},
      {"a@b@c", nullptr, nullptr, nullptr},
      {"a@b./r", nullptr, nullptr, nullptr},
      {"a@.b", nullptr, nullptr, nullptr},
      {"a@b..c", nullptr, nullptr, nullptr},
      {"a@-b.c", nullptr, nullptr, nullptr},
      {"a@b-.c", nullptr, nullptr, nullptr},
      {"a@b_c", nullptr, nullptr, nullptr},
      {"a b@c", nullptr, nullptr, nullptr},
      {"a:b@c", nullptr, nullptr, nullptr},
      {"a'b@c", nullptr, nullptr, nullptr},
      {"a\"b@c", nullptr, nullptr, nullptr},
      {"a&b@c", nullptr, nullptr, nullptr},
      {"a<b@c", nullptr, nullptr, nullptr},
      {"a>b@c", nullptr, nullptr, nullptr},
      {"a\x7f"
       "b@c",
       nullptr, nullptr, nullptr},
      {std::string("a\0b@c", 5), nullptr, nullptr, nullptr},
      {"a@c/r\x01", nullptr, nullptr, nullptr},
      {"/resource", nullptr, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    Jid jid(c.text);
    SCOPED_TRACE(testing::Message() << "jid \"" << c.text << "\"");
    // Rejected cases end here, before their null expectations could be compared with the parts.
    if (!c.domain) {
      EXPECT_TRUE(jid.IsEmpty());
      EXPECT_FALSE(jid.IsValid());
      EXPECT_EQ(jid.ToString(), "");
      continue;
    }
    EXPECT_EQ(jid.Node(), c.node);
    EXPECT_EQ(jid.Domain(), c.domain);
    EXPECT_EQ(jid.Resource(), c.resource);
    EXPECT_TRUE(jid.IsValid());
  }
}

// Sixty-three bytes is the DNS limit for one label; the second address has a label of 64.
TEST(JidTest, LabelsUpTo63Bytes) {
  const std::string label63(63, 'a');
  EXPECT_EQ(Jid("x@" + label63 + ".com").Domain(), label63 + ".com");
  EXPECT_TRUE(Jid("x@" + label63 + "a.com").IsEmpty());
}

TEST(JidTest, PartsOf1024BytesOrMoreFail) {
  // A domain of many labels, just under and at the limit.
  std::string domain;
  while (domain.size() + 64 < 1023) domain += std::string(63, 'd') + ".";
  // Each loop pass adds 64 bytes, 63 letters and a dot. It stops after 15 passes at 960, leaving
  // 63 bytes for the last label, which is exactly the longest one allowed.
  domain += std::string(1023 - domain.size(), 'e');
  ASSERT_EQ(domain.size(), 1023u);
  EXPECT_TRUE(Jid("n", domain, "r").IsValid());
  EXPECT_FALSE(Jid("n", domain + "e", "r").IsValid());

  // The limit applies to each part alone: node and resource may both have 1023 bytes in the same
  // address.
  const std::string part1023(1023, 'x');
  const std::string part1024(1024, 'x');
  EXPECT_TRUE(Jid(part1023, "d", part1023).IsValid());
  EXPECT_TRUE(Jid(part1024, "d", "r").IsEmpty());
  EXPECT_TRUE(Jid("n", "d", part1024).IsEmpty());
  EXPECT_TRUE(Jid(part1024 + "@d").IsEmpty());
  EXPECT_TRUE(Jid("n@d/" + part1024).IsEmpty());
}

// Parts aren't split again, so "a@b" as a node is an error and not a node with a domain. An empty
// domain fails even when the other parts are good.
TEST(JidTest, ThreePartConstructorPreparesEachPart) {
  Jid jid("Sum1", "Arx.TEST", "Res");
  EXPECT_EQ(jid.ToString(), "sum1@arx.test/Res");
  EXPECT_TRUE(Jid("", "", "").IsEmpty());
  EXPECT_TRUE(Jid("a@b", "arx.test", "").IsEmpty());
  EXPECT_TRUE(Jid("n", "", "r").IsEmpty());
}

TEST(JidTest, ToStringAndBare) {
  EXPECT_EQ(Jid("n@d/r").ToString(), "n@d/r");
  EXPECT_EQ(Jid("d/r").ToString(), "d/r");
  EXPECT_EQ(Jid("n@d").ToString(), "n@d");
  EXPECT_EQ(Jid().ToString(), "");
  EXPECT_EQ(Jid("n@d/r").Bare().ToString(), "n@d");
  EXPECT_TRUE(Jid().Bare().IsEmpty());
}

// The empty address counts as bare although it isn't valid, so IsBare doesn't imply IsValid. Being
// full depends on the resource and not on the node: "d/r" is full.
TEST(JidTest, KindPredicates) {
  struct Case {
    const char* text;
    bool valid, empty, full, bare;
  } cases[] = {
      {"", false, true, false, true},    {"n@d", true, false, false, true},
      {"d", true, false, false, true},   {"n@d/r", true, false, true, false},
      {"d/r", true, false, true, false},
  };
  for (const Case& c : cases) {
    Jid jid(c.text);
    EXPECT_EQ(jid.IsValid(), c.valid) << c.text;
    EXPECT_EQ(jid.IsEmpty(), c.empty) << c.text;
    EXPECT_EQ(jid.IsFull(), c.full) << c.text;
    EXPECT_EQ(jid.IsBare(), c.bare) << c.text;
  }
}

TEST(JidTest, ComparisonIgnoresCaseOfNodeAndDomainOnly) {
  EXPECT_EQ(Jid("SUM1@ARX.test/r"), Jid("sum1@arx.TEST/r"));
  EXPECT_FALSE(Jid("sum1@arx.test/R") == Jid("sum1@arx.test/r"));
  EXPECT_TRUE(Jid("sum1@arx.test/R").BareEquals(Jid("Sum1@arx.test/r")));
  EXPECT_FALSE(Jid("sum1@arx.test").BareEquals(Jid("sum2@arx.test")));
  // "A@D/r" equals "a@d/r" after normalisation, so three entries become two. Their order puts node
  // a before node b.
  std::set<Jid> jids = {Jid("b@d"), Jid("a@d/r"), Jid("A@D/r")};
  EXPECT_EQ(jids.size(), 2u);
  EXPECT_EQ(jids.begin()->ToString(), "a@d/r");
}

}  // namespace
}  // namespace arx::xmpp
