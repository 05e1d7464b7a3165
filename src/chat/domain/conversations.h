// The conversations: one-to-one and group chats, their messages, read marks,
// acknowledgements and history.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "net/signal.h"

namespace arx::chat {

class ChatPluginServices;
class ChatStorage;
class XmppSession;

class Conversations : public net::SignalReceiver {
 public:
  Conversations(XmppSession& session, std::shared_ptr<ChatStorage> storage,
                ChatPluginServices& services);
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // The repeating timer that sends message acknowledgements.
  void StartAckTimer();
  // Stops that timer and sends what is still pending (at shutdown).
  void StopAckTimerAndSendPending();
  // Promised results of the service that are still awaited; read under the
  // lock because they are fulfilled on the session's thread.
  size_t OutstandingResults() const;

  // The chat session is connected (the connector reached Connected).
  void OnSessionConnected();
  // The connector is about to log out.
  void OnLogout();
  // The session opened: ask the service for the recent conversations.
  void RequestRecentConversations();

 private:
  void SendPendingAcknowledgements();

  XmppSession& session_;
  std::shared_ptr<ChatStorage> storage_;
  ChatPluginServices& services_;
  mutable std::mutex mutex_;
  size_t outstanding_ = 0;
  bool ack_timer_running_ = false;
};

}  // namespace arx::chat
