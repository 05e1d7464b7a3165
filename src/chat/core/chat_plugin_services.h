// What the core pieces of the chat back end (the session, the connector) may
// ask of the plugin that owns them: jobs, timers and waits on the plugin
// thread. They hold a reference to this interface, never to the plugin.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "chat/core/xmpp_result.h"
#include "runtime/outcome.h"

namespace arx::chat {

class ChatPluginServices {
 public:
  virtual ~ChatPluginServices() = default;

  // Runs `body` once, `delay_seconds` later, on the plugin thread; never
  // inside this call.
  virtual void QueueJob(const std::string& name, uint64_t delay_seconds,
                        std::function<void()> body) = 0;
  // Waits for a promised result while the host keeps running; a failed
  // outcome ("Timeout") when it does not arrive in time.
  virtual runtime::Outcome<Orvo::Client::XmppResult> AwaitResult(
      std::future<Orvo::Client::XmppResult>& result, uint32_t timeout_seconds) = 0;
  // As AwaitResult, bounded by the debug record's asyncWaitInterval.
  virtual runtime::Outcome<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) = 0;
  // One wait step of the host.
  virtual void Yield() = 0;
  virtual void StartTimer(const std::string& name, double period_seconds,
                          std::function<void()> callback) = 0;
  virtual void CancelTimer(const std::string& name) = 0;
};

}  // namespace arx::chat
