#pragma once

namespace arx::xmpp {

// Result of engine operations. The engine itself only returns Ok, BadArgument,
// BadState, QueueFull and TooLarge.
enum class XmppReturn : int {
  Ok = 0,
  BadArgument = 1,
  BadState = 2,
  Pending = 3,
  Unexpected = 4,
  NotYetImplemented = 5,
  // A stanza sent during the login found the queue for after it full.
  QueueFull = 6,
  // A stanza longer than the server takes from a client: it would end the stream.
  TooLarge = 7,
};

// "OK", "Bad argument", ...; "" for a value outside the enumeration.
const char* XmppReturnText(XmppReturn code);

}  // namespace arx::xmpp
