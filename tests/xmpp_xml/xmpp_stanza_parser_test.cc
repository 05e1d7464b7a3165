/*
 * Feeds XML streams to a stanza parser in chunks of different sizes and compares the callbacks it
 * makes, recorded as strings in call order. The recording handler can also steer the parser: it
 * may raise the bounds for one stanza picked by id, or reset the parser from inside a stanza
 * callback. One helper cuts the input at given offsets, another feeds equal chunks until one is
 * refused, so tests can check that the cuts do not change the events. After an error the parser
 * refuses further input until it is reset, so a test that goes on with the same parser calls Reset
 * first.
 */
#include "xmpp/xml/xmpp_stanza_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xmpp/xml/element_printer.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

using Events = std::vector<std::string>;

// Turns each callback into one string, so a whole parse can be compared as a list. The fields
// below are switches that a test sets before parsing; left alone, they make the handler a plain
// recorder.
class RecordingStreamHandler : public XmppStanzaParseHandler {
 public:
  void StartStream(const XmlElement& stream) override {
    events.push_back("start " + stream.ToString());
  }
  void Stanza(const XmlElement& stanza) override {
    events.push_back("stanza " + stanza.ToString());
    // The null check comes first because `reset_on_stanza` is null by default and must not be
    // compared as a string. The reset is the last step, after the stanza has been printed and its
    // name read.
    if (reset_on_stanza && stanza.Name().LocalPart() == reset_on_stanza) parser->Reset();
  }
  void EndStream() override { events.push_back("end"); }
  void XmlError(int code) override { events.push_back("error " + std::to_string(code)); }
  Bounds StanzaBounds(const XmlElement& head) override {
    // Matches on the id attribute of the stanza's head. With the default `answer_id` of "-", which
    // no input here uses, stanzas keep the parser's ordinary bounds.
    if (head.GetAttribute(kQnId) != answer_id) return {};
    return {answer_bound, answer_nodes};
  }
  void StanzaSkipped(const SkippedStanza& skipped) override {
    // Tests compare this text literally, so a change of order or spacing breaks them. A stanza
    // whose own name could not be read gives an empty local part, which shows as two spaces before
    // "id=".
    events.push_back(std::string("skipped ") + skipped.ReasonName() + " " +
                     skipped.name.LocalPart() + " id=" + skipped.id + " from=" + skipped.from +
                     " bytes=" + std::to_string(skipped.bytes));
  }

  Events events;
  // The stanza with this id may take `answer_bound` bytes.
  std::string answer_id = "-";
  // Leaving one of the two bounds at 0 does not lower it: one test sets only the bytes, another
  // only the nodes, and both expect the answer to be delivered.
  size_t answer_bound = 0;
  size_t answer_nodes = 0;
  // Must be set before a stanza named by `reset_on_stanza` arrives, since the handler calls
  // through it without a check.
  XmppStanzaParser* parser = nullptr;
  const char* reset_on_stanza = nullptr;
};

// An array and not a pointer, so that `sizeof(kHeader) - 1` gives its length without the closing
// NUL. The root is left open, so whatever is appended becomes its content. It binds the default
// namespace and the "stream" prefix, which stanzas then inherit.
const char kHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='arx.test' version='1.0'>";

// Typical traffic: escaped payloads, multi-byte characters in text and attribute values,
// prefixes declared on the root and inside stanzas, whitespace between stanzas.
const char kTraffic[] =
    "\n  <stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>\n"
    "<presence from='sum1@arx.test/RC-1' to='sum2@arx.test'><show>chat</show>"
    "<status>&lt;body&gt;&lt;statusMsg&gt;Gr\xc3\xbc\xc3\x9f"
    "e \xe2\x9c\x93 \xf0\x9f\x8e\xae&lt;/statusMsg&gt;&lt;/body&gt;</status>"
    "<priority>0</priority></presence> \t\r\n"
    "<message from='sum3@arx.test/x' type='chat' id='m_1'><body> Hall\xc3\xb6 &amp; "
    "&#x1F600; </body><stream:ext/></message>"
    "<iq type='set' id='p1'><query xmlns='jabber:iq:roster'><item jid='sum4@arx.test' "
    "name='Caf\xc3\xa9 &quot;q&quot;' subscription='both'><group priority='2'>\xe5\x8f\x8b</group>"
    "</item></query></iq>"
    "</stream:stream>";

