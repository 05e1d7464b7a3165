// Chat text shown to the player goes through the client's sanitizer on its
// way out; stored texts stay as received. Every failure leaves the texts
// unfiltered with one log line, and the next publication tries again.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// A message the player sends is filtered three times within moments: for the answer, the
// conversation's last message and the message's own event. The client keeps the answers to the
// last few single texts for a second and serves the same text again from them, so the
// sanitizer hears of each message once; a changed filter switch asks anew.
//
// Thread-safe: the remembered answers are behind a lock of their own.
class SanitizerClient {
 public:
  using Post = std::function<runtime::Outcome<Orvo::Client::Api::SanitizeResponse>(
      const Orvo::Client::Api::SanitizeRequest&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr size_t kRemembered = 8;
  static constexpr std::chrono::milliseconds kFreshFor{1000};

  explicit SanitizerClient(Post post, Clock clock = &std::chrono::steady_clock::now)
      : post_(std::move(post)), clock_(std::move(clock)) {}

  // Replaces the request's texts with the filtered ones; true when the
  // sanitizer answered with texts. `modified`, when given, receives the
  // answer's flag.
  bool Sanitize(Orvo::Client::Api::SanitizeRequest& request, const SanitizerInputs& inputs,
                bool* modified = nullptr) const;

  // Whether a new status message has to be refused: only when the sanitizer
  // says it changed something, or sent back a different text.
  bool RefusesStatusMessage(const std::string& text, const SanitizerInputs& inputs) const;

 private:
  struct Remembered {
    std::string text;
    bool remove_disallowed;
    bool aggressive_scan;
    std::optional<uint32_t> level;
    std::string answer;
    bool modified;
    std::chrono::steady_clock::time_point at;
  };
  // The remembered answer to the request's one text, when there is a fresh one.
  const Remembered* Recall(const Orvo::Client::Api::SanitizeRequest& request,
                           std::chrono::steady_clock::time_point now) const;

  Post post_;
  Clock clock_;
  mutable std::mutex mutex_;
  mutable std::deque<Remembered> remembered_;  // newest last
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
