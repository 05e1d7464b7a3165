// Receiver of the events of an XmlParser.
#pragma once

#include "xmpp/xml/xml_parse_context.h"

namespace arx::xmpp {

class XmlParseHandler {
 public:
  virtual ~XmlParseHandler() = default;
  // `name` and the attribute names are as they appeared, prefixes included; `attributes`
  // alternates names and values and ends with a null entry.
  virtual void StartElement(XmlParseContext& context, const char* name,
                            const char** attributes) = 0;
  virtual void EndElement(XmlParseContext& context, const char* name) = 0;
  // Not zero-terminated; one run of text may come in several calls.
  virtual void CharacterData(XmlParseContext& context, const char* text, int length) = 0;
  // Called once per failure with Expat's error code or one of the parser's own.
  virtual void Error(XmlParseContext& context, int code) = 0;

  // The input since the last XmlParser::MarkComplete passed the parser's bound, during an
  // event (before it is delivered) or between chunks. By default an error; a handler that
  // skips what it cannot hold calls MarkComplete instead, and the parser goes on.
  virtual void LimitReached(XmlParseContext& context) { context.RaiseError(kXmlErrorTooLarge); }
  // A start tag the parser cannot name things for (it declares a prefix for the empty
  // namespace). By default an error; a handler that goes on gets the element's end as usual.
  virtual void UnreadableStartElement(XmlParseContext& context, const char* name,
                                      const char** attributes, int code) {
    context.RaiseError(code);
  }
};

}  // namespace arx::xmpp
