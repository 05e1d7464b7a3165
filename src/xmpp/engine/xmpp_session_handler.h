#pragma once

#include "xmpp/engine/engine_state.h"

namespace arx::xmpp {

// Told of every state change, after the engine has finished the call that made it.
class XmppSessionHandler {
 public:
  virtual ~XmppSessionHandler() = default;
  virtual void OnStateChange(EngineState state) = 0;
};

}  // namespace arx::xmpp
