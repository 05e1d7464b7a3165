/*
 * Turns each engine result code into a string literal, so callers may keep the pointer and must
 * not free it.
 */
#include "xmpp/engine/xmpp_return.h"

namespace arx::xmpp {

const char* XmppReturnText(XmppReturn code) {
  switch (code) {
    case XmppReturn::Ok:
      return "OK";
    case XmppReturn::BadArgument:
      return "Bad argument";
    case XmppReturn::BadState:
      return "Bad state";
    case XmppReturn::Pending:
      return "Pending";
    case XmppReturn::Unexpected:
      return "Unexpected";
    case XmppReturn::NotYetImplemented:
      return "Not yet implemented";
    case XmppReturn::QueueFull:
      return "Queue full";
    case XmppReturn::TooLarge:
      return "Too large";
  }
  // Reached by a cast such as XmppReturn(8), since the switch has no default.
  return "";
}

}  // namespace arx::xmpp
