// Splits an XMPP stream, fed in chunks of any size, into the stream root and one element
// tree per stanza (each complete child of the root).
#pragma once

#include <cstddef>

#include "xmpp/xml/xml_builder.h"
#include "xmpp/xml/xml_parser.h"
#include "xmpp/xml/xmpp_stanza_parse_handler.h"

namespace arx::xmpp {

// What one stanza may take of the input by default: far beyond any real stanza, small
// enough that a peer cannot exhaust memory by never finishing one.
inline constexpr size_t kDefaultMaxStanzaSize = 256 * 1024;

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
  // Bounds one stanza (and the stream header) in bytes of input; beyond it, as beyond
  // kMaxElementDepth, the stream fails with an XML error.
  void SetMaxStanzaSize(size_t bytes) { parser_.SetUnfinishedLimit(bytes); }
  void SetMaxStanzaDepth(size_t depth) { builder_.SetMaxDepth(depth); }

 private:
  class ParseHandler final : public XmlParseHandler {
   public:
    explicit ParseHandler(XmppStanzaParser& owner) : owner_(owner) {}
    void StartElement(XmlParseContext& context, const char* name, const char** attributes) override;
    void EndElement(XmlParseContext& context, const char* name) override;
    void CharacterData(XmlParseContext& context, const char* text, int length) override;
    void Error(XmlParseContext& context, int code) override;

   private:
    XmppStanzaParser& owner_;
  };

  XmppStanzaParseHandler& handler_;
  ParseHandler inner_;
  XmlParser parser_;
  int depth_ = 0;
  XmlBuilder builder_;
};

}  // namespace arx::xmpp