// Parses the input in pieces that end at the given cuts, which must rise and lie within the input.
// Cuts {3, 5} on 8 bytes give pieces of 3, 2 and 3 bytes; no cuts give one piece.
Events ParseInChunks(const std::string& input, const std::vector<size_t>& cuts) {
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  size_t start = 0;
  for (size_t cut : cuts) {
    EXPECT_TRUE(parser.Parse(input.data() + start, cut - start, false));
    start = cut;
  }
  // The result of the last piece is not checked here, so callers must judge it by the events.
  parser.Parse(input.data() + start, input.size() - start, false);
  return handler.events;
}

// The six events are the root, the features, the presence, the message, the iq and the end. The
// root is printed as an empty element, since it is reported when its start tag is read, before any
// content.
TEST(XmppStanzaParserTest, ReportsRootStanzasAndEnd) {
  std::string input = std::string(kHeader) + kTraffic;
  Events events = ParseInChunks(input, {});
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0],
            "start <stream:stream xmlns=\"jabber:client\" "
            "xmlns:stream=\"http://etherx.jabber.org/streams\" id=\"s1\" from=\"arx.test\" "
            "version=\"1.0\"/>");
  // The "stream" prefix is gone from the printed stanza: it is printed as a tree of its own, with
  // its namespace as the default one.
  EXPECT_EQ(events[1],
            "stanza <features xmlns=\"http://etherx.jabber.org/streams\"><mechanisms "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><mechanism>PLAIN</mechanism></mechanisms>"
            "</features>");
  // The literal is split after \x9f because a hex escape takes in all hex digits that follow it,
  // and the next letter, "e", is one.
  EXPECT_EQ(events[2],
            "stanza <presence from=\"sum1@arx.test/RC-1\" to=\"sum2@arx.test\" "
            "xmlns=\"jabber:client\"><show>chat</show><status>&lt;body&gt;&lt;statusMsg&gt;"
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x9c\x93 \xf0\x9f\x8e\xae&lt;/statusMsg&gt;&lt;/body&gt;</status>"
            "<priority>0</priority></presence>");
  EXPECT_EQ(events[5], "end");
}

TEST(XmppStanzaParserTest, StreamRootPrefixesResolveInsideStanzas) {
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  // Keeps whole elements instead of strings, so that names can be checked by namespace. It stores
  // copies, because the parser reuses a stanza's nodes for later ones.
  struct Capture : RecordingStreamHandler {
    void Stanza(const XmlElement& stanza) override { stanzas.emplace_back(stanza); }
    std::vector<XmlElement> stanzas;
  } capture;
  XmppStanzaParser capturing(capture);
  std::string input = std::string(kHeader) + kTraffic;
  ASSERT_TRUE(capturing.Parse(input.data(), input.size(), false));
  ASSERT_EQ(capture.stanzas.size(), 4u);
  // The "stream" prefix is declared only on the root, so this name matches only if the root's
  // bindings still hold inside a stanza.
  EXPECT_EQ(capture.stanzas[0].Name(), kQnStreamFeatures);
  EXPECT_NE(capture.stanzas[0].FindChild(kQnSaslMechanisms), nullptr);
  const XmlElement& message = capture.stanzas[2];
  EXPECT_EQ(message.Name(), kQnMessage);
  // The spaces at both ends belong to the text and must survive. The character reference &#x1F600;
  // comes out as the four UTF-8 bytes f0 9f 98 80.
  EXPECT_EQ(message.ChildText(kQnBody), " Hall\xc3\xb6 & \xf0\x9f\x98\x80 ");
  EXPECT_NE(message.FindChild(QualifiedName(kNsStream, "ext")), nullptr);
  const XmlElement* item = capture.stanzas[3].FindChild(kQnRosterQuery)->FindChild(kQnRosterItem);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetAttribute(kQnName), "Caf\xc3\xa9 \"q\"");
  EXPECT_EQ(item->ChildText(kQnRosterGroup), "\xe5\x8f\x8b");
}

