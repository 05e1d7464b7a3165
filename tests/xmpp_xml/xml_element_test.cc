/*
 * Exercises the element tree: ordered lists of attributes and children, text handling, navigation,
 * copying and parsing. Elements own their children, and AppendChild returns the added element so
 * that building can continue from it. Many tests append again after a removal or a copy, because
 * the end of each list must stay right for later appends. Printed text serves as a compact check
 * of a whole tree.
 */
#include "xmpp/xml/xml_element.h"

#include <gtest/gtest.h>

#include <vector>

#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// The three names share a namespace, so lookups among them are decided by the local part.
const QualifiedNameConst kQnA{"urn:t", "a"};
const QualifiedNameConst kQnB{"urn:t", "b"};
const QualifiedNameConst kQnC{"urn:t", "c"};

// Lists attributes in stored order as local=value, duplicates included. Namespaces are left out.
std::vector<std::string> AttributeTexts(const XmlElement& e) {
  std::vector<std::string> out;
  for (const XmlAttribute* a = e.FirstAttribute(); a; a = a->Next()) {
    out.push_back(a->Name().LocalPart() + "=" + a->Value());
  }
  return out;
}

// Counts text nodes as well as elements, which shows whether neighbouring text was merged.
int CountChildren(const XmlElement& e) {
  int n = 0;
  for (const XmlChild* c = e.FirstChild(); c; c = c->NextSibling()) ++n;
  return n;
}

// The flag stores the namespace as an xmlns attribute. Printing uses it as the declaration and
// doesn't add a second one.
TEST(XmlElementTest, DefaultNamespaceFlagAddsXmlnsAttribute) {
  XmlElement plain(kQnRosterQuery);
  EXPECT_EQ(plain.FirstAttribute(), nullptr);
  XmlElement declared(kQnRosterQuery, true);
  EXPECT_EQ(declared.GetAttribute(kQnXmlns), "jabber:iq:roster");
  EXPECT_EQ(declared.ToString(), "<query xmlns=\"jabber:iq:roster\"/>");
}

TEST(XmlElementTest, AttributesKeepOrderAndFirstMatchWins) {
  XmlElement e(kQnIq);
  e.AppendAttribute(kQnType, "get");
  e.AppendAttribute(kQnId, "1");
  e.AppendAttribute(kQnType, "set");  // appending does not check for duplicates
  e.AppendAttribute(kQnTo, "");
  EXPECT_EQ(AttributeTexts(e), (std::vector<std::string>{"type=get", "id=1", "type=set", "to="}));
  EXPECT_EQ(e.GetAttribute(kQnType), "get");
  EXPECT_EQ(e.GetAttribute(QualifiedName("", "type")), "get");
  // Absent and empty read the same; HasAttribute tells them apart.
  EXPECT_EQ(e.GetAttribute(kQnTo), "");
  EXPECT_EQ(e.GetAttribute(kQnFrom), "");
  EXPECT_TRUE(e.HasAttribute(kQnTo));
  EXPECT_FALSE(e.HasAttribute(kQnFrom));
  // A name in another namespace is another name.
  EXPECT_FALSE(e.HasAttribute(QualifiedName("urn:x", "type")));

  // Setting overwrites the first match in place, so type keeps its position and the later
  // duplicate "set" survives. A name that isn't there is appended at the end.
  e.SetAttribute(kQnType, "result");
  e.SetAttribute(kQnFrom, "a@b");
  EXPECT_EQ(AttributeTexts(e),
            (std::vector<std::string>{"type=result", "id=1", "type=set", "to=", "from=a@b"}));
}

TEST(XmlElementTest, RemoveAttributeFixesHeadAndTail) {
  XmlElement e(kQnIq);
  e.AppendAttribute(kQnId, "1");
  e.AppendAttribute(kQnType, "get");
  e.AppendAttribute(kQnTo, "x");
  // Removing the last attribute has to move the end of the list back to type; otherwise the from
  // added next would hang on a removed node.
  e.RemoveAttribute(kQnTo);  // the tail
  e.AppendAttribute(kQnFrom, "y");
  EXPECT_EQ(AttributeTexts(e), (std::vector<std::string>{"id=1", "type=get", "from=y"}));
  e.RemoveAttribute(QualifiedName("", "id"));  // the head
  e.RemoveAttribute(kQnCode);                  // absent: no effect
  EXPECT_EQ(AttributeTexts(e), (std::vector<std::string>{"type=get", "from=y"}));
  // Emptying the list must reset both ends, so that the id appended afterwards becomes its first
  // and last entry.
  e.RemoveAttribute(kQnType);
  e.RemoveAttribute(kQnFrom);
  EXPECT_EQ(e.FirstAttribute(), nullptr);
  e.AppendAttribute(kQnId, "2");
  EXPECT_EQ(AttributeTexts(e), (std::vector<std::string>{"id=2"}));
}

