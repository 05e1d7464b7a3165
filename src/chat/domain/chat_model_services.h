// What the managers of the chat model may ask of the plugin beyond the core
// services: the session's state, the configured room domains, the sanitizer
// and the in-game silencing rules. The managers meet each other and the
// settings through their constructors, not through this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/chat_plugin_services.h"
#include "runtime/time_text.h"

namespace arx::chat {

class ChatModelServices : public ChatPluginServices {
 public:
  // The configured room domain of a conversation type; false when there is
  // none or it is empty.
  virtual bool DomainForType(std::string_view type, std::string* domain) const = 0;
  // The chat session is connected or loaded.
  virtual bool IsConnected() const = 0;
  // Filters chat texts in place; true when the sanitizer answered.
  virtual bool Sanitize(Orvo::Client::Api::SanitizeRequest& request) = 0;
  // Filters texts read in place, as Sanitize would as one batch: `replace(i, filtered)` is
  // called for each text that the filter changes, and only for those. True when the
  // sanitizer answered; a batch that comes back with another number of texts changes nothing
  // and answers false. This one goes through Sanitize; the plugin's reads its remembered
  // answers without copying the texts first.
  using Replace = std::function<void(size_t index, const std::string& filtered)>;
  virtual bool SanitizeViews(const std::vector<std::string_view>& texts, const Replace& replace) {
    Orvo::Client::Api::SanitizeRequest request;
    request.texts.assign(texts.begin(), texts.end());
    if (!Sanitize(request) || request.texts.size() != texts.size()) return false;
    for (size_t i = 0; i < texts.size(); ++i)
      if (request.texts[i] != texts[i]) replace(i, request.texts[i]);
    return true;
  }
  virtual bool ShouldSilenceSender(std::string_view name, std::string_view type) const = 0;
  virtual bool ShouldSilenceConversation(
      const Orvo::Client::Api::ConversationResource& conversation) const = 0;
  virtual bool IsChatSilenced() const = 0;
  // The last catch-up on the history in flight has been answered (merged, or
  // refused): the session may read "loaded" now. Called on the session's thread.
  virtual void CatchUpDone() {}
  // The clock of the chat model (arrival times, closing times, notifications), in
  // milliseconds since the epoch; a test or fuzz target gives one of its own.
  virtual int64_t NowMillis() const { return runtime::TimeText::NowUnixMillis(); }
};

}  // namespace arx::chat