// Parses the whole input anew for each cut, with a fresh parser, so the cost grows with the square
// of the input's length. Keep `kTraffic` short for that reason.
TEST(XmppStanzaParserTest, EverySplitPointGivesTheSameEvents) {
  const std::string input = std::string(kHeader) + kTraffic;
  const Events whole = ParseInChunks(input, {});
  // Makes sure the reference is a complete parse; otherwise two equally broken results would
  // compare as equal.
  ASSERT_EQ(whole.size(), 6u);
  for (size_t cut = 1; cut < input.size(); ++cut) {
    ASSERT_EQ(ParseInChunks(input, {cut}), whole) << "split at byte " << cut;
  }
  // One byte at a time cuts inside every character, tag, attribute value and entity.
  std::vector<size_t> every_byte;
  for (size_t cut = 1; cut < input.size(); ++cut) every_byte.push_back(cut);
  EXPECT_EQ(ParseInChunks(input, every_byte), whole);
}

// Stanzas are built from the nodes of the ones before: each must come out exactly as a
// tree of fresh nodes would, with nothing of an earlier stanza left in it.
TEST(XmppStanzaParserTest, LaterStanzasKeepNothingOfEarlierOnes) {
  // Rich and bare stanzas alternate on purpose: an attribute, text or child left over from the
  // long message would show up in the empty presence that follows it.
  const char* stanzas[] = {
      "<message from='sum1@arx.test/RC-1' type='chat' id='m_1' xmlns:p='urn:p' p:x='1'>"
      "<body>a long text that does not fit a short string, with &lt;entities&gt; in it</body>"
      "<p:ext a='b'>tail</p:ext>mixed</message>",
      "<presence/>",
      "<iq type='result' id='r1'><query xmlns='jabber:iq:roster'><item jid='sum4@arx.test' "
      "name='Player 4' subscription='both'><group priority='1'>**Default</group><note/></item>"
      "</query></iq>",
      "<presence to='sum2@arx.test'><show>dnd</show><status>x</status></presence>",
      "<message><body/></message>",
      "<presence>text only</presence>",
  };
  std::string input = kHeader;
  std::vector<std::string> expected;
  // Three rounds let the first stanzas, too, be built from used nodes; in the first round the very
  // first one has none to reuse.
  for (int round = 0; round < 3; ++round) {
    for (const char* stanza : stanzas) {
      input += stanza;
      // The wrapper declares the same default namespace as the stream's root. Without it the
      // stanza would be in no namespace and would print without the xmlns that the parser's
      // version has.
      std::unique_ptr<XmlElement> fresh =
          XmlElement::ParseElement(std::string("<w xmlns='jabber:client'>") + stanza + "</w>");
      ASSERT_NE(fresh, nullptr) << stanza;
      expected.push_back("stanza " + fresh->FirstChildElement()->ToString());
    }
  }
  // The last size is the whole input, for which the loop below makes no cut. The root is never
  // closed, so after the start event is removed exactly the 18 stanzas remain.
  for (size_t chunk : {size_t{1}, size_t{13}, input.size()}) {
    std::vector<size_t> cuts;
    for (size_t cut = chunk; cut < input.size(); cut += chunk) cuts.push_back(cut);
    Events events = ParseInChunks(input, cuts);
    ASSERT_FALSE(events.empty());
    events.erase(events.begin());  // the stream's start
    EXPECT_EQ(events, expected) << "chunks of " << chunk;
  }
}

