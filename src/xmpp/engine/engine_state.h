#pragma once

namespace arx::xmpp {

enum class EngineState : int {
  Nonexistent = 0,
  Initial = 1,
  Opening = 2,
  Open = 3,
  Closed = 4,
};

// The description shown for each state; "" for a value outside the enumeration.
const char* EngineStateText(EngineState state);

}  // namespace arx::xmpp