TEST(XmlElementTest, TextMergesAndEmptyTextAddsNothing) {
  XmlElement e(kQnBody);
  e.AppendText("");
  EXPECT_EQ(e.FirstChild(), nullptr);
  e.AppendText("he");
  // Text appended after text extends that node. Once an element stands in between, new text gets a
  // node of its own, which gives the three children below.
  e.AppendText("llo");
  EXPECT_EQ(CountChildren(e), 1);
  EXPECT_EQ(e.GetText(), "hello");
  e.AppendChild(std::make_unique<XmlElement>(kQnA));
  e.AppendText(" after");
  EXPECT_EQ(CountChildren(e), 3);
  EXPECT_EQ(e.GetText(), "");  // more than one child
}

TEST(XmlElementTest, SetTextReplacesOrClears) {
  XmlElement e(kQnBody);
  e.SetText("one");
  e.SetText("two");
  EXPECT_EQ(CountChildren(e), 1);
  EXPECT_EQ(e.GetText(), "two");
  e.AppendChild(std::make_unique<XmlElement>(kQnA));
  // Replacing drops elements along with text, so one text child is left; empty text leaves no
  // child at all.
  e.SetText("three");
  EXPECT_EQ(CountChildren(e), 1);
  EXPECT_EQ(e.GetText(), "three");
  e.AppendChild(std::make_unique<XmlElement>(kQnA));
  e.SetText("");
  EXPECT_EQ(e.FirstChild(), nullptr);
  // An element child alone is not text.
  e.AppendChild(std::make_unique<XmlElement>(kQnA));
  EXPECT_EQ(e.GetText(), "");
}

// Element navigation skips the text nodes "lead" and "mid", so the first child element is a1
// although text stands before it.
TEST(XmlElementTest, ChildNavigation) {
  XmlElement e(kQnMessage);
  EXPECT_EQ(e.FirstChildElement(), nullptr);
  EXPECT_TRUE(e.FirstChildElementName().IsEmpty());
  e.AppendText("lead");
  XmlElement* a1 = e.AppendChild(std::make_unique<XmlElement>(kQnA));
  e.AppendText("mid");
  XmlElement* b = e.AppendChild(std::make_unique<XmlElement>(kQnB));
  XmlElement* a2 = e.AppendChild(std::make_unique<XmlElement>(kQnA));
  a2->SetText("second");

  EXPECT_EQ(e.FirstChildElement(), a1);
  EXPECT_EQ(e.FirstChildElementName(), kQnA);
  EXPECT_EQ(e.FindChild(kQnB), b);
  EXPECT_EQ(e.FindChild(QualifiedName("urn:t", "a")), a1);
  EXPECT_EQ(e.FindChild(kQnC), nullptr);
  EXPECT_EQ(a1->NextSiblingElement(), b);
  EXPECT_EQ(a1->NextSiblingNamed(kQnA), a2);
  EXPECT_EQ(a2->NextSiblingElement(), nullptr);
  EXPECT_EQ(b->NextSiblingNamed(kQnB), nullptr);
  // ChildText looks at the first match alone: the text "second" in the later a isn't used as a
  // fallback.
  EXPECT_EQ(e.ChildText(kQnA), "");  // the first a has no text
  EXPECT_EQ(e.ChildText(kQnC), "");
  a1->SetText("first");
  EXPECT_EQ(e.ChildText(kQnA), "first");
}

// The depth says how many times to step into the last child before acting. Here 1 acts on the
// query, 2 on the item and 3 on the group, so a nested stanza can be built from the root without
// keeping pointers.
TEST(XmlElementTest, DepthFormsDescendIntoTheLastChild) {
  XmlElement iq(kQnIq);
  iq.AppendChild(std::make_unique<XmlElement>(kQnRosterQuery, true));
  iq.AppendChild(std::make_unique<XmlElement>(kQnRosterItem), 1);
  iq.AppendAttribute(kQnJid, "sum1@arx.test", 2);
  iq.AppendChild(std::make_unique<XmlElement>(kQnRosterGroup), 2);
  iq.AppendText("Friends", 3);
  EXPECT_EQ(iq.ToString(),
            "<iq xmlns=\"jabber:client\"><query xmlns=\"jabber:iq:roster\"><item "
            "jid=\"sum1@arx.test\"><group>Friends</group></item></query></iq>");
  // Descending into text or past the leaves changes nothing.
  XmlElement body(kQnBody);
  body.SetText("t");
  // One step down leads to a text node, which can hold neither text, attributes nor children, so
  // these calls have no effect and AppendChild reports it with null.
  body.AppendText("x", 1);
  body.AppendAttribute(kQnId, "1", 1);
  EXPECT_EQ(body.AppendChild(std::make_unique<XmlElement>(kQnA), 1), nullptr);
  EXPECT_EQ(body.ToString(), "<body xmlns=\"jabber:client\">t</body>");
}

