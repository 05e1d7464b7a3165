/*
 * Filters chat texts through a remote sanitizer and remembers its answers for a while, so that
 * repeated texts are not sent again. Free functions gather the texts of friends, messages and
 * conversations into one batch, and the answers are written back by position. A batch is first
 * checked against the settings, then looked up among the remembered answers, and only the unknown
 * texts are posted. The remembered answers and their order of arrival are shared between threads
 * under one mutex, which is not held during the post. A batch that cannot be filtered gives false
 * and leaves its texts as they were.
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

// Settles whether to filter at all and with which flags. It has to run before any look-up, because
// Recall compares these flags with those an answer was given under.
bool SanitizerClient::Prepare(SanitizeRequest& request, size_t texts,
                              const SanitizerInputs& inputs) const {
  if (!inputs.filtering_enabled) {
    runtime::Log(kLogWarn, kLogDbg,
                 "chat filtering disabled through debug settings - skipping sanitization for now");
    return false;
  }
  if (!inputs.ready) {
    runtime::Log(kLogWarn, kLogDbg, "chat sanitizer not ready - skipping sanitization for now");
    return false;
  }
  if (texts == 0) {
    runtime::Log(kLogWarn, kLogDbg, "did not give any text to the sanitizer!");
    return false;
  }
  // A true set by the caller stands; otherwise the inputs decide. With filter_disabled true the
  // result is false, unless force_filter is true as well. A second pass with the same inputs
  // changes nothing, so SanitizeViews can hand its request on to Sanitize.
  if (!request.removeDisallowedChars.value_or(false)) {
    request.removeDisallowedChars = inputs.force_filter || !inputs.filter_disabled;
  }
  request.aggressiveScan = inputs.aggressive_scan;
  return true;
}

// Calls replace only for texts that differ from their answer, and only once the whole batch is
// settled: on false it has not been called at all. Texts already known are not copied into a
// request.
bool SanitizerClient::SanitizeViews(
    const std::vector<std::string_view>& texts, const SanitizerInputs& inputs,
    const std::function<void(size_t, const std::string&)>& replace) const {
  SanitizeRequest asked;
  if (!Prepare(asked, texts.size(), inputs)) return false;
  const auto now = clock_();
  // Changed texts and the positions of the unknown ones; most texts are neither.
  std::vector<std::pair<size_t, std::string>> changed;
  std::vector<size_t> unknown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < texts.size(); ++i) {
      const Remembered* known = Recall(texts[i], asked, false, now);
      if (known == nullptr) {
        unknown.push_back(i);
      } else if (known->answer != texts[i]) {
        // The answer is copied because Recall's pointer holds only while the mutex is locked.
        changed.emplace_back(i, known->answer);
      }
    }
  }
  if (!unknown.empty()) {
    asked.texts.reserve(unknown.size());
    for (size_t i : unknown) asked.texts.emplace_back(texts[i]);
    // Asked and remembered as any batch; the inputs pass again.
    if (!Sanitize(asked, inputs) || asked.texts.size() != unknown.size()) return false;
    // k counts within the smaller batch and unknown[k] gives the caller's position. With 5 texts
    // of which 1 and 4 are unknown, answer 1 belongs to text 4.
    for (size_t k = 0; k < unknown.size(); ++k) {
      if (asked.texts[k] != texts[unknown[k]]) changed.emplace_back(unknown[k], asked.texts[k]);
    }
  }
  // Comes last because replace may overwrite the very strings that the views read. Positions are
  // not in ascending order: remembered answers come first, then the new ones.
  for (const auto& [index, filtered] : changed) replace(index, filtered);
  return true;
}

// On true request.texts holds the answers, on false it is unchanged. The value of modified counts
// only with a true result, since it is set before the returned texts are checked.
bool SanitizerClient::Sanitize(SanitizeRequest& request, const SanitizerInputs& inputs,
                               bool* modified) const {
  if (!Prepare(request, request.texts.size(), inputs)) return false;
  const auto now = clock_();
  const size_t count = request.texts.size();
  // Remembered answers fill their positions; the rest goes to the sanitizer as one batch.
  std::vector<std::string> filtered(count);
  std::vector<size_t> unknown;
  bool remembered_modified = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
      // A caller that wants modified can use only answers whose own flag is known; the others are
      // asked again.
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
  if (unknown.size() == count) {
    asked = request;
  } else {
    asked.level = request.level;
    asked.removeDisallowedChars = request.removeDisallowedChars;
    asked.aggressiveScan = request.aggressiveScan;
    asked.texts.reserve(unknown.size());
    for (size_t i : unknown) asked.texts.push_back(request.texts[i]);
  }
  // Posted without the lock, so a slow answer does not hold up other look-ups. Two threads may
  // therefore ask for the same text; the later answer simply replaces the earlier one.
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
    for (size_t k = 0; k < unknown.size(); ++k) {
      const std::string& text = request.texts[unknown[k]];
      if (text.size() > kLongestRemembered) continue;
      std::optional<bool> flag;
      // The sanitizer gives one flag for the whole batch, so it can be tied to a text only when
      // that text was asked alone. After a batch of two comes back modified, neither entry has a
      // flag, and RefusesStatusMessage will ask again for either.
      if (unknown.size() == 1) flag = answer.value.modified;
      auto [it, added] = remembered_.insert_or_assign(
          text, Remembered{*request.removeDisallowedChars, *request.aggressiveScan, request.level,
                           texts[k], flag, now});
      // A text already remembered, or occurring twice in the batch, keeps its one place in order_.
      // A refreshed answer thus still goes by the time its text first came in.
      if (!added) continue;
      // order_ points at keys owned by remembered_, so an entry must always leave both together.
      order_.push_back(&it->first);
      if (order_.size() > kRemembered) {
        // By position: the key to look for lives in the element that goes.
        remembered_.erase(remembered_.find(*order_.front()));
        order_.pop_front();
      }
    }
  }
  // The answers can be moved only now, as the loop above copied from them.
  for (size_t k = 0; k < unknown.size(); ++k) filtered[unknown[k]] = std::move(texts[k]);
  request.texts = std::move(filtered);
  return true;
}

// The caller must hold mutex_, and the result is valid no longer than that lock. An answer that is
// too old or was given under other flags counts as unknown but stays in place until it is replaced
// or pushed out.
const SanitizerClient::Remembered* SanitizerClient::Recall(
    std::string_view text, const SanitizeRequest& request, bool need_modified,
    std::chrono::steady_clock::time_point now) const {
  auto it = remembered_.find(text);
  if (it == remembered_.end()) return nullptr;
  const Remembered& known = it->second;
  if (now - known.at >= kFreshFor) return nullptr;
  if (known.remove_disallowed != request.removeDisallowedChars.value_or(false) ||
      known.aggressive_scan != request.aggressiveScan.value_or(false) ||
      known.level != request.level) {
    return nullptr;
  }
  if (need_modified && !known.modified) return nullptr;
  return &known;
}

void SanitizerClient::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointers go before the keys they point to.
  order_.clear();
  remembered_.clear();
}

bool SanitizerClient::RefusesStatusMessage(const std::string& text,
                                           const SanitizerInputs& inputs) const {
  SanitizeRequest request;
  request.texts = {text};
  request.removeDisallowedChars = true;
  bool modified = false;
  // Without an answer the message is not refused.
  if (!Sanitize(request, inputs, &modified)) return false;
  // Either sign is enough: the sanitizer's flag, or a text that came back different.
  return modified || request.texts.front() != text;
}

// Reads the usual shape of an answer directly. On false out is untouched, so the caller can still
// convert the value the general way.
bool ReadSanitizeResponse(const NativeValue& value, SanitizeResponse& out) {
  if (value.kind != kNativeStructure || (value.u.record.count != 0 && !value.u.record.fields))
    return false;
  // Works on a copy, which replaces out only after every member has been read.
  SanitizeResponse read = out;
  for (uint32_t i = 0; i < value.u.record.count; ++i) {
    const NativeField& field = value.u.record.fields[i];
    if (field.key == nullptr) return false;
    const std::string_view key = field.key;
    const NativeValue& member = field.value;
    if (member.kind == kNativeEmpty) continue;  // an empty member leaves the field as it is
    if (key == "modified") {
      if (member.kind != kNativeBool) return false;
      read.modified = member.u.boolean != 0;
    } else if (key == "texts") {
      if (member.kind != kNativeCollection) return false;
      if (member.u.list.count != 0 && !member.u.list.items) return false;
      std::vector<std::string> texts(member.u.list.count);
      for (uint32_t k = 0; k < member.u.list.count; ++k) {
        const NativeValue& item = member.u.list.items[k];
        // An empty item stays an empty string in its place, because answers are matched to texts
        // by position.
        if (item.kind == kNativeEmpty) continue;
        if (item.kind != kNativeStringBorrowed && item.kind != kNativeStringOwned) return false;
        // Texts are read up to their terminating zero, as the value's conversion reads them.
        texts[k] = item.u.str.data ? std::string(item.u.str.data) : std::string();
      }
      read.texts = std::move(texts);
    } else {
      return false;  // checked by the general way, which converts every member
    }
  }
  out = std::move(read);
  return true;
}

bool SanitizeTexts(ChatModelServices& services, const std::vector<std::string*>& texts) {
  std::vector<std::string_view> views;
  views.reserve(texts.size());
  for (const std::string* text : texts) views.emplace_back(*text);
  // The views stay valid: a text is replaced only after every look-up is done.
  return services.SanitizeViews(
      views, [&](size_t i, const std::string& filtered) { *texts[i] = filtered; });
}

// The batch holds pointers into the friends, so the vector must not grow or shrink before the
// answers are in.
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
  // Copied after the filtering, when statusMessage already holds its answer.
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
  // A conversation without a last message sends an empty text of its own instead. The vector has
  // its full size from the start, so pointers to its elements stay valid.
  std::vector<std::string> placeholders(conversations.size());
  std::vector<std::string*> texts;
  for (size_t i = 0; i < conversations.size(); ++i) {
    auto& last = conversations[i].lastMessage;
    texts.push_back(last ? &last->body : &placeholders[i]);
  }
  return SanitizeTexts(services, texts);
}

namespace {

// Filters the texts at `targets` of `list` as one batch.
template <class T>
bool SanitizeNativeTexts(ChatModelServices& services, binding::NativeListWriter<T>& list,
                         const std::vector<NativeValue*>& targets) {
  // Nothing to filter counts as success here, whereas Prepare would meet an empty batch with a
  // warning and false.
  if (targets.empty()) return true;
  std::vector<std::string_view> views;
  views.reserve(targets.size());
  for (const NativeValue* target : targets) views.push_back(binding::NativeText(*target));
  // Replacements are written after every look-up: the views read the list's own texts.
  return services.SanitizeViews(
      views, [&](size_t i, const std::string& filtered) { list.SetText(targets[i], filtered); });
}

}  // namespace

bool SanitizeNativeFriends(ChatModelServices& services,
                           binding::NativeListWriter<FriendResource>& friends) {
  // As SanitizeFriends: a game data "statusMsg" that repeats the status message is sent once
  // and takes its answer.
  std::vector<NativeValue*> texts;
  std::vector<std::pair<NativeValue*, NativeValue*>> repeated;  // status message, game data
  for (size_t i = 0; i < friends.size(); ++i) {
    NativeValue* record = friends.Item(i);
    NativeValue* status = binding::NativeMember(record, "statusMessage");
    if (status == nullptr) continue;
    texts.push_back(status);
    NativeValue* in_data = binding::NativeMember(binding::NativeMember(record, "arx"), "statusMsg");
    if (in_data == nullptr) continue;
    if (binding::NativeText(*in_data) == binding::NativeText(*status)) {
      repeated.emplace_back(status, in_data);
    } else {
      texts.push_back(in_data);
    }
  }
  if (!SanitizeNativeTexts(services, friends, texts)) return false;
  for (auto [status, in_data] : repeated) {
    // Where the answer left the status message as it was, the two are still equal and nothing is
    // written.
    if (binding::NativeText(*in_data) != binding::NativeText(*status))
      friends.SetText(in_data, binding::NativeText(*status));
  }
  return true;
}

bool SanitizeNativeMessages(ChatModelServices& services,
                            binding::NativeListWriter<ConversationMessageResource>& messages) {
  std::vector<NativeValue*> texts;
  texts.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (NativeValue* body = binding::NativeMember(messages.Item(i), "body")) texts.push_back(body);
  }
  return SanitizeNativeTexts(services, messages, texts);
}

// Sends the conversation list, then the messages of each conversation, then the friends, all
// filtered anew. The results of the filtering are ignored on purpose of delivery: when it fails,
// the lists still go out, with unfiltered texts.
void RepublishSanitized(ChatStorage& storage, ChatModelServices& services,
                        ChatEventPublisher& events) {
  if (!services.IsConnected()) return;
  // The filtering changes these local lists only; the storage keeps the texts as they came.
  std::vector<ConversationResource> conversations = storage.ConversationResources();
  SanitizeConversations(services, conversations);
  events.ConversationListChanged(conversations);
  std::map<std::string, uint64_t> closed = storage.ClosedConversations();
  for (const ConversationResource& conversation : conversations) {
    // A closed conversation is still part of the list sent above, but its messages are neither
    // filtered nor sent.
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