// Servers and clients send whitespace as a keep-alive, so between stanzas it must neither fail nor
// reach the handler.
TEST(XmppStanzaParserTest, WhitespaceBetweenStanzasGivesNoEvents) {
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  ASSERT_TRUE(parser.Parse(kHeader, sizeof(kHeader) - 1, false));
  // Drops the start event, so that the list is empty unless the whitespace itself causes
  // something.
  handler.events.clear();
  for (const char* keep_alive : {" ", "\n", "\r\n\t  ", "  \n"}) {
    EXPECT_TRUE(parser.Parse(keep_alive, std::strlen(keep_alive), false));
  }
  EXPECT_TRUE(handler.events.empty());
  const char stanza[] = "<presence> <show>away</show> </presence>";
  EXPECT_TRUE(parser.Parse(stanza, sizeof(stanza) - 1, false));
  // Whitespace inside a stanza is its own.
  EXPECT_EQ(handler.events,
            (Events{"stanza <presence xmlns=\"jabber:client\"> <show>away</show> </presence>"}));
}

TEST(XmppStanzaParserTest, ClosingTheRootEndsTheStreamWithoutAStanza) {
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  std::string input = std::string(kHeader) + " </stream:stream>";
  EXPECT_TRUE(parser.Parse(input.data(), input.size(), false));
  ASSERT_EQ(handler.events.size(), 2u);
  EXPECT_EQ(handler.events[1], "end");
}

// The inputs are a mismatched end tag, an entity without its semicolon and a repeated attribute.
// All break XML itself, so unlike an unreadable namespace prefix they end the stream and not just
// the stanza.
TEST(XmppStanzaParserTest, ErrorsAreDeliveredOnceAndLaterChunksRefused) {
  const char* bad_stanzas[] = {
      "<message><body></message>",  // Expat's own
      "<message>&amp</message>",
      "<message><a b='1' b='2'/></message>",
  };
  for (const char* bad : bad_stanzas) {
    RecordingStreamHandler handler;
    XmppStanzaParser parser(handler);
    ASSERT_TRUE(parser.Parse(kHeader, sizeof(kHeader) - 1, false));
    handler.events.clear();
    EXPECT_FALSE(parser.Parse(bad, std::strlen(bad), false)) << bad;
    const char good[] = "<presence/>";
    EXPECT_FALSE(parser.Parse(good, sizeof(good) - 1, false)) << bad;
    // The final flag makes no difference: a failed parser refuses this chunk too, and reports no
    // second error.
    EXPECT_FALSE(parser.Parse(good, sizeof(good) - 1, true)) << bad;
    ASSERT_EQ(handler.events.size(), 1u) << bad;
    EXPECT_EQ(handler.events[0].rfind("error ", 0), 0u) << bad;
    // After a reset a new stream parses.
    handler.events.clear();
    parser.Reset();
    // The header opens with an XML declaration, which is legal only at the very start of a
    // document. It parses here only because the reset began a new one.
    std::string again = std::string(kHeader) + good;
    EXPECT_TRUE(parser.Parse(again.data(), again.size(), false)) << bad;
    EXPECT_EQ(handler.events.size(), 2u) << bad;
  }
}

// Comparing the whole list also shows that no start event came before the error. In the second
// input the refusal comes ahead of the root, so the entity it declares is never expanded.
TEST(XmppStanzaParserTest, RefusesDocumentTypeDeclarations) {
  const char* inputs[] = {
      "<!DOCTYPE stream:stream><stream:stream xmlns:stream='http://etherx.jabber.org/streams'>",
      "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY big 'xxxxxxxxxxxxxxxx'>]><x>&big;</x>",
  };
  for (const char* input : inputs) {
    RecordingStreamHandler handler;
    XmppStanzaParser parser(handler);
    EXPECT_FALSE(parser.Parse(input, std::strlen(input), false)) << input;
    EXPECT_EQ(handler.events, (Events{"error 2"})) << input;
  }
}

