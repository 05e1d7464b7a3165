#pragma once

#include "xmpp/engine/engine_state.h"
#include "xmpp/xml/skipped_stanza.h"

namespace arx::xmpp {

// Told of every state change, after the engine has finished the call that made it.
class XmppSessionHandler {
 public:
  virtual ~XmppSessionHandler() = default;
  virtual void OnStateChange(EngineState state) = 0;
  // A stanza of the server's was skipped whole (see XmppStanzaParser); it counted as handled.
  virtual void OnStanzaSkipped(const SkippedStanza& skipped) {}
};

}  // namespace arx::xmpp
