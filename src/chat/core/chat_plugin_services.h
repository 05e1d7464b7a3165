// What every component of the chat back end may ask of the plugin that owns
// it. Components hold a reference to this interface, never to the plugin, so
// they reach the runtime and each other only through it.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "chat/core/chat_api_types.h"
#include "chat/core/xmpp_result.h"
#include "runtime/outcome.h"

namespace arx::chat {

class Settings;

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
  // The configured room domain of a conversation type; false when there is
  // none or it is empty.
  virtual bool DomainForType(std::string_view type, std::string* domain) const = 0;
  // The chat session is connected or loaded.
  virtual bool IsConnected() const = 0;
  // Removes a friend exactly as DELETE /arx-chat/v1/friends/{id} does.
  virtual runtime::Outcome<> RemoveFriend(uint64_t friend_id) = 0;
  virtual void StartTimer(const std::string& name, double period_seconds,
                          std::function<void()> callback) = 0;
  virtual void CancelTimer(const std::string& name) = 0;
  // Filters chat texts in place; true when the sanitizer answered.
  virtual bool Sanitize(Orvo::Client::Api::SanitizeRequest& request) = 0;
  virtual bool ScrubXmlText(std::string& text) const = 0;
  virtual std::shared_ptr<Settings> GetSettings() = 0;
  virtual bool ShouldSilenceSender(std::string_view name, std::string_view type) const = 0;
  virtual bool ShouldSilenceConversation(
      const Orvo::Client::Api::ConversationResource& conversation) const = 0;
  virtual bool IsChatSilenced() const = 0;
};

}  // namespace arx::chat
