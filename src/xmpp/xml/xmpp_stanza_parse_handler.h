// Receiver of the events of an XmppStanzaParser.
#pragma once

namespace arx::xmpp {

class XmlElement;

class XmppStanzaParseHandler {
 public:
  virtual ~XmppStanzaParseHandler() = default;
  // The stream root with its attributes and no children. The element lives only for the
  // call; a handler that keeps it copies it.
  virtual void StartStream(const XmlElement& stream) = 0;
  // One complete child of the stream root; it too lives only for the call.
  virtual void Stanza(const XmlElement& stanza) = 0;
  // The stream root closed.
  virtual void EndStream() = 0;
  // The input is not acceptable XML; `code` is the parser's error code.
  virtual void XmlError(int code) = 0;
};

}  // namespace arx::xmpp
