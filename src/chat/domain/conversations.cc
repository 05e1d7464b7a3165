#include "chat/domain/conversations.h"

#include "chat/core/chat_plugin_services.h"
#include "chat/domain/chat_storage.h"

namespace arx::chat {

namespace {

constexpr char kAckTimer[] = "arx-chat conversation message acknowledge";
constexpr double kAckPeriodSeconds = 60;

}  // namespace

Conversations::Conversations(XmppSession& session, std::shared_ptr<ChatStorage> storage,
                             ChatPluginServices& services)
    : session_(session), storage_(std::move(storage)), services_(services) {}

// Acknowledgements are collected as messages are read; with no conversations
// yet there is never anything to send on a tick.
void Conversations::StartAckTimer() {
  ack_timer_running_ = true;
  services_.StartTimer(kAckTimer, kAckPeriodSeconds, [this] { SendPendingAcknowledgements(); });
}

void Conversations::StopAckTimerAndSendPending() {
  if (!ack_timer_running_) return;
  ack_timer_running_ = false;
  services_.CancelTimer(kAckTimer);
  SendPendingAcknowledgements();
}

void Conversations::SendPendingAcknowledgements() {}

size_t Conversations::OutstandingResults() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return outstanding_;
}

void Conversations::OnSessionConnected() {}

void Conversations::OnLogout() {}

// The recent conversations request comes with the conversation list; until
// then it is never made and the data check gives up waiting for it.
void Conversations::RequestRecentConversations() {}

}  // namespace arx::chat
