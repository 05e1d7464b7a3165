/*
 * Runs chat texts through the sanitizer in batches and reuses recent answers. A batch is split by
 * position: remembered texts are filled in under the lock, the others go out through post_ with
 * the lock released, and the two sets are put together again in the original order. The free
 * functions further down collect pointers to the texts inside friends, messages or conversations,
 * pass them on as one batch through the services and write the answers back in place. A false
 * return leaves the texts as they were, and republishing then sends them in that form.
 */
#include "chat/domain/sanitizer_client.h"

#include "chat/core/chat_event_publisher.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "runtime/log.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::kLogDbg;
using runtime::kLogWarn;

// On false the texts are unchanged, but the request's two filter switches may already be set and
// `modified` already written, so callers should read the flag only after true.
bool SanitizerClient::Sanitize(SanitizeRequest& request, const SanitizerInputs& inputs,
                               bool* modified) const {
  if (!inputs.filtering_enabled) {
    runtime::Log(kLogWarn, kLogDbg,
                 "chat filtering disabled through debug settings - skipping sanitization for now");
    return false;
  }
  if (!inputs.ready) {
    runtime::Log(kLogWarn, kLogDbg, "chat sanitizer not ready - skipping sanitization for now");
    return false;
  }
  if (request.texts.empty()) {
    runtime::Log(kLogWarn, kLogDbg, "did not give any text to the sanitizer!");
    return false;
  }
  // A caller that already asked for removal keeps it whatever the player's switch says. Otherwise
  // force_filter wins over filter_disabled: forced and disabled together still give true. From
  // here on both switches hold a value, which the dereferences at the storing step rely on.
  if (!request.removeDisallowedChars.value_or(false)) {
    request.removeDisallowedChars = inputs.force_filter || !inputs.filter_disabled;
  }
  request.aggressiveScan = inputs.aggressive_scan;
  const auto now = clock_();
  const size_t count = request.texts.size();
  // Remembered answers fill their positions; the rest goes to the sanitizer as one batch.
  std::vector<std::string> filtered(count);
  std::vector<size_t> unknown;
  bool remembered_modified = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
      // The pointer leads into remembered_ and is good only while the lock is held, so the answer
      // is copied out inside this loop.
      const Remembered* known = Recall(request.texts[i], request, modified != nullptr, now);
      if (known == nullptr) {
        unknown.push_back(i);
        continue;
      }
      filtered[i] = known->answer;
      remembered_modified = remembered_modified || known->modified.value_or(false);
    }
  }
  if (unknown.empty()) {
    if (modified != nullptr) *modified = remembered_modified;
    request.texts = std::move(filtered);
    return true;
  }
  SanitizeRequest asked;
  // A batch with nothing remembered is copied whole, with whatever else the request carries. A
  // partial one takes over the settings that Recall compares, so that new and remembered answers
  // were made under the same rules.
  if (unknown.size() == count) {
    asked = request;
  } else {
    asked.level = request.level;
    asked.removeDisallowedChars = request.removeDisallowedChars;
    asked.aggressiveScan = request.aggressiveScan;
    asked.texts.reserve(unknown.size());
    // With texts a, b, c, d and only b remembered, unknown is {0, 2, 3}. The sanitizer gets a, c,
    // d, and its answer number 1 belongs to position 2.
    for (size_t i : unknown) asked.texts.push_back(request.texts[i]);
  }
  runtime::Outcome<SanitizeResponse> answer = post_(asked);
  if (!answer.ok) {
    runtime::Log(kLogWarn, kLogDbg, "failed to post to chat sanitizer, code %d - %s", answer.status,
                 answer.error.c_str());
    return false;
  }
  if (modified != nullptr) *modified = answer.value.modified || remembered_modified;
  if (!answer.value.texts || answer.value.texts->empty()) return false;
  std::vector<std::string>& texts = *answer.value.texts;
  if (texts.size() != unknown.size()) {
    // Positions cannot be matched: a batch asked whole goes back as the sanitizer sent it
    // (its callers check the count), a part of one leaves the batch unfiltered.
    if (unknown.size() != count) return false;
    request.texts = std::move(texts);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // request.texts must still hold the originals here because they are the keys, and texts[k] is
    // copied rather than moved because the merge below still needs it.
    for (size_t k = 0; k < unknown.size(); ++k) {
      const std::string& text = request.texts[unknown[k]];
      if (text.size() > kLongestRemembered) continue;
      std::optional<bool> flag;
      // The sanitizer gives one flag for everything it was asked. With three texts it does not
      // tell which one changed, so it is kept only when a single text was asked.
      if (unknown.size() == 1) flag = answer.value.modified;
      auto [it, added] = remembered_.insert_or_assign(
          text, Remembered{*request.removeDisallowedChars, *request.aggressiveScan, request.level,
                           texts[k], flag, now});
      // An overwritten entry, either a stale one or a text that occurs twice in the batch, already
      // has its key in order_. A second push would leave a dangling pointer there once the entry
      // is evicted. It keeps its old place, so eviction follows first arrival, not last refresh.
      if (!added) continue;
      order_.push_back(&it->first);
      if (order_.size() > kRemembered) {
        // By position: the key to look for lives in the element that goes.
        remembered_.erase(remembered_.find(*order_.front()));
        order_.pop_front();
      }
    }
  }
  for (size_t k = 0; k < unknown.size(); ++k) filtered[unknown[k]] = std::move(texts[k]);
  request.texts = std::move(filtered);
  return true;
}

