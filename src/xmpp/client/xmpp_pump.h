// The task runner of one connection: runs the client and every XMPP task of the connection
// from the message queue of the XMPP thread.
#pragma once

#include <memory>

#include "net/message_handler.h"
#include "xmpp/tasks/task_runner.h"

namespace arx::xmpp {

class PreXmppAuth;
class XmppAsyncSocket;
class XmppClient;
struct ConnectionSettings;

class XmppPump : public net::MessageHandler, public TaskRunner {
 public:
  XmppPump();
  // Aborts and deletes the client and, through it, every XMPP task.
  ~XmppPump() override;

  // Valid until the client has finished and the runner has deleted it.
  XmppClient* Client() const { return client_; }

  // Connects and starts the client. Does nothing once the client has finished; the socket
  // and the pre-authenticator are then dropped.
  void StartLogin(const ConnectionSettings& settings, std::unique_ptr<XmppAsyncSocket> socket,
                  std::unique_ptr<PreXmppAuth> pre_auth);

  // Posts a run to the calling thread's current thread.
  void WakeTasks() override;
  int64_t CurrentTime() override;
  void OnMessage(net::Message* message) override;

 private:
  XmppClient* client_;  // owned by the runner once started; by the pump until then
  std::unique_ptr<XmppClient> unstarted_client_;
};

}  // namespace arx::xmpp
