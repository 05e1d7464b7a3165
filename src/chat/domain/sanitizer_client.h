// Chat text shown to the player goes through the client's sanitizer on its
// way out; stored texts stay as received. Every failure leaves the texts
// unfiltered with one log line, and the next publication tries again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "runtime/outcome.h"

namespace arx::chat {

class ChatEventPublisher;
class ChatModelServices;
class ChatStorage;

// What decides whether and how texts are filtered.
struct SanitizerInputs {
  bool filtering_enabled = true;  // the debug record's switch
  bool ready = false;             // the sanitizer's last status
  bool filter_disabled = false;   // the player's "chatFilterDisabled"
  bool force_filter = false;
  bool aggressive_scan = false;
};

class SanitizerClient {
 public:
  using Post = std::function<runtime::Outcome<Orvo::Client::Api::SanitizeResponse>(
      const Orvo::Client::Api::SanitizeRequest&)>;

  explicit SanitizerClient(Post post) : post_(std::move(post)) {}

  // Replaces the request's texts with the filtered ones; true when the
  // sanitizer answered with texts. `modified`, when given, receives the
  // answer's flag.
  bool Sanitize(Orvo::Client::Api::SanitizeRequest& request, const SanitizerInputs& inputs,
                bool* modified = nullptr) const;

  // Whether a new status message has to be refused: only when the sanitizer
  // says it changed something, or sent back a different text.
  bool RefusesStatusMessage(const std::string& text, const SanitizerInputs& inputs) const;

 private:
  Post post_;
};

// Filters each text in place as one batch. A batch that comes back with a
// different number of texts stays unfiltered, so no position is ever read
// that the sanitizer did not fill. True when the texts were replaced.
bool SanitizeTexts(ChatModelServices& services, const std::vector<std::string*>& texts);
bool SanitizeFriends(ChatModelServices& services,
                     std::vector<Orvo::Client::Api::FriendResource>& friends);
bool SanitizeMessages(ChatModelServices& services,
                      std::vector<Orvo::Client::Api::ConversationMessageResource>& messages);
// Each conversation's last message; conversations without one send an empty
// text to keep the positions.
bool SanitizeConversations(ChatModelServices& services,
                           std::vector<Orvo::Client::Api::ConversationResource>& conversations);

// Publishes the conversations, the messages of every open conversation and
// the friends again, filtered, after the sanitizer became ready or the
// player's filter switch changed. Nothing goes out without a chat session.
void RepublishSanitized(ChatStorage& storage, ChatModelServices& services,
                        ChatEventPublisher& events);

}  // namespace arx::chat