// The caller must hold mutex_ and may use the result only until it lets go. An entry that does not
// fit is left in place, and the new answer overwrites it.
const SanitizerClient::Remembered* SanitizerClient::Recall(
    const std::string& text, const SanitizeRequest& request, bool need_modified,
    std::chrono::steady_clock::time_point now) const {
  auto it = remembered_.find(text);
  if (it == remembered_.end()) return nullptr;
  const Remembered& known = it->second;
  // An answer 59 seconds old is still served; at exactly 60 seconds it is asked again.
  if (now - known.at >= kFreshFor) return nullptr;
  if (known.remove_disallowed != request.removeDisallowedChars.value_or(false) ||
      known.aggressive_scan != request.aggressiveScan.value_or(false) ||
      known.level != request.level) {
    return nullptr;
  }
  // A text first seen in a larger batch has no flag, so a status check asks for it once more,
  // alone, and that answer is stored with its flag.
  if (need_modified && !known.modified) return nullptr;
  return &known;
}

void SanitizerClient::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  // order_ points at keys owned by remembered_, so both have to be emptied under the same lock.
  order_.clear();
  remembered_.clear();
}

// When Sanitize fails or is switched off the message is accepted, not refused. The text comparison
// catches an answer that differs although the flag is false. Characters are removed here
// regardless of the player's filter switch.
bool SanitizerClient::RefusesStatusMessage(const std::string& text,
                                           const SanitizerInputs& inputs) const {
  SanitizeRequest request;
  request.texts = {text};
  request.removeDisallowedChars = true;
  bool modified = false;
  if (!Sanitize(request, inputs, &modified)) return false;
  return modified || request.texts.front() != text;
}

// The pointers must not be null. The batch works on copies, so the targets are written only after
// the count has matched, and a failure changes none of them.
bool SanitizeTexts(ChatModelServices& services, const std::vector<std::string*>& texts) {
  SanitizeRequest request;
  request.texts.reserve(texts.size());
  for (const std::string* text : texts) request.texts.push_back(*text);
  if (!services.Sanitize(request) || request.texts.size() != texts.size()) return false;
  for (size_t i = 0; i < texts.size(); ++i) *texts[i] = std::move(request.texts[i]);
  return true;
}

// Adding or removing friends or game data entries before SanitizeTexts returns would invalidate
// the collected pointers.
bool SanitizeFriends(ChatModelServices& services, std::vector<FriendResource>& friends) {
  // The presence's game data repeats the status message as "statusMsg"; where it is the same
  // text it is sent once and both take the answer.
  std::vector<std::string*> texts;
  std::vector<FriendResource*> repeated;
  for (FriendResource& f : friends) {
    texts.push_back(&f.statusMessage);
    auto in_data = f.arx.find("statusMsg");
    if (in_data == f.arx.end()) continue;
    // The comparison has to happen before filtering. Status "hi" with data "hi" sends one text,
    // while "hi" with "yo" sends two.
    if (in_data->second == f.statusMessage) {
      repeated.push_back(&f);
    } else {
      texts.push_back(&in_data->second);
    }
  }
  if (!SanitizeTexts(services, texts)) return false;
  for (FriendResource* f : repeated) f->arx["statusMsg"] = f->statusMessage;
  return true;
}

bool SanitizeMessages(ChatModelServices& services,
                      std::vector<ConversationMessageResource>& messages) {
  std::vector<std::string*> texts;
  for (ConversationMessageResource& m : messages) texts.push_back(&m.body);
  return SanitizeTexts(services, texts);
}

bool SanitizeConversations(ChatModelServices& services,
                           std::vector<ConversationResource>& conversations) {
  // Sized up front so that the addresses taken below stay valid. Whatever comes back for a
  // placeholder lands in this local vector and is dropped.
  std::vector<std::string> placeholders(conversations.size());
  std::vector<std::string*> texts;
  for (size_t i = 0; i < conversations.size(); ++i) {
    auto& last = conversations[i].lastMessage;
    texts.push_back(last ? &last->body : &placeholders[i]);
  }
  return SanitizeTexts(services, texts);
}

// Works on local copies, so the stored texts are not altered. The results of the three filter
// calls are ignored on purpose of publishing either way: a failed batch goes out unfiltered.
void RepublishSanitized(ChatStorage& storage, ChatModelServices& services,
                        ChatEventPublisher& events) {
  if (!services.IsConnected()) return;
  std::vector<ConversationResource> conversations = storage.ConversationResources();
  SanitizeConversations(services, conversations);
  events.ConversationListChanged(conversations);
  std::map<std::string, uint64_t> closed = storage.ClosedConversations();
  for (const ConversationResource& conversation : conversations) {
    // A closed conversation still appears in the list published above; only its messages are left
    // out.
    if (closed.count(conversation.id) != 0) continue;
    std::vector<ConversationMessageResource> messages = storage.Messages(conversation.id);
    SanitizeMessages(services, messages);
    events.MessagesChanged(conversation.id, messages);
  }
  std::vector<FriendResource> friends = storage.FriendResources();
  SanitizeFriends(services, friends);
  events.FriendListCreated(friends);
}

}  // namespace arx::chat
