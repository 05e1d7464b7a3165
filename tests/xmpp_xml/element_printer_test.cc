/*
 * Compares the exact text printed for element trees, most of them built by hand, with the expected
 * markup. The printer works against a stack of namespace bindings that stands for what the
 * surrounding stream has already declared, so the same element can print with or without a
 * declaration. The expected strings fix the escaping, the place of declarations after the ordinary
 * attributes, and the choice between the default namespace and a prefix. The last test sends
 * parsed stanzas through printing and parsing again.
 */
#include "xmpp/xml/element_printer.h"

#include <gtest/gtest.h>

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// The context of a stream's stanzas: prefix "stream" and the default namespace bound.
NamespaceStack StreamContext() {
  NamespaceStack stack;
  stack.Bind("stream", kNsStream);
  stack.Bind("", kNsClient);
  return stack;
}

// The stack is taken by value, so bindings made while printing can't reach the caller's context.
std::string Print(const XmlElement& e, NamespaceStack stack) {
  std::string out;
  ElementPrinter(stack).Print(e, out);
  return out;
}

// The context binds the default namespace to jabber:client, so an element in urn:x has to declare
// its own.
TEST(ElementPrinterTest, PrintsTheReferenceExample) {
  XmlElement a(QualifiedName("urn:x", "a"));
  a.AppendAttribute(QualifiedName("", "b"), "1\"2");
  a.AppendText("x<y");
  NamespaceStack stack;
  stack.Bind("", "jabber:client");
  EXPECT_EQ(Print(a, stack), "<a b=\"1&quot;2\" xmlns=\"urn:x\">x&lt;y</a>");
}

// Attribute values are printed between double quotes, so a double quote is escaped there and left
// alone in text, while an apostrophe stays in both. Control and UTF-8 bytes pass through
// unchanged.
TEST(ElementPrinterTest, EscapesOnlyWhatMustBeEscaped) {
  std::string text;
  ElementPrinter::EscapeText("a&b<c>d\"e'f\x01\xc3\xa9", text);
  EXPECT_EQ(text, "a&amp;b&lt;c&gt;d\"e'f\x01\xc3\xa9");
  std::string attribute;
  ElementPrinter::EscapeAttribute("a&b<c>d\"e'f", attribute);
  EXPECT_EQ(attribute, "a&amp;b&lt;c&gt;d&quot;e'f");
}

// The child y relies on the declaration of its parent x. That declaration ends with x, so the
// sibling z needs one of its own.
TEST(ElementPrinterTest, StanzasInTheStreamNamespaceNeedNoDeclaration) {
  XmlElement message(kQnMessage);
  message.AppendAttribute(kQnTo, "sum2@arx.test");
  message.AppendAttribute(kQnType, "chat");
  message.AppendChild(std::make_unique<XmlElement>(kQnBody))->SetText("<3 & more");
  XmlElement* ext =
      message.AppendChild(std::make_unique<XmlElement>(QualifiedName("urn:ext", "x")));
  ext->AppendChild(std::make_unique<XmlElement>(QualifiedName("urn:ext", "y")));
  message.AppendChild(std::make_unique<XmlElement>(QualifiedName("urn:other", "z")));
  EXPECT_EQ(Print(message, StreamContext()),
            "<message to=\"sum2@arx.test\" type=\"chat\"><body>&lt;3 &amp; more</body>"
            "<x xmlns=\"urn:ext\"><y/></x><z xmlns=\"urn:other\"/></message>");
  // Printing leaves the context as it was.
  NamespaceStack stack = StreamContext();
  std::string out;
  ElementPrinter printer(stack);
  printer.Print(message, out);
  EXPECT_EQ(*stack.NamespaceForPrefix(""), kNsClient);
  EXPECT_EQ(stack.NamespaceForPrefix("ns"), nullptr);
}

// ToString starts without a stream context, so the root has to declare jabber:client; the child
// then inherits it.
TEST(ElementPrinterTest, ToStringDeclaresTheNamespaceOnTheRoot) {
  XmlElement presence(kQnPresence);
  presence.AppendChild(std::make_unique<XmlElement>(kQnShow))->SetText("chat");
  EXPECT_EQ(presence.ToString(), "<presence xmlns=\"jabber:client\"><show>chat</show></presence>");
  // A childless element closes with no space before the slash.
  EXPECT_EQ(XmlElement(QualifiedName("", "a")).ToString(), "<a/>");
}

// No xmlns="" is written for the child, so anyone parsing this text would place it in
// jabber:client.
TEST(ElementPrinterTest, ElementsWithoutNamespaceInheritTheContext) {
  XmlElement iq(kQnIq);
  iq.AppendChild(std::make_unique<XmlElement>(QualifiedName("", "plain")));
  EXPECT_EQ(Print(iq, StreamContext()), "<iq><plain/></iq>");
}

