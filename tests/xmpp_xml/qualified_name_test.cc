/*
 * Checks names made of a namespace and a local part: splitting and joining the merged form,
 * emptiness, ordering, and comparison with the predefined constants. The ordering looks at the
 * local part before the namespace, and the tests use it both directly and through std::set.
 */
#include "xmpp/xml/qualified_name.h"

#include <gtest/gtest.h>

#include <set>

#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// Namespaces contain colons themselves, so the last colon is the separator. Merging isn't always
// the reverse: ":x" splits into an empty namespace and "x", which merges to "x" without the colon.
TEST(QualifiedNameTest, FromMergedSplitsAtLastColon) {
  struct Case {
    const char* merged;
    const char* ns;
    const char* local;
  } cases[] = {
      {"jabber:client:message", "jabber:client", "message"},
      {"body", "", "body"},
      {":x", "", "x"},
      {"urn:a:", "urn:a", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    QualifiedName name = QualifiedName::FromMerged(c.merged);
    EXPECT_EQ(name.Namespace(), c.ns) << c.merged;
    EXPECT_EQ(name.LocalPart(), c.local) << c.merged;
  }
  EXPECT_EQ(QualifiedName("jabber:client", "iq").Merged(), "jabber:client:iq");
  EXPECT_EQ(QualifiedName("", "iq").Merged(), "iq");
}

TEST(QualifiedNameTest, EmptyOnlyWhenBothPartsAreEmpty) {
  EXPECT_TRUE(QualifiedName().IsEmpty());
  EXPECT_FALSE(QualifiedName("urn:x", "").IsEmpty());
  EXPECT_FALSE(QualifiedName("", "a").IsEmpty());
}

TEST(QualifiedNameTest, OrdersByLocalPartFirstThenNamespace) {
  // Shorter is less on a common prefix; the namespace only breaks ties.
  EXPECT_LT(QualifiedName("z", "a"), QualifiedName("a", "ab"));
  EXPECT_LT(QualifiedName("a", "b"), QualifiedName("b", "b"));
  EXPECT_FALSE(QualifiedName("b", "b") < QualifiedName("a", "b"));
  EXPECT_FALSE(QualifiedName("a", "b") < QualifiedName("a", "b"));
  // Bytes compare unsigned: a UTF-8 lead byte sorts after ASCII.
  EXPECT_LT(QualifiedName("", "z"), QualifiedName("", "\xc3\xa9"));

  // The entries are inserted out of order; "a" comes first by local part, and the two "x" names
  // are then ordered by namespace.
  std::set<QualifiedName> names = {{"urn:b", "x"}, {"urn:a", "x"}, {"", "a"}};
  std::vector<QualifiedName> ordered(names.begin(), names.end());
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0], QualifiedName("", "a"));
  EXPECT_EQ(ordered[1], QualifiedName("urn:a", "x"));
  EXPECT_EQ(ordered[2], QualifiedName("urn:b", "x"));
}

// The constants have a type of their own, so equality and less-than are tried between the two
// types, with the constant on either side of less-than.
TEST(QualifiedNameTest, ComparesWithConstantsWithoutCopying) {
  QualifiedName iq(kNsClient, "iq");
  EXPECT_TRUE(iq == kQnIq);
  EXPECT_FALSE(iq == kQnMessage);
  EXPECT_FALSE(QualifiedName("jabber:server", "iq") == kQnIq);
  EXPECT_TRUE(QualifiedName("", "id") < kQnIq);  // "id" < "iq"
  EXPECT_TRUE(kQnId < iq);
  // A constant also converts to an ordinary name that keeps both parts.
  QualifiedName from_constant = kQnPresence;
  EXPECT_EQ(from_constant.Namespace(), "jabber:client");
  EXPECT_EQ(from_constant.LocalPart(), "presence");
}

}  // namespace
}  // namespace arx::xmpp