TEST(XmppStanzaParserTest, DeeplyNestedStanzaWithinRaisedBoundsIsDeliveredWhole) {
  // Nesting must neither exhaust the stack nor be cut short while the bounds allow it.
  constexpr int kDepth = 100'000;
  std::string input = kHeader;
  input += "<message>";
  for (int i = 0; i < kDepth; ++i) input += "<x>";
  for (int i = 0; i < kDepth; ++i) input += "</x>";
  input += "</message>";
  // Walks, copies and prints the tree inside the callback, so that copying, printing and freeing
  // so deep a tree are exercised as well as parsing it.
  struct Depth : RecordingStreamHandler {
    void Stanza(const XmlElement& stanza) override {
      for (const XmlElement* e = stanza.FirstChildElement(); e; e = e->FirstChildElement()) ++depth;
      XmlElement copy(stanza);
      printed_size = copy.ToString().size();
    }
    int depth = 0;
    size_t printed_size = 0;
  } handler;
  XmppStanzaParser parser(handler);
  // The message itself counts as a level and as a node, hence one more than the number of nested
  // elements.
  parser.SetMaxStanzaDepth(kDepth + 1);
  parser.SetMaxStanzaNodes(kDepth + 1);
  // The length includes the header, so it is somewhat more than the stanza needs.
  parser.SetMaxStanzaSize(input.size());
  EXPECT_TRUE(parser.Parse(input.data(), input.size(), false));
  EXPECT_EQ(handler.depth, kDepth);
  // A nested pair of tags takes 7 bytes. The innermost element may print shorter, as an empty tag,
  // but the message's own tags more than make up for that.
  EXPECT_GT(handler.printed_size, 7u * kDepth);
}

// Feeds the input in chunks of `chunk` bytes (all at once for 0) to a parser whose stanzas
// may take `max_size` bytes; stops at the first refused chunk and tells how much went in.
struct BoundedRun {
  Events events;
  // Includes the refused chunk, so it can overshoot the point of refusal by up to one chunk.
  size_t fed = 0;
};
BoundedRun ParseBounded(const std::string& input, size_t chunk, size_t max_size) {
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  parser.SetMaxStanzaSize(max_size);
  BoundedRun run;
  // Zero would never advance the loop, so it is replaced by the full length.
  if (chunk == 0) chunk = input.size();
  while (run.fed < input.size()) {
    // The last piece may be shorter than the rest: 10 bytes in chunks of 7 go in as 7 and 3.
    size_t piece = std::min(chunk, input.size() - run.fed);
    bool ok = parser.Parse(input.data() + run.fed, piece, false);
    run.fed += piece;
    if (!ok) break;
  }
  run.events = std::move(handler.events);
  return run;
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Numbers the names because a repeated attribute is an XML error. Two give " a0='' a1=''", with a
// leading space that lets them follow a tag name directly.
std::string Attributes(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=''";
  return out;
}

// Builds a message whose deepest element is at the given level, counting the message as level 1.
// Depth 3 makes three pairs of tags and drops one, leaving <message><x><x></x></x></message>.
// Depths 0 and 1 both give an empty message.
std::string Nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += "<x>";
    close.insert(0, "</x>");
  }
  return "<message>" + open.substr(3 * std::min<size_t>(depth, 1)) +
         close.substr(0, close.size() - 4 * std::min<size_t>(depth, 1)) + "</message>";
}

