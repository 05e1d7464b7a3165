/*
 * Stops the thread before its net::Thread base is destroyed.
 */
#include "xmpp/client/xmpp_thread.h"

namespace arx::xmpp {

XmppThread::XmppThread() : net::Thread(nullptr) {}

XmppThread::~XmppThread() { Stop(); }

}  // namespace arx::xmpp
