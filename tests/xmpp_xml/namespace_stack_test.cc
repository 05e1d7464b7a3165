#include "xmpp/xml/namespace_stack.h"

#include <gtest/gtest.h>

namespace arx::xmpp {
namespace {

std::string Lookup(const NamespaceStack& stack, std::string_view prefix) {
  const std::string* ns = stack.NamespaceForPrefix(prefix);
  return ns ? *ns : "<unbound>";
}

TEST(NamespaceStackTest, ResolvesPrefixesFromTheMostRecentBinding) {
  NamespaceStack stack;
  EXPECT_EQ(Lookup(stack, ""), "");
  EXPECT_EQ(Lookup(stack, "a"), "<unbound>");
  stack.Bind("", "jabber:client");
  stack.Bind("a", "urn:a");
  stack.PushFrame();
  stack.Bind("a", "urn:a2");
  EXPECT_EQ(Lookup(stack, "a"), "urn:a2");
  EXPECT_EQ(Lookup(stack, ""), "jabber:client");
  stack.PopFrame();
  EXPECT_EQ(Lookup(stack, "a"), "urn:a");
  stack.PopFrame();  // no frame open: nothing happens
  EXPECT_EQ(Lookup(stack, "a"), "urn:a");
  stack.Reset();
  EXPECT_EQ(Lookup(stack, "a"), "<unbound>");
  EXPECT_EQ(Lookup(stack, ""), "");
}

TEST(NamespaceStackTest, ReservedXmlPrefixes) {
  NamespaceStack stack;
  stack.Bind("xmlfoo", "urn:sneaky");
  stack.Bind("XML", "urn:sneaky");
  EXPECT_EQ(Lookup(stack, "xml"), "http://www.w3.org/XML/1998/namespace");
  EXPECT_EQ(Lookup(stack, "xmlns"), "http://www.w3.org/2000/xmlns/");
  EXPECT_EQ(Lookup(stack, "xmlfoo"), "<unbound>");
  EXPECT_EQ(Lookup(stack, "XML"), "<unbound>");
  EXPECT_EQ(Lookup(stack, "XmLns"), "<unbound>");
  // Shorter prefixes are ordinary.
  stack.Bind("xm", "urn:xm");
  EXPECT_EQ(Lookup(stack, "xm"), "urn:xm");
}

TEST(NamespaceStackTest, PrefixForNamespace) {
  NamespaceStack stack;
  stack.Bind("", "jabber:client");
  stack.Bind("stream", "http://etherx.jabber.org/streams");
  stack.Bind("p", "urn:p");
  stack.Bind("q", "urn:p");
  stack.Bind("p", "urn:other");  // shadows the first p
  struct Case {
    const char* ns;
    bool is_attribute;
    const char* expected;
  } cases[] = {
      {"jabber:client", false, ""},
      {"jabber:client", true, "<none>"},  // attributes never take the default namespace
      {"", true, ""},
      {"", false, "<none>"},
      {"http://etherx.jabber.org/streams", false, "stream"},
      {"urn:p", false, "q"},
      {"urn:p", true, "q"},
      {"urn:other", true, "p"},
      {"urn:unknown", false, "<none>"},
      {"http://www.w3.org/XML/1998/namespace", true, "xml"},
      {"http://www.w3.org/2000/xmlns/", true, "xmlns"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> prefix = stack.PrefixForNamespace(c.ns, c.is_attribute);
    EXPECT_EQ(prefix ? *prefix : "<none>", c.expected) << c.ns << " attribute=" << c.is_attribute;
  }
}

TEST(NamespaceStackTest, DeclareNamespaceChoosesDefaultOrNumberedPrefix) {
  NamespaceStack stack;
  stack.Bind("", "jabber:client");
  stack.PushFrame();
  // Letters outside a short trailing extension: the default namespace.
  EXPECT_EQ(stack.DeclareNamespace("urn:x", false), "");
  EXPECT_EQ(Lookup(stack, ""), "urn:x");
  // No letters before the extension: a numbered "ns" prefix that is still free.
  EXPECT_EQ(stack.DeclareNamespace("1234.com", false), "ns");
  EXPECT_EQ(stack.DeclareNamespace("5678.org", false), "ns2");
  EXPECT_EQ(stack.DeclareNamespace("", false), "ns3");
  EXPECT_EQ(Lookup(stack, "ns2"), "5678.org");
  // Attributes always get a named prefix.
  EXPECT_EQ(stack.DeclareNamespace("urn:attr", true), "ns4");
  // The default namespace is declared at most once per frame.
  EXPECT_EQ(stack.DeclareNamespace("urn:y", false), "ns5");
  stack.PushFrame();
  // A dot further back than five characters does not count as an extension.
  EXPECT_EQ(stack.DeclareNamespace("123.4567a", false), "");
}

}  // namespace
}  // namespace arx::xmpp