// A stanza past a bound is skipped whole and reported once it ends; the stream goes on.
// Only a header past the bound, or a single tag past it (which Expat would hold whole), ends it.
TEST(XmppStanzaParserTest, StanzasPastTheBoundsAreSkippedWholeAndTheStreamGoesOn) {
  constexpr size_t kMax = 1024;
  const std::string header = kHeader;
  // A stanza counts from the end of what came before it: the header, a stanza, whitespace.
  auto message_of = [](size_t size, const std::string& id = "m") {
    // The size asked for must cover the tags, or the unsigned subtraction below wraps round. With
    // the id "m" they take 22 + 17 = 39 bytes, so a stanza of 1024 has 985 letters.
    const std::string open = "<message id='" + id + "'><body>", close = "</body></message>";
    return open + std::string(size - open.size() - close.size(), 'a') + close;
  };
  // Twenty stanzas of 1023 bytes with a space before each make 20480 bytes, twenty times the
  // bound, so a count that was not restarted for each stanza would trip.
  std::string many;
  for (int i = 0; i < 20; ++i) many += " " + message_of(kMax - 1);
  const std::string after = "<presence id='after'/>";
  // Must give the same text as the handler's StanzaSkipped. The sender is empty because no stanza
  // skipped in these cases has a "from".
  auto skipped = [](const char* reason, const char* name, const std::string& id, size_t bytes) {
    return std::string("skipped ") + reason + " " + name + " id=" + id +
           " from= bytes=" + std::to_string(bytes);
  };
  struct Case {
    const char* what;
    std::string stream;
    size_t stanzas;  // delivered before the end or the error
    std::vector<std::string> skips;
    bool fails;
  } cases[] = {
      {"a stanza of exactly the bound", header + message_of(kMax), 1, {}, false},
      {"one byte more",
       header + message_of(kMax + 1) + after,
       1,
       {skipped("too-large", "message", "m", kMax + 1)},
       false},
      {"whitespace before it is not its own", header + " " + message_of(kMax), 1, {}, false},
      {"many stanzas under the bound", header + many, 20, {}, false},
      {"keep-alives far past the bound",
       header + std::string(8 * kMax, ' ') + "<presence/>",
       1,
       {},
       false},
      {"a stanza eight times the bound",
       header + message_of(8 * kMax, "big") + after,
       1,
       {skipped("too-large", "message", "big", 8 * kMax)},
       false},
      {"a text that never ends, held nowhere",
       header + "<message><body>" + std::string(64 * kMax, 'a'),
       0,
       {},
       false},
      {"a start tag past the bound and its stanza",
       header + "<message id='t' to='" + std::string(kMax, 'a') + "'/>" + after,
       1,
       {skipped("too-large", "message", "t", kMax + 23)},
       false},
      {"a start tag that never ends",
       header + "<message to='" + std::string(8 * kMax, 'a'),
       0,
       {},
       true},
      // Where the input was cut may have the bound pass between chunks, with the tag under way:
      // it has the room again to end in, so that the cut never decides.
      {"a tag under way as its stanza passes the bound",
       header + "<message id='u'><x a='" + std::string(kMax + 100, 'b') + "'/></message>" + after,
       1,
       {skipped("too-large", "message", "u", kMax + 135)},
       false},
      {"a tag inside a skipped stanza past the bound alone",
       header + "<message><body>" + std::string(kMax, 'a') + "</body><x a='" +
           std::string(4 * kMax, 'b') + "'/></message>",
       0,
       {},
       true},
      {"a stream header past the bound",
       "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='" +
           std::string(kMax, 'a') + "'>",
       0,
       {},
       true},
      {"a stanza as deep as the bound", header + Nested(kMaxElementDepth), 1, {}, false},
      {"one level deeper",
       header + Nested(kMaxElementDepth + 1) + after,
       1,
       {skipped("too-deep", "message", "", Nested(kMaxElementDepth + 1).size())},
       false},
  };
  for (const Case& c : cases) {
    // Chunk 0 feeds everything in one call. The outcome must be the same for all sizes, the byte
    // count of a skipped stanza included.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
      BoundedRun run = ParseBounded(c.stream, chunk, kMax);
      size_t stanzas =
          std::count_if(run.events.begin(), run.events.end(),
                        [](const std::string& e) { return e.rfind("stanza", 0) == 0; });
      EXPECT_EQ(stanzas, c.stanzas);
      std::vector<std::string> skips;
      for (const std::string& e : run.events)
        if (e.rfind("skipped", 0) == 0) skips.push_back(e);
      EXPECT_EQ(skips, c.skips);
      // An error can only be the last event, since nothing is parsed after it.
      bool failed = !run.events.empty() && run.events.back().rfind("error", 0) == 0;
      EXPECT_EQ(failed, c.fails);
      // What follows a skipped stanza comes as usual.
      if (!c.skips.empty()) {
        EXPECT_EQ(run.events.back(), R"(stanza <presence id="after" xmlns="jabber:client"/>)");
      }
      if (!failed) continue;
      EXPECT_EQ(run.events.back(), "error " + std::to_string(kXmlErrorTooLarge));
      // Refused before much more than twice the bound went in, however the input was cut.
      if (chunk != 0) {
        // The refused chunk counts in full, hence the allowance for its size: 3072 + 64 bytes past
        // the header for chunks of 1 or 7, and 3072 + 4096 for the largest. A single-call run is
        // left out because all of its input counts as fed.
        EXPECT_LE(run.fed, header.size() + 3 * kMax + std::max<size_t>(chunk, 64));
      }
    }
  }
}

