/*
 * Runs literal XML through XmlParser and compares the callbacks it makes with lists of expected
 * strings. One handler records events with names resolved through the context it is given, another
 * records positions. ParseDocument takes a whole document in one call, while the tests that own a
 * parser feed it chunks, with the last argument marking the final one, and check whether each
 * chunk is accepted. The parser's state, open elements and a past error included, lasts from chunk
 * to chunk until Reset. The closing tests put an XmlBuilder in the handler's place and look at the
 * tree that TakeRoot hands over.
 */
#include "xmpp/xml/xml_parser.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "xmpp/xml/xml_builder.h"

namespace arx::xmpp {
namespace {

// Writes every event down, with names resolved the way handlers see them.
class RecordingHandler : public XmlParseHandler {
 public:
  void StartElement(XmlParseContext& context, const char* name, const char** attributes) override {
    std::string line = "start " + Resolved(context, name, false);
    // Names and values alternate in one array that ends with a null name, hence the step of two.
    for (const char** a = attributes; *a; a += 2) {
      line += " " + Resolved(context, a[0], true) + "=" + a[1];
    }
    events.push_back(line);
    // The event is recorded before the reset, so the element that triggers it still shows up in
    // the list.
    if (reset_on_start && std::string(name) == reset_on_start) parser->Reset();
  }
  void EndElement(XmlParseContext& context, const char* name) override {
    // The raw name is kept here, prefix included, so an end event reads "end p:z" where its start
    // reads "start {urn:q}z".
    events.push_back(std::string("end ") + name);
  }
  void CharacterData(XmlParseContext& context, const char* text, int length) override {
    // Expat may hand over one run of text in several calls, for instance around an entity. Joining
    // neighbours makes "t&amp;t" a single "text t&t", however it was split.
    if (!events.empty() && events.back().rfind("text ", 0) == 0) {
      events.back().append(text, length);
    } else {
      // The text is not zero-terminated, so the length has to be passed along.
      events.push_back("text " + std::string(text, length));
    }
  }
  void Error(XmlParseContext& context, int code) override {
    events.push_back("error " + std::to_string(code));
  }

  std::vector<std::string> events;
  // Not owned. It must be set before parsing whenever reset_on_start is, because StartElement then
  // calls through it.
  XmlParser* parser = nullptr;
  const char* reset_on_start = nullptr;

