// The services of the chat model's managers for tests: jobs run at once, the
// player is connected, the settings live in memory, and the service's answer
// to an awaited request is scripted per test (recording_sender.h records
// what went out).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "chat/domain/settings.h"
#include "memory_settings.h"
#include "null_chat_services.h"
#include "recording_sender.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat::testing {

// Answers an awaited request with the scripted reply to the stanza that was
// sent last, or lets it time out.
// Sanitizers for ScriptedServices::sanitize: every "darn" masked; no answer; an answer one
// text short.
inline bool MaskDarn(Orvo::Client::Api::SanitizeRequest& request) {
  for (std::string& text : request.texts) {
    for (size_t at = text.find("darn"); at != std::string::npos; at = text.find("darn", at))
      text.replace(at, 4, "****");
  }
  return true;
}
inline bool NoSanitizerAnswer(Orvo::Client::Api::SanitizeRequest&) { return false; }
inline bool ShortSanitizerAnswer(Orvo::Client::Api::SanitizeRequest& request) {
  MaskDarn(request);
  request.texts.pop_back();
  return true;
}
// The three, for tests that run through each.
struct NamedSanitizer {
  const char* name;
  bool (*sanitize)(Orvo::Client::Api::SanitizeRequest&);
};
inline constexpr NamedSanitizer kSanitizers[] = {
    {"masking", &MaskDarn},
    {"no answer", &NoSanitizerAnswer},
    {"a short answer", &ShortSanitizerAnswer},
};

class ScriptedServices : public testing::NullChatServices {
 public:
  explicit ScriptedServices(RecordingSender& sender) : sender_(sender) {}

  void QueueJob(const std::string&, uint64_t, std::function<void()> body) override { body(); }
  ChatResult<Orvo::Client::XmppResult> AwaitResult(std::future<Orvo::Client::XmppResult>& result,
                                                   uint32_t) override {
    return AwaitResultDefault(result);
  }
  ChatResult<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) override {
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !reply.empty() &&
        sender_.last_handler != nullptr) {
      std::string text = reply;
      for (const auto& [prefix, special] : replies_by_prefix) {
        if (sender_.last_id.rfind(prefix, 0) == 0) text = special;
      }
      size_t at = text.find("$ID");
      if (at != std::string::npos) text.replace(at, 3, sender_.last_id);
      std::unique_ptr<xmpp::XmlElement> answer = xmpp::XmlElement::ParseElement(text);
      sender_.last_handler->OnIqResponse(nullptr, *answer);
    }
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return ChatFailure::Timeout();
    return result.get();
  }
  bool IsConnected() const override { return connected; }
  bool Sanitize(Orvo::Client::Api::SanitizeRequest& request) override {
    return sanitize ? sanitize(request) : false;
  }

  bool connected = true;
  // The sanitizer; without one nothing is filtered.
  std::function<bool(Orvo::Client::Api::SanitizeRequest&)> sanitize;
  std::shared_ptr<Settings> settings = MemorySettings();
  // The reply to an awaited request; "$ID" becomes the request's id. Empty
  // lets the request time out.
  std::string reply = R"(<iq xmlns="jabber:client" type="result" id="$ID"/>)";
  // Replies in place of `reply` to requests whose id starts with the key.
  std::map<std::string, std::string> replies_by_prefix;

 private:
  RecordingSender& sender_;
};

}  // namespace arx::chat::testing
