#pragma once

namespace arx::xmpp {

class XmlElement;

// Identity of one pending IQ request; valid until its response arrives or the
// request is cancelled.
using XmppIqCookie = const void*;

// Receives the response ("result" or "error") to an IQ request.
class XmppIqHandler {
 public:
  virtual ~XmppIqHandler() = default;
  virtual void OnIqResponse(XmppIqCookie cookie, const XmlElement& response) = 0;
};

}  // namespace arx::xmpp