 private:
  // An unbound prefix yields an empty name, written as "?" and the raw name. A name without a
  // namespace is not empty and gets "{}", so "?q:w" and "{}b" stay distinct.
  static std::string Resolved(XmlParseContext& context, const char* name, bool is_attribute) {
    QualifiedName q = context.ResolveName(name, is_attribute);
    return q.IsEmpty() ? std::string("?") + name : "{" + q.Namespace() + "}" + q.LocalPart();
  }
};

using Events = std::vector<std::string>;

TEST(XmlParserTest, ResolvesPrefixesInScope) {
  RecordingHandler handler;
  // The inner element binds p anew, so p:z is in urn:q while p:x around it is in urn:p. The
  // unprefixed attribute b stays outside the default namespace urn:d, xml:lang needs no
  // declaration, and the unbound q:w does not fail the parse at this level.
  EXPECT_TRUE(XmlParser::ParseDocument(
      handler,
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:x p:a='1' b='2' xml:lang='en'><y "
      "xmlns:p='urn:q'><p:z/></y><q:w/></p:x>t&amp;t</r>"));
  EXPECT_EQ(handler.events,
            (Events{"start {urn:d}r {}xmlns=urn:d {http://www.w3.org/2000/xmlns/}p=urn:p",
                    "start {urn:p}x {urn:p}a=1 {}b=2 {http://www.w3.org/XML/1998/namespace}lang=en",
                    "start {urn:d}y {http://www.w3.org/2000/xmlns/}p=urn:q", "start {urn:q}z",
                    "end p:z", "end y", "start ?q:w", "end q:w", "end p:x", "text t&t", "end r"}));
}

struct ErrorCase {
  const char* input;
  // Holds either one of the project's kXmlError codes or one of Expat's own XML_ERROR codes, since
  // Error() delivers both through the same int.
  int code;
};

TEST(XmlParserTest, ReportsEachKindOfError) {
  const ErrorCase cases[] = {
      {"<a xmlns:p=''/>", kXmlErrorSyntax},
      {"<?xml version='1.1'?><a/>", kXmlErrorSyntax},
      {"<?xml version='1.0' standalone='no'?><a/>", kXmlErrorSyntax},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>", kXmlErrorIncorrectEncoding},
      {"<?xml version='1.0' encoding='UTF-16'?><a/>", kXmlErrorIncorrectEncoding},
      {"<!DOCTYPE a><a/>", kXmlErrorSyntax},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", kXmlErrorSyntax},
      {"<!DOCTYPE lol [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;'>]><lol>&b;</lol>",
       kXmlErrorSyntax},
      {"<a></b>", XML_ERROR_TAG_MISMATCH},
      {"<a>&undefined;</a>", XML_ERROR_UNDEFINED_ENTITY},
      {"<a>\xff</a>", XML_ERROR_INVALID_TOKEN},
      {"<a b='1' b='2'/>", XML_ERROR_DUPLICATE_ATTRIBUTE},
      {"<a/><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
      {"<a>", XML_ERROR_NO_ELEMENTS},
  };
  for (const ErrorCase& c : cases) {
    RecordingHandler handler;
    EXPECT_FALSE(XmlParser::ParseDocument(handler, c.input)) << c.input;
    // Fatal on purpose: back() on an empty vector below would be undefined.
    ASSERT_FALSE(handler.events.empty()) << c.input;
    EXPECT_EQ(handler.events.back(), "error " + std::to_string(c.code)) << c.input;
    // With the check of the last event above, this shows that the error comes exactly once and
    // that nothing follows it.
    EXPECT_EQ(std::count_if(handler.events.begin(), handler.events.end(),
                            [](const std::string& e) { return e.rfind("error", 0) == 0; }),
              1)
        << c.input;
  }
}

// The encoding's name is matched without regard to case, and standalone='yes' passes while the
// table above has 'no' refused.
TEST(XmlParserTest, AcceptsPlainDeclarations) {
  const char* inputs[] = {
      "<?xml version='1.0'?><a/>",
      "<?xml version='1.0' encoding='utf-8'?><a/>",
      "<?xml version='1.0' encoding='UtF-8' standalone='yes'?><a/>",
  };
  for (const char* input : inputs) {
    RecordingHandler handler;
    EXPECT_TRUE(XmlParser::ParseDocument(handler, input)) << input;
    EXPECT_EQ(handler.events, (Events{"start {}a", "end a"})) << input;
  }
}

TEST(XmlParserTest, ErrorIsDeliveredOnceAndLaterChunksAreRefused) {
  RecordingHandler handler;
  XmlParser parser(handler);
  EXPECT_TRUE(parser.Parse("<a><b>", 6, false));
  // The open element is b, so </c> is a mismatch. The next chunk, </b>, would have fitted, yet it
  // is refused too and adds no event.
  EXPECT_FALSE(parser.Parse("</c>", 4, false));
  EXPECT_FALSE(parser.Parse("</b>", 4, false));
  EXPECT_FALSE(parser.Parse("</a>", 4, true));
  EXPECT_EQ(handler.events,
            (Events{"start {}a", "start {}b", "error " + std::to_string(XML_ERROR_TAG_MISMATCH)}));
  // A reset starts over with a clean slate, namespaces included.
  handler.events.clear();
  parser.Reset();
  EXPECT_TRUE(parser.Parse("<p:a xmlns:p='urn:p'/>", 22, true));
  EXPECT_EQ(handler.events,
            (Events{"start {urn:p}a {http://www.w3.org/2000/xmlns/}p=urn:p", "end p:a"}));
}

TEST(XmlParserTest, NoEventsFollowAnErrorInTheSameChunk) {
  RecordingHandler handler;
  XmlParser parser(handler);
  // The failing element b gives no start event of its own, and c and d after it stay silent
  // although they are in the same chunk. The 2 is the code that the error table names
  // kXmlErrorSyntax for the same empty binding.
  EXPECT_FALSE(parser.Parse("<a><b xmlns:p=''><c/></b><d/></a>", 33, true));
  EXPECT_EQ(handler.events, (Events{"start {}a", "error 2"}));
}

TEST(XmlParserTest, ResetFromAHandlerDropsTheRestOfTheChunk) {
  RecordingHandler handler;
  XmlParser parser(handler);
  handler.parser = &parser;
  handler.reset_on_start = "restart";
  std::string chunk = "<a><restart/><ignored/>";
  // Parse still reports success, as a reset is not an error. Even the end event of the restart
  // element is dropped with the rest.
  EXPECT_TRUE(parser.Parse(chunk.data(), chunk.size(), false));
  EXPECT_EQ(handler.events, (Events{"start {}a", "start {}restart"}));
  handler.events.clear();
  handler.reset_on_start = nullptr;
  // This parses as the root of a new document, although the element a was never closed before the
  // reset.
  EXPECT_TRUE(parser.Parse("<new/>", 6, true));
  EXPECT_EQ(handler.events, (Events{"start {}new", "end new"}));
}

// Reports the position of every start event.
class PositionHandler : public XmlParseHandler {
 public:
  void StartElement(XmlParseContext& context, const char* name, const char**) override {
    unsigned long line = 0, column = 0, offset = 0;
    context.GetPosition(&line, &column, &offset);
    // Each of the three results is optional, so a caller may pass null for those it does not want.
    context.GetPosition(nullptr, nullptr, nullptr);
    positions.push_back(std::string(name) + "@" + std::to_string(line) + ":" +
                        std::to_string(column) + "+" + std::to_string(offset));
  }
  void EndElement(XmlParseContext&, const char*) override {}
  void CharacterData(XmlParseContext&, const char*, int) override {}
  void Error(XmlParseContext& context, int code) override {
    unsigned long line = 0, column = 0;
    context.GetPosition(&line, &column, nullptr);
    positions.push_back("error@" + std::to_string(line) + ":" + std::to_string(column));
  }
  std::vector<std::string> positions;
};

TEST(XmlParserTest, PositionsCountFromTheStartOfTheInput) {
  PositionHandler handler;
  XmlParser parser(handler);
  EXPECT_TRUE(parser.Parse("<a>\n  <b/>", 10, false));
  EXPECT_FALSE(parser.Parse("\n<c></d>", 8, false));
  EXPECT_EQ(handler.positions, (Events{"a@1:0+0", "b@2:2+6", "c@3:0+11", "error@3:5"}));
}

// XmlParser alone lets an unbound prefix through as an event, but with the builder it fails the
// parse. Two attributes whose prefixes differ but lead to the same namespace also count as a
// repeat: p:b and q:b are both b in urn:x.
TEST(XmlParserTest, BuilderRefusesUnboundPrefixesBadNamesAndRepeatedNames) {
  const char* inputs[] = {
      "<a xmlns:p='urn:p'><p:-/></a>",
      "<a xmlns:p='urn:p'><p:1/></a>",
      "<a xmlns:p='urn:p' p:.x='1'/>",
      "<a xmlns:p='urn:p'><p:\xcc\x80/></a>",
      "<a xmlns:p='urn:p'><p:/></a>",
      "<a xmlns:p='urn:p'><:b/></a>",
      "<a xmlns:p='urn:p'><p:b:c/></a>",
      "<p:a/>",
      "<a p:b='1'/>",
      "<a xmlns:p='urn:p'><p:b/><q:c/></a>",
      "<a xmlns:p='urn:x' xmlns:q='urn:x' p:b='1' q:b='2'/>",
      "<a xmlfoo:b='1'/>",
  };
  for (const char* input : inputs) {
    XmlBuilder builder;
    EXPECT_FALSE(XmlParser::ParseDocument(builder, input)) << input;
    // No partial tree is handed out, even where the outer element was fine and only a child
    // failed.
    EXPECT_EQ(builder.TakeRoot(), nullptr) << input;
  }
  // Non-ASCII name characters are fine where a name may start with them.
  XmlBuilder accented;
  EXPECT_TRUE(XmlParser::ParseDocument(accented, "<p:\xc3\xa9t\xc3\xa9 xmlns:p='urn:p'/>"));
  // The same local name in two namespaces is two names.
  XmlBuilder builder;
  EXPECT_TRUE(
      XmlParser::ParseDocument(builder, "<a xmlns:p='urn:x' xmlns:q='urn:y' p:b='1' q:b='2'/>"));
  ASSERT_NE(builder.TakeRoot(), nullptr);
}

TEST(XmlParserTest, BuilderMergesTextRunsAndKeepsWhitespace) {
  XmlBuilder builder;
  ASSERT_TRUE(XmlParser::ParseDocument(builder, "<a> x &lt;&amp;&gt; <![CDATA[<y>]]>&#233; </a>"));
  std::unique_ptr<XmlElement> root = builder.TakeRoot();
  ASSERT_NE(root, nullptr);
  // Plain text, entities, the CDATA section and the character reference form one text. &#233;
  // comes out as its two UTF-8 bytes, and the spaces at both ends stay.
  EXPECT_EQ(root->GetText(), " x <&> <y>\xc3\xa9 ");
  EXPECT_EQ(builder.TakeRoot(), nullptr);  // handed over once
}

}  // namespace
}  // namespace arx::xmpp
