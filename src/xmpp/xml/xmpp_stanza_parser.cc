#include "xmpp/xml/xmpp_stanza_parser.h"

namespace arx::xmpp {

XmppStanzaParser::XmppStanzaParser(XmppStanzaParseHandler& handler)
    : handler_(handler), inner_(*this), parser_(inner_) {
  parser_.SetUnfinishedLimit(kDefaultMaxStanzaSize);
}

void XmppStanzaParser::Reset() {
  parser_.Reset();
  depth_ = 0;
  builder_.Reset();
}

void XmppStanzaParser::ParseHandler::StartElement(XmlParseContext& context, const char* name,
                                                  const char** attributes) {
  if (owner_.depth_++ > 0) {
    owner_.builder_.StartElement(context, name, attributes);
    // Text inside a stanza goes straight to the builder.
    if (owner_.depth_ == 2) owner_.parser_.SetTextSink(owner_.builder_.text_buffer());
    return;
  }
  std::unique_ptr<XmlElement> stream = XmlBuilder::BuildElement(context, name, attributes);
  if (!stream) {
    context.RaiseError(kXmlErrorSyntax);
    return;
  }
  // Each stanza's bound counts from the end of the previous one, the first from here.
  owner_.parser_.MarkComplete();
  owner_.handler_.StartStream(*stream);
}

void XmppStanzaParser::ParseHandler::EndElement(XmlParseContext& context, const char* name) {
  if (owner_.depth_ <= 0) return;
  if (--owner_.depth_ == 0) {
    owner_.handler_.EndStream();
    return;
  }
  owner_.builder_.EndElement(context, name);
  if (owner_.depth_ == 1) {
    owner_.parser_.SetTextSink(nullptr);
    owner_.parser_.MarkComplete();
    std::unique_ptr<XmlElement> stanza = owner_.builder_.TakeRoot();
    if (!stanza) return;
    owner_.handler_.Stanza(*stanza);
    // The handler kept nothing of it but copies: its nodes serve the next stanza.
    owner_.builder_.Recycle(std::move(stanza));
  }
}

void XmppStanzaParser::ParseHandler::CharacterData(XmlParseContext& context, const char* text,
                                                   int length) {
  // Text directly inside the root, such as keep-alive whitespace, belongs to no stanza.
  if (owner_.depth_ > 1) {
    owner_.builder_.CharacterData(context, text, length);
  } else {
    owner_.parser_.MarkComplete();
  }
}

void XmppStanzaParser::ParseHandler::Error(XmlParseContext& context, int code) {
  owner_.builder_.Error(context, code);
  owner_.handler_.XmlError(code);
}

}  // namespace arx::xmpp