// Each element and attribute costs a node of its own: a stanza of the smallest ones would cost
// many times its size, so their number is bounded too, and an answer may have more.
TEST(XmppStanzaParserTest, StanzasWithMoreNodesThanTheBoundAreSkipped) {
  // Only the node bound is raised for the answer; its byte bound stays 0.
  RecordingStreamHandler handler;
  handler.answer_id = "answer";
  handler.answer_nodes = 1000;
  XmppStanzaParser parser(handler);
  parser.SetMaxStanzaNodes(100);
  // The first message meets the bound exactly: itself, its id and 98 children make 100. The next
  // has 102 nodes and the one with attributes 103, so both are skipped. The answer has 903, above
  // the general bound but below its own 1000.
  std::string input = std::string(kHeader) + "<message id='fits'>" + Repeat("<a/>", 98) +
                      "</message><message id='elements'>" + Repeat("<a/>", 100) +
                      "</message><message id='attributes'><a " + Attributes(100) +
                      "/></message><iq type='result' id='answer'>" + Repeat("<a/>", 900) +
                      "</iq><presence/>";
  ASSERT_TRUE(parser.Parse(input.data(), input.size(), false));
  ASSERT_EQ(handler.events.size(), 6u);
  EXPECT_EQ(handler.events[1].rfind("stanza <message id=\"fits\"", 0), 0u);
  EXPECT_EQ(handler.events[2].rfind("skipped too-large message id=elements", 0), 0u);
  EXPECT_EQ(handler.events[3].rfind("skipped too-large message id=attributes", 0), 0u);
  EXPECT_EQ(handler.events[4].rfind("stanza <iq type=\"result\" id=\"answer\"", 0), 0u);
  EXPECT_EQ(handler.events[5], R"(stanza <presence xmlns="jabber:client"/>)");
}

// A name that cannot be read, inside a stanza or on it, costs that stanza only.
TEST(XmppStanzaParserTest, StanzasWithUnreadableNamesAreSkippedWhole) {
  // These inputs are well-formed XML and break only the namespace rules: an undeclared prefix, a
  // prefix bound to an empty name, or two prefixes for one namespace that make two attributes the
  // same.
  struct Case {
    const char* stanza;
    const char* skipped;
  } cases[] = {
      {"<message id='1'><x:body/></message>", "skipped unreadable-name message id=1"},
      {"<message id='2' y:a='1'/>", "skipped unreadable-name message id=2"},
      {"<y:message id='3'/>", "skipped unreadable-name  id=3"},
      {"<message id='4'><a xmlns:p=''/></message>", "skipped unreadable-name message id=4"},
      {"<message id='5' xmlns:p=''><body/></message>", "skipped unreadable-name message id=5"},
      {"<message id='6' xmlns:p='urn:x' xmlns:q='urn:x' p:a='1' q:a='2'/>",
       "skipped unreadable-name message id=6"},
      {"<message id='7'><a xmlns:p='urn:x' xmlns:q='urn:x' p:a='1' q:a='2'/></message>",
       "skipped unreadable-name message id=7"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      // The stanza after the bad one binds the prefix "p" itself, which shows that bindings from
      // the skipped stanza are not in its way.
      std::string input = std::string(kHeader) + "<presence id='before'/>" + c.stanza +
                          "<presence id='after'><p:x xmlns:p='urn:p'/></presence>";
      std::vector<size_t> cuts;
      for (size_t cut = chunk; cut < input.size(); cut += chunk) cuts.push_back(cut);
      Events events = ParseInChunks(input, cuts);
      ASSERT_EQ(events.size(), 4u) << c.stanza;
      EXPECT_EQ(events[1], "stanza <presence id=\"before\" xmlns=\"jabber:client\"/>");
      // Cuts off the sender and the byte count, leaving the reason, name and id to compare.
      EXPECT_EQ(events[2].substr(0, events[2].find(" from=")), c.skipped) << c.stanza;
      EXPECT_EQ(events[3],
                R"(stanza <presence id="after" xmlns="jabber:client"><p:x xmlns:p="urn:p"/>)"
                "</presence>")
          << c.stanza;
    }
  }
}

