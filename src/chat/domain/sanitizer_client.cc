#include "chat/domain/sanitizer_client.h"

#include "chat/core/chat_event_publisher.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "runtime/log.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::kLogDbg;
using runtime::kLogWarn;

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
  if (!request.removeDisallowedChars.value_or(false)) {
    request.removeDisallowedChars = inputs.force_filter || !inputs.filter_disabled;
  }
  request.aggressiveScan = inputs.aggressive_scan;
  const bool single = request.texts.size() == 1;
  const auto now = clock_();
  if (single) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Remembered* known = Recall(request, now)) {
      if (modified != nullptr) *modified = known->modified;
      request.texts.front() = known->answer;
      return true;
    }
  }
  runtime::Outcome<SanitizeResponse> answer = post_(request);
  if (!answer.ok) {
    runtime::Log(kLogWarn, kLogDbg, "failed to post to chat sanitizer, code %d - %s", answer.status,
                 answer.error.c_str());
    return false;
  }
  if (modified != nullptr) *modified = answer.value.modified;
  if (!answer.value.texts || answer.value.texts->empty()) return false;
  if (single && answer.value.texts->size() == 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (remembered_.size() >= kRemembered) remembered_.pop_front();
    remembered_.push_back(Remembered{request.texts.front(), *request.removeDisallowedChars,
                                     *request.aggressiveScan, request.level,
                                     answer.value.texts->front(), answer.value.modified, now});
  }
  request.texts = std::move(*answer.value.texts);
  return true;
}

const SanitizerClient::Remembered* SanitizerClient::Recall(
    const SanitizeRequest& request, std::chrono::steady_clock::time_point now) const {
  for (auto it = remembered_.rbegin(); it != remembered_.rend(); ++it) {
    if (now - it->at >= kFreshFor) break;  // older ones are older still
    if (it->text == request.texts.front() &&
        it->remove_disallowed == request.removeDisallowedChars.value_or(false) &&
        it->aggressive_scan == request.aggressiveScan.value_or(false) &&
        it->level == request.level) {
      return &*it;
    }
  }
  return nullptr;
}

bool SanitizerClient::RefusesStatusMessage(const std::string& text,
                                           const SanitizerInputs& inputs) const {
  SanitizeRequest request;
  request.texts = {text};
  request.removeDisallowedChars = true;
  bool modified = false;
  if (!Sanitize(request, inputs, &modified)) return false;
  return modified || request.texts.front() != text;
}

bool SanitizeTexts(ChatModelServices& services, const std::vector<std::string*>& texts) {
  SanitizeRequest request;
  request.texts.reserve(texts.size());
  for (const std::string* text : texts) request.texts.push_back(*text);
  if (!services.Sanitize(request) || request.texts.size() != texts.size()) return false;
  for (size_t i = 0; i < texts.size(); ++i) *texts[i] = std::move(request.texts[i]);
  return true;
}

bool SanitizeFriends(ChatModelServices& services, std::vector<FriendResource>& friends) {
  // The presence's game data repeats the status message as "statusMsg"; where it is the same
  // text it is sent once and both take the answer.
  std::vector<std::string*> texts;
  std::vector<FriendResource*> repeated;
  for (FriendResource& f : friends) {
    texts.push_back(&f.statusMessage);
    auto in_data = f.arx.find("statusMsg");
    if (in_data == f.arx.end()) continue;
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
  std::vector<std::string> placeholders(conversations.size());
  std::vector<std::string*> texts;
  for (size_t i = 0; i < conversations.size(); ++i) {
    auto& last = conversations[i].lastMessage;
    texts.push_back(last ? &last->body : &placeholders[i]);
  }
  return SanitizeTexts(services, texts);
}

void RepublishSanitized(ChatStorage& storage, ChatModelServices& services,
                        ChatEventPublisher& events) {
  if (!services.IsConnected()) return;
  std::vector<ConversationResource> conversations = storage.ConversationResources();
  SanitizeConversations(services, conversations);
  events.ConversationListChanged(conversations);
  std::map<std::string, uint64_t> closed = storage.ClosedConversations();
  for (const ConversationResource& conversation : conversations) {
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
