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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/native_list_writer.h"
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

// Each text is filtered once: the client remembers the sanitizer's answer for every text it
// filtered and serves the same text again from it, alone or in a batch, and asks the
// sanitizer only for the texts it does not know. So a friend's status message goes to the
// sanitizer when it arrives (with its change event), and every later GET of the friends and
// every list event only writes it; a message the player sends is asked once, not for the
// answer, the conversation's last message and the message's event each. Answers are kept per
// filter setting (a changed switch asks anew), forgotten by Forget (the plugin calls it when
// the sanitizer announces its status, with which a new word list comes, or the player's
// filter switch changes) and after kFreshFor at the latest, so that a word list changed
// without an announcement reaches every text within that time. Failures are never
// remembered.
//
// Thread-safe: the remembered answers are behind a lock of their own, never held while the
// sanitizer is asked.
class SanitizerClient {
 public:
  using Post = std::function<runtime::Outcome<Orvo::Client::Api::SanitizeResponse>(
      const Orvo::Client::Api::SanitizeRequest&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Bounds on what is remembered: past kRemembered texts the oldest goes, and texts longer
  // than kLongestRemembered (message bodies, mostly seen once) are not kept. Enough for the
  // friends and two long conversations: a list read again that no longer fits is asked
  // again, in part, on every read, each time for the same texts. At most about 1.5 MB.
  static constexpr size_t kRemembered = 4096;
  static constexpr size_t kLongestRemembered = 256;
  static constexpr std::chrono::seconds kFreshFor{60};

  explicit SanitizerClient(Post post, Clock clock = &std::chrono::steady_clock::now)
      : post_(std::move(post)), clock_(std::move(clock)) {}

  // Replaces the request's texts with the filtered ones; true when the
  // sanitizer answered with texts. `modified`, when given, receives the
  // answer's flag.
  bool Sanitize(Orvo::Client::Api::SanitizeRequest& request, const SanitizerInputs& inputs,
                bool* modified = nullptr) const;
  // The same for texts read in place (ChatModelServices::SanitizeViews): a remembered answer
  // costs a look-up, and only the texts it does not know are copied, into the batch asked.
  bool SanitizeViews(const std::vector<std::string_view>& texts, const SanitizerInputs& inputs,
                     const std::function<void(size_t, const std::string&)>& replace) const;

  // Whether a new status message has to be refused: only when the sanitizer
  // says it changed something, or sent back a different text.
  bool RefusesStatusMessage(const std::string& text, const SanitizerInputs& inputs) const;

  // Forgets every remembered answer.
  void Forget();

 private:
  struct Remembered {
    bool remove_disallowed;
    bool aggressive_scan;
    std::optional<uint32_t> level;
    std::string answer;
    // The sanitizer's flag, known only for a text that was asked alone.
    std::optional<bool> modified;
    std::chrono::steady_clock::time_point at;
  };
  // Whether the inputs let texts be filtered at all, with the log line when not; sets the
  // request's flags from them.
  bool Prepare(Orvo::Client::Api::SanitizeRequest& request, size_t texts,
               const SanitizerInputs& inputs) const;
  // The remembered answer to `text` under the request's settings, when there is a fresh one
  // (with a known flag when `need_modified`). Under mutex_.
  const Remembered* Recall(std::string_view text, const Orvo::Client::Api::SanitizeRequest& request,
                           bool need_modified, std::chrono::steady_clock::time_point now) const;

  Post post_;
  Clock clock_;
  mutable std::mutex mutex_;
  // Looked up by view, without a copy of the text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::unordered_map<std::string, Remembered, TextHash, std::equal_to<>> remembered_;
  // The keys of remembered_ (they stay where they are) in the order they came, oldest first.
  mutable std::deque<const std::string*> order_;
};

// The sanitizer's answer read straight from its interface form, as its assignment would read
// it: "texts" a collection of strings (empty items stay empty texts) and "modified" a bool.
// False, and `out` as it was, for any other shape (other members included), which the
// general assignment then reads with its messages.
bool ReadSanitizeResponse(const NativeValue& value, Orvo::Client::Api::SanitizeResponse& out);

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

// The same filters for lists written straight into the interface form: the texts are read
// where the list holds them and replaced only where the sanitizer changed them, so the value
// is the one the filter of the vector of records and its conversion make.
bool SanitizeNativeFriends(ChatModelServices& services,
                           binding::NativeListWriter<Orvo::Client::Api::FriendResource>& friends);
bool SanitizeNativeMessages(
    ChatModelServices& services,
    binding::NativeListWriter<Orvo::Client::Api::ConversationMessageResource>& messages);

// Publishes the conversations, the messages of every open conversation and
// the friends again, filtered, after the sanitizer became ready or the
// player's filter switch changed. Nothing goes out without a chat session.
void RepublishSanitized(ChatStorage& storage, ChatModelServices& services,
                        ChatEventPublisher& events);

}  // namespace arx::chat
