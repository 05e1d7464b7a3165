// The friends list: the roster of the chat service, the presences of friends
// and the friend endpoints. Created with the plugin; works while a session is
// open.
#pragma once

#include <memory>

#include "net/signal.h"

namespace arx::chat {

class ChatPluginServices;
class ChatStorage;
class XmppSession;

class Roster : public net::SignalReceiver {
 public:
  Roster(XmppSession& session, std::shared_ptr<ChatStorage> storage, ChatPluginServices& services);
  Roster(const Roster&) = delete;
  Roster& operator=(const Roster&) = delete;

  // The session opened: ask the service for the roster.
  void RequestRoster();
  // The session is open and the first roster has been merged, so presences
  // may go out.
  bool IsSessionReady() const { return ready_; }

 private:
  XmppSession& session_;
  std::shared_ptr<ChatStorage> storage_;
  ChatPluginServices& services_;
  bool ready_ = false;
};

}  // namespace arx::chat
