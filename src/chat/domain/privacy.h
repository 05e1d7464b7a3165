// The blocked players: the service's privacy list and its endpoints.
#pragma once

#include <memory>

#include "net/signal.h"

namespace arx::chat {

class ChatPluginServices;
class ChatStorage;
class XmppSession;

class Privacy : public net::SignalReceiver {
 public:
  Privacy(XmppSession& session, std::shared_ptr<ChatStorage> storage, ChatPluginServices& services);
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  // The session opened: ask the service for the privacy list.
  void RequestPrivacyList();

 private:
  XmppSession& session_;
  std::shared_ptr<ChatStorage> storage_;
  ChatPluginServices& services_;
};

}  // namespace arx::chat
