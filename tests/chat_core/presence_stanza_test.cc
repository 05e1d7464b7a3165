/*
 * Checks how a player's record becomes a presence stanza and how the payload inside it is read
 * back. The payload is itself a small XML document carried as the text of the status element, so
 * it is escaped twice on the way out and parsed twice on the way in. The stanza tests build,
 * serialize and parse again, then hand the status text to ParsePresencePayload. The payload tests
 * call that parser directly with text of many shapes, and check that a failed parse leaves the
 * caller's map as it was.
 */
#include "chat/core/presence_stanza.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chat/core/presence_payload.h"
#include "xmpp/xml/xml_builder.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {
namespace {

using Orvo::Client::Api::UserResource;
using Payload = std::map<std::string, std::string>;
using xmpp::QualifiedName;
using xmpp::XmlElement;

// The stanza as it goes over the wire and as a friend's client reads it back.
std::unique_ptr<XmlElement> OverTheWire(const UserResource& me, std::string* wire = nullptr) {
  std::string text = BuildPresenceStanza(me)->ToString();
  if (wire) *wire = text;
  std::unique_ptr<XmlElement> read = XmlElement::ParseElement(text);
  // An ASSERT cannot be used in a function that returns a value, so a null pointer still reaches
  // the callers, and each must check it before use.
  EXPECT_NE(read, nullptr) << text;
  return read;
}

// Reading the child's text undoes the outer layer of escaping, so the result is the payload
// document, ready for ParsePresencePayload.
std::string StatusOf(const XmlElement& presence) {
  return presence.ChildText(QualifiedName(xmpp::kNsClient, "status"));
}

TEST(PresenceStanzaTest, PayloadComesBackKeyForKey) {
  UserResource me;
  me.availability = "away";
  me.icon = 4021;
  me.statusMessage = "<b>gg</b> & \"wp\" 'all'";
  // The values are chosen to break a writer that escapes too little or a reader that unescapes too
  // much: the literal &amp; must come back as those five characters, not as a bare ampersand.
  me.arx = {{"gameStatus", "inGame"},           {"lt", "a<b"},
            {"amp", "fish & chips &amp; more"}, {"quotes", "\"double\" and 'single'"},
            {"cdata", "]]> <![CDATA[x]]>"},     {"markup", "<body><level>99</level></body>"},
            {"accents", "caf\xc3\xa9"},         {"dotted.key-1_x", "kept"}};
  std::string wire;
  std::unique_ptr<XmlElement> read = OverTheWire(me, &wire);
  ASSERT_NE(read, nullptr);
  // The payload is text of the status: its markup is escaped once more on the wire.
  EXPECT_NE(wire.find("&lt;body&gt;"), std::string::npos) << wire;
  // The value a<b is a&lt;b in the payload document, and escaping that as status text gives
  // a&amp;lt;b.
  EXPECT_NE(wire.find("a&amp;lt;b"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("<body>"), std::string::npos) << wire;

  Payload parsed;
  ASSERT_TRUE(ParsePresencePayload(StatusOf(*read), parsed)) << StatusOf(*read);
  // The builder adds two keys of its own to the game's: the icon as decimal text and the status
  // message.
  Payload expected = me.arx;
  expected["profileIcon"] = "4021";
  expected["statusMsg"] = *me.statusMessage;
  EXPECT_EQ(parsed, expected);
}

TEST(PresenceStanzaTest, NothingInTheRecordBreaksTheStanza) {
  UserResource me;
  me.availability = "chat\x01";
  // The length is given because the text holds a NUL, at which a plain C string would end. It
  // counts all 24 bytes, the invalid last one included.
  me.statusMessage = std::string("nul\0 and bell\x07 and bad \xff", 24);
  // Keys that cannot be element names are dropped with their values, while a bad byte in a value
  // costs only that byte. The game's own profileIcon must lose to the one taken from the record.
  me.arx = {{"bell", "ring\x07"},   {"emoji", "gg \xf0\x9f\x98\x80"},
            {"bad key", "dropped"}, {"1st", "dropped"},
            {"a:b", "dropped"},     {"<x>", "dropped"},
            {"", "dropped"},        {"profileIcon", "overwritten"}};
  std::unique_ptr<XmlElement> read = OverTheWire(me);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ChildText(QualifiedName(xmpp::kNsClient, "show")), "chat ");
  Payload parsed;
  ASSERT_TRUE(ParsePresencePayload(StatusOf(*read), parsed));
  // Each forbidden or invalid byte becomes one space, so the NUL and the space after it give two.
  // The icon was never set and is sent as -1.
  EXPECT_EQ(parsed, (Payload{{"bell", "ring "},
                             {"emoji", "gg \xf0\x9f\x98\x80"},
                             {"profileIcon", "-1"},
                             {"statusMsg", "nul  and bell  and bad  "}}));
}

// Compares the whole text, so element order, the fixed priority and the escaping are all held. An
// unset message is still sent, as an empty statusMsg element.
TEST(PresenceStanzaTest, FirstPresenceHasNoGameKeysAndEmptyStatus) {
  UserResource me;
  me.availability = "chat";
  std::unique_ptr<XmlElement> presence = BuildPresenceStanza(me);
  EXPECT_EQ(presence->ToString(),
            "<presence type=\"available\" xmlns=\"jabber:client\"><priority>0</priority>"
            "<show>chat</show><status>&lt;body&gt;&lt;profileIcon&gt;-1&lt;/profileIcon&gt;"
            "&lt;statusMsg/&gt;&lt;/body&gt;</status></presence>");
  // Without an availability there is no show.
  me.availability.clear();
  presence = BuildPresenceStanza(me);
  EXPECT_EQ(presence->FindChild(QualifiedName(xmpp::kNsClient, "show")), nullptr);
  ASSERT_NE(presence->FirstChildElement(), nullptr);
  EXPECT_EQ(presence->FirstChildElement()->Name().LocalPart(), "priority");
  // Status follows priority directly, so leaving out show leaves no empty element behind.
  EXPECT_EQ(presence->FirstChildElement()->NextSiblingElement()->Name().LocalPart(), "status");
}

// Each row starts from a map holding keep=old. A success merges into it: later duplicates win,
// empty children change nothing, and only a child's direct text counts, so 1<deep>2</deep> gives
// 1. Keys are local names, so p:a is stored as a. A failure must add nothing, even when a complete
// child came before the error, as in the row with an unclosed body.
TEST(PresencePayloadTest, ReadsNonEmptyChildrenOfTheRoot) {
  struct Case {
    const char* text;
    bool parsed;
    Payload expected;
  };
  const Case cases[] = {
      {"<body><a>1</a><b></b><c/></body>", true, {{"a", "1"}, {"keep", "old"}}},
      {"<anything x='1'><a y='2'>1<deep>2</deep></a><b><deep>3</deep></b><a>2</a></anything>",
       true,
       {{"a", "2"}, {"keep", "old"}}},
      {"<body><keep>new</keep></body>", true, {{"keep", "new"}}},
      {"<body/>", true, {{"keep", "old"}}},
      {"online", false, {{"keep", "old"}}},
      {"", false, {{"keep", "old"}}},
      {"<body><a>1</a>", false, {{"keep", "old"}}},
      {"<body><a>1</a></body><second/>", false, {{"keep", "old"}}},
      {"<body><a>&undefined;</a></body>", false, {{"keep", "old"}}},
      // Entities, character references, line ends and spacing read as XML reads them.
      {"<body><a>x &lt;&amp;&gt; &quot;&apos;</a><b>&#65;&#x42;</b></body>",
       true,
       {{"a", "x <&> \"'"}, {"b", "AB"}, {"keep", "old"}}},
      {"<body><a>1\r\n2\r3</a></body>", true, {{"a", "1\n2\n3"}, {"keep", "old"}}},
      {" <?xml version='1.0'?><body><a>1</a></body>", false, {{"keep", "old"}}},
      {"<?xml version='1.0'?>\n<body ><a >1</a ><b /></body>\n<!-- end -->",
       true,
       {{"a", "1"}, {"keep", "old"}}},
      {"<body><a>x<!-- c -->y<![CDATA[<z>]]></a></body>", true, {{"a", "xy<z>"}, {"keep", "old"}}},
      {"<body><a>caf\xc3\xa9</a></body>", true, {{"a", "caf\xc3\xa9"}, {"keep", "old"}}},
      {"<body><a>\xff</a></body>", false, {{"keep", "old"}}},
      {"<body><a>\x01</a></body>", false, {{"keep", "old"}}},
      {"<body><a>x]]>y</a></body>", false, {{"keep", "old"}}},
      {"<body><a>x]]y]></a></body>", true, {{"a", "x]]y]>"}, {"keep", "old"}}},
      {"<body><a>1</b></body>", false, {{"keep", "old"}}},
      {"<body><a>1</a></body>junk", false, {{"keep", "old"}}},
      // Names resolve as the element tree resolves them.
      {"<p:body xmlns:p='urn:x'><p:a q:x='1' xmlns:q='urn:y'>1</p:a></p:body>",
       true,
       {{"a", "1"}, {"keep", "old"}}},
      {"<body><p:a>1</p:a></body>", false, {{"keep", "old"}}},
      {"<body><a p:x='1' q:x='2' xmlns:p='urn:y' xmlns:q='urn:y'>1</a></body>",
       false,
       {{"keep", "old"}}},
      {"<!DOCTYPE body><body><a>1</a></body>", false, {{"keep", "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Payload map = {{"keep", "old"}};
    EXPECT_EQ(ParsePresencePayload(c.text, map), c.parsed);
    // Compared after failures too, which is what shows that a partial result never reaches the
    // caller.
    EXPECT_EQ(map, c.expected);
  }
}

TEST(PresencePayloadTest, RefusesElementsBeyondTheDepthBound) {
  // The body counts as level 1, so the loops add depth - 1 elements: nested(3) has two d elements
  // inside the body.
  auto nested = [](size_t depth) {
    std::string text = "<body><a>1</a>";
    for (size_t i = 1; i < depth; ++i) text += "<d>";
    for (size_t i = 1; i < depth; ++i) text += "</d>";
    return text + "</body>";
  };
  Payload map = {{"keep", "old"}};
  EXPECT_TRUE(ParsePresencePayload(nested(xmpp::kMaxElementDepth), map));
  EXPECT_EQ(map, (Payload{{"a", "1"}, {"keep", "old"}}));
  // The successful call added a to the map, so it is reset; otherwise the check below could not
  // tell whether the refused text had added it.
  map = {{"keep", "old"}};
  EXPECT_FALSE(ParsePresencePayload(nested(xmpp::kMaxElementDepth + 1), map));
  EXPECT_EQ(map, (Payload{{"keep", "old"}}));
}

// Stricter than XML itself: an accented letter is legal in an XML name but refused here, and so is
// the colon, which would read as a namespace prefix. Digits, dots and hyphens are accepted, but
// not in first place.
TEST(PresencePayloadTest, KeysAreAsciiXmlNames) {
  for (const char* good : {"a", "_x", "gameStatus", "dotted.key-1_x", "Z9"}) {
    EXPECT_TRUE(IsPayloadKey(good)) << good;
  }
  for (const char* bad : {"", "1a", "-a", ".a", "a b", "a:b", "a<b", "caf\xc3\xa9", "a\x01"}) {
    EXPECT_FALSE(IsPayloadKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace arx::chat