TEST(XmlElementTest, CopyIsDeepAndIndependent) {
  XmlElement original(kQnMessage);
  original.AppendAttribute(kQnTo, "a@b");
  original.AppendAttribute(kQnType, "chat");
  original.AppendChild(std::make_unique<XmlElement>(kQnBody))->SetText("hi & bye");
  original.AppendText("tail");
  XmlElement copy(original);
  EXPECT_EQ(copy.ToString(), original.ToString());
  // Changing the copy at two places, a nested text and an attribute, must leave the original as it
  // was.
  copy.FindChild(kQnBody)->SetText("changed");
  copy.SetAttribute(kQnTo, "c@d");
  EXPECT_EQ(original.ChildText(kQnBody), "hi & bye");
  EXPECT_EQ(original.GetAttribute(kQnTo), "a@b");
  // The copy's lists stay appendable at their tails.
  copy.AppendText("more");
  copy.AppendAttribute(kQnId, "7");
  EXPECT_EQ(AttributeTexts(copy), (std::vector<std::string>{"to=c@d", "type=chat", "id=7"}));
  // "more" was merged into the copied "tail" node, so the copy's last child is really its own text
  // node.
  EXPECT_EQ(copy.FirstChild()->NextSibling()->AsText()->Text(), "tailmore");
}

TEST(XmlElementTest, DeepTreesCopyPrintAndFreeWithoutRecursion) {
  // Deep enough that any recursion per level would exhaust the stack.
  constexpr int kDepth = 300'000;
  auto root = std::make_unique<XmlElement>(kQnA);
  XmlElement* leaf = root.get();
  // Each pass goes one level down, giving 300,001 nested elements with the root.
  for (int i = 0; i < kDepth; ++i) leaf = leaf->AppendChild(std::make_unique<XmlElement>(kQnA));
  leaf->SetText("deep");
  XmlElement copy(*root);
  std::string text = copy.ToString();
  const std::string root_tag = "<a xmlns=\"urn:t\">";
  // The sum is the root tag of 17 bytes, 3 for each inner opening tag, 4 for "deep" and 4 for each
  // closing tag, root included: 17 + 900,000 + 4 + 1,200,004 = 2,100,025.
  EXPECT_EQ(text.size(), root_tag.size() + 3 * kDepth + 4 + 4 * (kDepth + 1));
  EXPECT_EQ(text.substr(0, root_tag.size() + 6), root_tag + "<a><a>");
  EXPECT_EQ(text.substr(root_tag.size() + 3 * kDepth, 12), "deep</a></a>");
  // The original is freed first, and the copy is then cleared and printed, so the copy can't
  // depend on nodes of the original.
  root.reset();
  copy.RemoveChildren();
  EXPECT_EQ(copy.ToString(), "<a xmlns=\"urn:t\"/>");
}

TEST(XmlElementTest, AppendChildClearsTheSiblingLink) {
  XmlElement parent(kQnA);
  parent.AppendChild(std::make_unique<XmlElement>(kQnB));
  parent.AppendChild(nullptr);  // ignored
  XmlElement other(kQnC);
  other.AppendChild(std::make_unique<XmlElement>(kQnA));
  EXPECT_EQ(parent.FirstChild()->NextSibling(), nullptr);
  EXPECT_EQ(parent.ToString(), "<a xmlns=\"urn:t\"><b/></a>");
}

TEST(XmlElementTest, ParseElementReturnsTheRootOrNull) {
  std::unique_ptr<XmlElement> e = XmlElement::ParseElement(
      "<iq xmlns='jabber:client' type='result' id='x'><query xmlns='jabber:iq:roster'>"
      "<item jid='a@b' name='A &amp; B'/></query></iq>");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), kQnIq);
  // The parser keeps a namespace declaration as an ordinary attribute, besides using it to resolve
  // names.
  EXPECT_EQ(e->GetAttribute(kQnXmlns), "jabber:client");
  const XmlElement* item = e->FindChild(kQnRosterQuery)->FindChild(kQnRosterItem);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetAttribute(kQnName), "A & B");
  // Null covers a mismatched end tag, an undeclared prefix, empty input and a second root element;
  // no partial tree is returned.
  EXPECT_EQ(XmlElement::ParseElement("<a><b></a>"), nullptr);
  EXPECT_EQ(XmlElement::ParseElement("<p:a/>"), nullptr);
  EXPECT_EQ(XmlElement::ParseElement(""), nullptr);
  EXPECT_EQ(XmlElement::ParseElement("<a/><b/>"), nullptr);
}

}  // namespace
}  // namespace arx::xmpp
