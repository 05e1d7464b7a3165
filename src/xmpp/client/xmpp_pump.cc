/*
 * Turns task wake-ups into messages: WakeTasks posts to the current thread, and OnMessage answers
 * by calling RunTasks there. A wake on a thread that has no net::Thread posts nothing.
 */
#include "xmpp/client/xmpp_pump.h"

#include "net/thread.h"
#include "net/time.h"
#include "xmpp/client/xmpp_async_socket.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/pre_xmpp_auth.h"

namespace arx::xmpp {

XmppPump::XmppPump() : unstarted_client_(std::make_unique<XmppClient>(this)) {
  client_ = unstarted_client_.get();
}

XmppPump::~XmppPump() {
  // Its own teardown runs while WakeTasks is still ours; messages for us are then dropped.
  unstarted_client_.reset();
  Shutdown();
}

void XmppPump::StartLogin(const ConnectionSettings& settings,
                          std::unique_ptr<XmppAsyncSocket> socket,
                          std::unique_ptr<PreXmppAuth> pre_auth) {
  // With unstarted_client_ empty the runner owns the client, so once no children are left client_
  // may point to a deleted object and must not be touched.
  if (unstarted_client_ == nullptr && AllChildrenDone()) return;
  client_->Connect(settings, std::string(), std::move(socket), std::move(pre_auth));
  if (unstarted_client_ != nullptr) {
    // Release comes before Start, so the pump's destructor cannot delete a client the runner
    // already owns.
    unstarted_client_.release()->Start();
  }
}

void XmppPump::WakeTasks() {
  if (net::Thread* thread = net::Thread::Current()) thread->Post(this, 0);
}

int64_t XmppPump::CurrentTime() { return static_cast<int64_t>(net::Time()); }

void XmppPump::OnMessage(net::Message* /*message*/) { RunTasks(); }

}  // namespace arx::xmpp
