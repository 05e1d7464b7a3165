// The services of the chat model's managers for code that runs without a plugin (tests,
// benchmarks, fuzz targets): the core services do nothing (null_plugin_services.h), the player
// is connected, nothing is configured, filtered or silenced. A user overrides what it needs.
#pragma once

#include <string>
#include <string_view>

#include "chat/domain/chat_model_services.h"
#include "null_plugin_services.h"

namespace arx::chat::testing {

class NullChatServices : public NullCoreServices<ChatModelServices> {
 public:
  bool DomainForType(std::string_view, std::string*) const override { return false; }
  bool IsConnected() const override { return true; }
  bool Sanitize(Orvo::Client::Api::SanitizeRequest&) override { return false; }
  bool ShouldSilenceSender(std::string_view, std::string_view) const override { return false; }
  bool ShouldSilenceConversation(const Orvo::Client::Api::ConversationResource&) const override {
    return false;
  }
  bool IsChatSilenced() const override { return false; }
};

}  // namespace arx::chat::testing
