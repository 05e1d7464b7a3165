// Receiver of the events of an XmppStanzaParser.
#pragma once

#include <cstddef>

namespace arx::xmpp {

class XmlElement;
struct SkippedStanza;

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
  // The input is not acceptable XML; `code` is the parser's error code. The stream is over.
  virtual void XmlError(int code) = 0;

  // Asked as a stanza begins (`head`: its name and attributes, no children yet): the most
  // input it may take, and the most elements and attributes, for stanzas that may be larger
  // than others (the answers to one's own requests); a 0 keeps the parser's bound.
  struct Bounds {
    size_t bytes = 0;
    size_t nodes = 0;
  };
  virtual Bounds StanzaBounds(const XmlElement& head) { return {}; }
  // A stanza that passed a bound, or had a name that could not be read, was skipped whole;
  // the stream goes on behind it.
  virtual void StanzaSkipped(const SkippedStanza& skipped) {}
};

}  // namespace arx::xmpp
