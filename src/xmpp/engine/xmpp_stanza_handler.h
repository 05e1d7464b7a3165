#pragma once

namespace arx::xmpp {

class XmlElement;

// Levels of stanza handlers. Level 0 is never called; level 1 handlers observe
// every stanza; levels 2 to 5 consume stanzas and are asked in ascending order.
using StanzaHandlerLevel = int;
inline constexpr StanzaHandlerLevel kStanzaLevelNone = 0;
inline constexpr StanzaHandlerLevel kStanzaLevelObserve = 1;
inline constexpr StanzaHandlerLevel kStanzaLevelFirst = 2;
inline constexpr StanzaHandlerLevel kStanzaLevelLast = 5;
inline constexpr int kStanzaLevelCount = 6;

class XmppStanzaHandler {
 public:
  virtual ~XmppStanzaHandler() = default;
  // True when the stanza was consumed.
  virtual bool HandleStanza(const XmlElement& stanza) = 0;
};

}  // namespace arx::xmpp
