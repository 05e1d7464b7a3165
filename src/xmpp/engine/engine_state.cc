/*
 * Maps each engine state to a fixed text for display; the result is a string literal, never null
 * and not to be freed.
 */
#include "xmpp/engine/engine_state.h"

namespace arx::xmpp {

const char* EngineStateText(EngineState state) {
  switch (state) {
    case EngineState::Nonexistent:
      return "Nonexistent state";
    case EngineState::Initial:
      return "Initial state";
    case EngineState::Opening:
      return "Exchanging stream headers, authenticating and so on";
    case EngineState::Open:
      return "Authenticated and bound";
    case EngineState::Closed:
      return "Session closed, possibly due to error";
  }
  return "";
}

}  // namespace arx::xmpp