// The answer to one's own request may be larger than other stanzas: the bound the handler
// gives holds for that stanza alone.
TEST(XmppStanzaParserTest, TheHandlerRaisesTheBoundForOneStanza) {
  constexpr size_t kMax = 1024;
  RecordingStreamHandler handler;
  handler.answer_id = "roster";
  // 16384 bytes, enough for the roster of a little over 8192 but far above the 1024 that other
  // stanzas get.
  handler.answer_bound = 16 * kMax;
  XmppStanzaParser parser(handler);
  parser.SetMaxStanzaSize(kMax);
  // Filled with items of 27 bytes until 8192 is reached: 304 of them, 8208 bytes. Both iq stanzas
  // carry the same items, so only the id decides which one gets through.
  std::string items;
  while (items.size() < 8 * kMax) items += "<item jid='sum1@arx.test'/>";
  std::string input = std::string(kHeader) + "<iq type='result' id='roster' from='sum9@arx.test'>" +
                      items + "</iq><iq type='result' id='other' from='sum9@arx.test'>" + items +
                      "</iq><presence/>";
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    handler.events.clear();
    // The bound of 1024 is set once, before the loop, and must outlast this reset: the second
    // round expects the "other" iq to be skipped again.
    parser.Reset();
    for (size_t at = 0; at < input.size(); at += chunk) {
      ASSERT_TRUE(parser.Parse(input.data() + at, std::min(chunk, input.size() - at), false));
    }
    ASSERT_EQ(handler.events.size(), 4u);
    EXPECT_EQ(handler.events[1].rfind("stanza <iq type=\"result\" id=\"roster\"", 0), 0u);
    EXPECT_EQ(handler.events[2].rfind("skipped too-large iq id=other from=sum9@arx.test", 0), 0u)
        << handler.events[2];
    EXPECT_EQ(handler.events[3], "stanza <presence xmlns=\"jabber:client\"/>");
  }
}

// Inside a stanza such a name costs only that stanza. On the root there is nothing smaller to
// skip, so the stream fails, and without a start event.
TEST(XmppStanzaParserTest, RootWithUnboundPrefixIsAnError) {
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  const char input[] = "<stream:stream xmlns='jabber:client'>";
  EXPECT_FALSE(parser.Parse(input, sizeof(input) - 1, false));
  EXPECT_EQ(handler.events, (Events{"error 2"}));
}

TEST(XmppStanzaParserTest, ResetFromAHandlerStartsANewStream) {
  // As after a TLS or SASL success: the old stream's remaining bytes are not parsed.
  RecordingStreamHandler handler;
  XmppStanzaParser parser(handler);
  // Set after construction because the two refer to each other: the parser needs the handler
  // first.
  handler.parser = &parser;
  handler.reset_on_stanza = "success";
  std::string first =
      std::string(kHeader) + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/><message/>";
  // The call succeeds although the handler reset the parser midway. The <message/> in the same
  // chunk gives no event, so only the start and the success stanza are recorded.
  EXPECT_TRUE(parser.Parse(first.data(), first.size(), false));
  ASSERT_EQ(handler.events.size(), 2u);
  EXPECT_EQ(handler.events[1], "stanza <success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
  handler.events.clear();
  // Begins with a full header again, as the new stream must; the old root, which was never closed,
  // no longer counts.
  std::string second = std::string(kHeader) + "<presence/>";
  EXPECT_TRUE(parser.Parse(second.data(), second.size(), false));
  ASSERT_EQ(handler.events.size(), 2u);
  EXPECT_EQ(handler.events[1], "stanza <presence xmlns=\"jabber:client\"/>");
}

}  // namespace
}  // namespace arx::xmpp
