// What the core pieces of the chat back end (the session, the connector) may
// ask of the plugin that owns them: jobs, timers and waits on the plugin
// thread. They hold a reference to this interface, never to the plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "chat/core/chat_result.h"
#include "chat/core/xmpp_result.h"

namespace arx::chat {

class ChatPluginServices {
 public:
  virtual ~ChatPluginServices() = default;

  // Runs `body` once, `delay_seconds` later, on the plugin thread; never
  // inside this call.
  virtual void QueueJob(const std::string& name, uint64_t delay_seconds,
                        std::function<void()> body) = 0;
  // Waits for a promised result while the host keeps running; kTimeout
  // ("Request timeout") when it does not arrive in time.
  virtual ChatResult<Orvo::Client::XmppResult> AwaitResult(
      std::future<Orvo::Client::XmppResult>& result, uint32_t timeout_seconds) = 0;
  // As AwaitResult, bounded by the debug record's asyncWaitInterval.
  virtual ChatResult<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) = 0;
  // One wait step of the host.
  virtual void Yield() = 0;
  virtual void StartTimer(const std::string& name, double period_seconds,
                          std::function<void()> callback) = 0;
  virtual void CancelTimer(const std::string& name) = 0;
  // The clock that jobs and timers keep.
  virtual std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::now();
  }
};

// Waits (AwaitResultDefault) for the service's answer to a request: success,
// the service's failure (kService) or kTimeout.
[[nodiscard]] inline ChatResult<> AwaitAnswer(ChatPluginServices& services,
                                              std::future<Orvo::Client::XmppResult> answer) {
  ChatResult<Orvo::Client::XmppResult> awaited = services.AwaitResultDefault(answer);
  if (!awaited.ok()) return awaited.failure();
  if (!awaited.value().success) return ChatFailure::FromService(awaited.value());
  return {};
}

}  // namespace arx::chat
