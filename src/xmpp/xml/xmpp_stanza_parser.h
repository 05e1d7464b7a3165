// Splits an XMPP stream, fed in chunks of any size, into the stream root and one element
// tree per stanza (each complete child of the root).
//
// A stanza is bounded in size and depth. One that passes a bound, or has a name that cannot
// be read (an undeclared prefix, an attribute given twice), is skipped whole: nothing of it
// is built beyond that point, and the handler hears of it once it ends (StanzaSkipped), with
// its name and addressing. Only input that is not well-formed XML ends the stream, and a
// single tag (or comment) longer than the size bound, which Expat would have to hold whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xmpp/xml/skipped_stanza.h"
#include "xmpp/xml/xml_builder.h"
#include "xmpp/xml/xml_parser.h"
#include "xmpp/xml/xmpp_stanza_parse_handler.h"

namespace arx::xmpp {

// What one stanza may take of the input by default: far beyond any real stanza, small
// enough that a peer cannot exhaust memory by never finishing one.
inline constexpr size_t kDefaultMaxStanzaSize = 256 * 1024;
// How many elements and attributes one stanza may have by default: each costs a node of about
// 130 bytes, so a stanza of the smallest elements would cost thirty times its size.
inline constexpr size_t kDefaultMaxStanzaNodes = 20'000;

class XmppStanzaParser {
 public:
  // The handler is not owned and must outlive the parser.
  explicit XmppStanzaParser(XmppStanzaParseHandler& handler);
  XmppStanzaParser(const XmppStanzaParser&) = delete;
  XmppStanzaParser& operator=(const XmppStanzaParser&) = delete;

  // False once an error has been reported (once, through XmlError) until Reset.
  bool Parse(const char* data, size_t length, bool is_final) {
    return parser_.Parse(data, length, is_final);
  }
  // Prepares for a new stream. Called from a handler, it takes effect when the current
  // chunk returns, and the rest of that chunk is dropped.
  void Reset();
  // Bounds one stanza in bytes of input (the handler's StanzaBounds may raise it for one
  // stanza), and the stream header; a header beyond it ends the stream.
  void SetMaxStanzaSize(size_t bytes);
  // Bounds the nesting of one stanza, the stanza itself counting as 1.
  void SetMaxStanzaDepth(size_t depth);
  // Bounds the elements and attributes of one stanza (StanzaBounds may raise it for one).
  void SetMaxStanzaNodes(size_t nodes) { max_nodes_ = node_bound_ = nodes; }

 private:
  class ParseHandler final : public XmlParseHandler {
   public:
    explicit ParseHandler(XmppStanzaParser& owner) : owner_(owner) {}
    void StartElement(XmlParseContext& context, const char* name, const char** attributes) override;
    void EndElement(XmlParseContext& context, const char* name) override;
    void CharacterData(XmlParseContext& context, const char* text, int length) override;
    void Error(XmlParseContext& context, int code) override;
    void LimitReached(XmlParseContext& context) override;
    void UnreadableStartElement(XmlParseContext& context, const char* name, const char** attributes,
                                int code) override;

   private:
    XmppStanzaParser& owner_;
  };

  // From here to its end the stanza is only followed, not built. The stanza's own start tag
  // (`name`, `attributes`) when it is the one being read, else what the builder has of it.
  void BeginSkip(const XmlParseContext& context, int reason, const char* name,
                 const char** attributes);
  void EndSkip();
  // The bounds of the stanza that ended go back to the parser's own.
  void RestoreBound() {
    stretched_ = false;
    if (parser_.unfinished_limit() != max_size_) parser_.SetUnfinishedLimit(max_size_);
    node_bound_ = max_nodes_;
  }
  // A tag under way when the bound passed between chunks gets as much room again to end in,
  // counted from where the bound counted, so that where the input was cut never decides
  // whether it is skipped or ends the stream. The first event after it, while skipping, ends
  // the stretch.
  void Stretch();
  // An event of a skipped stanza: the input is done with up to its end.
  void MarkSkipped();

  XmppStanzaParseHandler& handler_;
  ParseHandler inner_;
  XmlParser parser_;
  int depth_ = 0;
  XmlBuilder builder_;
  size_t max_size_ = kDefaultMaxStanzaSize;
  size_t max_depth_ = kMaxElementDepth;
  size_t max_nodes_ = kDefaultMaxStanzaNodes;
  // The stanza being read's.
  size_t node_bound_ = kDefaultMaxStanzaNodes;
  // Where the stanza being read began.
  uint64_t stanza_start_ = 0;
  bool skipping_ = false;
  bool stretched_ = false;
  // The start tag of the next stanza already passed the bound.
  bool oversize_start_ = false;
  SkippedStanza skipped_;
};

}  // namespace arx::xmpp