// The flag stores an xmlns attribute on the element. The printer takes it as the binding, so the
// declaration appears once and the child needs none.
TEST(ElementPrinterTest, DeclarationsOnTheElementAreHonoured) {
  XmlElement bind(kQnBindBind, true);
  bind.AppendChild(std::make_unique<XmlElement>(kQnBindResource))->SetText("RC");
  EXPECT_EQ(Print(bind, StreamContext()),
            "<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><resource>RC</resource></bind>");
}

TEST(ElementPrinterTest, NamesInPrefixedNamespacesKeepTheirPrefix) {
  // As parsed: <stream:error><foo:x xmlns:foo='urn:foo' foo:a='1' xml:lang='en'/></stream:error>
  XmlElement error(kQnStreamError);
  // The prefix foo is declared by an attribute of the very element that uses it, so the
  // declarations have to be bound before the element's name is printed. The prefix xml is
  // predefined and needs no declaration.
  XmlElement* x = error.AppendChild(std::make_unique<XmlElement>(QualifiedName("urn:foo", "x")));
  x->AppendAttribute(QualifiedName(kNsXmlns, "foo"), "urn:foo");
  x->AppendAttribute(QualifiedName("urn:foo", "a"), "1");
  x->AppendAttribute(kQnXmlLang, "en");
  EXPECT_EQ(
      Print(error, StreamContext()),
      "<stream:error><foo:x xmlns:foo=\"urn:foo\" foo:a=\"1\" xml:lang=\"en\"/></stream:error>");
  // A namespaced attribute whose namespace is not in scope gets a prefix of its own, so the
  // element keeps its namespace.
  XmlElement body(kQnBody);
  // An attribute without a prefix has no namespace in XML, so the default namespace can't serve
  // here.
  body.AppendAttribute(QualifiedName("urn:attr", "hint"), "v");
  EXPECT_EQ(Print(body, StreamContext()), "<body ns:hint=\"v\" xmlns:ns=\"urn:attr\"/>");
}

// The element's own xmlns attribute already fixes the default namespace, and an element can't
// carry two of them. Its name therefore takes the generated prefix ns, declared beside the
// existing attribute.
TEST(ElementPrinterTest, AnElementWithItsOwnDefaultDeclarationGetsAPrefix) {
  // As parsed from <g:ping xmlns='jabber:client'/> with g declared on the stream root only.
  XmlElement ping(QualifiedName("urn:g", "ping"));
  ping.AppendAttribute(kQnXmlns, kNsClient);
  EXPECT_EQ(Print(ping, StreamContext()), "<ns:ping xmlns=\"jabber:client\" xmlns:ns=\"urn:g\"/>");
}

// A namespace is written as an attribute value, so the attribute escapes apply to it.
TEST(ElementPrinterTest, NamespaceTextIsEscapedInDeclarations) {
  XmlElement e(QualifiedName("urn:\"evil\"&<", "a"));
  EXPECT_EQ(e.ToString(), "<a xmlns=\"urn:&quot;evil&quot;&amp;&lt;\"/>");
}

TEST(ElementPrinterTest, PrintedStanzasParseBackToTheSameTree) {
  const char* stanzas[] = {
      "<message xmlns='jabber:client' to='a@b' type='chat'><body>x &amp; &lt;y&gt; \"q\"</body>"
      "<x:ext xmlns:x='urn:x' x:attr='1'><x:in>t</x:in></x:ext></message>",
      "<iq xmlns='jabber:client' type='result'><query xmlns='jabber:iq:roster'>"
      "<item jid='a@b' subscription='both'><group>G</group></item></query></iq>",
      "<s:features xmlns:s='http://etherx.jabber.org/streams'><bind "
      "xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></s:features>",
  };
  for (const char* text : stanzas) {
    std::unique_ptr<XmlElement> parsed = XmlElement::ParseElement(text);
    ASSERT_NE(parsed, nullptr) << text;
    std::string printed = parsed->ToString();
    std::unique_ptr<XmlElement> reparsed = XmlElement::ParseElement(printed);
    ASSERT_NE(reparsed, nullptr) << printed;
    // Printed text is compared with printed text, because the source may differ in form, for
    // example in its single quotes.
    EXPECT_EQ(reparsed->ToString(), printed);
    EXPECT_EQ(reparsed->Name(), parsed->Name());
    const XmlElement* a = parsed->FirstChildElement();
    const XmlElement* b = reparsed->FirstChildElement();
    // Compares the names of the direct children. The loop stops at the shorter list; a lost or
    // extra child already shows in the text comparison above.
    for (; a && b; a = a->NextSiblingElement(), b = b->NextSiblingElement()) {
      EXPECT_EQ(a->Name(), b->Name()) << printed;
    }
  }
}

}  // namespace
}  // namespace arx::xmpp
