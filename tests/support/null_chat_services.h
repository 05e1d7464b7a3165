// The plugin's services for code that runs without a plugin (tests, benchmarks, fuzz targets):
// every service does nothing or answers "no"; a user overrides what it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "chat/core/chat_plugin_services.h"
#include "chat/core/stanza_sender.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat::testing {

// A link that takes every stanza and answers nothing.
class NullSender : public StanzaSender {
 public:
  bool IsOpen() override { return true; }
  std::string NextId() override { return std::to_string(next_++); }
  xmpp::XmppReturn SendIq(const xmpp::XmlElement&, xmpp::XmppIqHandler*,
                          xmpp::XmppIqCookie*) override {
    return xmpp::XmppReturn::Ok;
  }
  xmpp::XmppReturn Send(const xmpp::XmlElement&) override { return xmpp::XmppReturn::Ok; }

 private:
  int next_ = 0;
};

class NullChatServices : public ChatPluginServices {
 public:
  void QueueJob(const std::string&, uint64_t, std::function<void()>) override {}
  // An awaited result that is not already there times out at once.
  runtime::Outcome<Orvo::Client::XmppResult> AwaitResult(
      std::future<Orvo::Client::XmppResult>& result, uint32_t) override {
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return runtime::Outcome<Orvo::Client::XmppResult>::Failure(408, "Timeout");
    }
    return runtime::Outcome<Orvo::Client::XmppResult>::Success(result.get());
  }
  runtime::Outcome<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) override {
    return AwaitResult(result, 0);
  }
  void Yield() override {}
  bool DomainForType(std::string_view, std::string*) const override { return false; }
  bool IsConnected() const override { return true; }
  runtime::Outcome<> RemoveFriend(uint64_t) override { return runtime::Outcome<>::Success(); }
  void StartTimer(const std::string&, double, std::function<void()>) override {}
  void CancelTimer(const std::string&) override {}
  bool Sanitize(Orvo::Client::Api::SanitizeRequest&) override { return false; }
  bool ScrubXmlText(std::string&) const override { return false; }
  std::shared_ptr<Settings> GetSettings() override { return nullptr; }
  bool ShouldSilenceSender(std::string_view, std::string_view) const override { return false; }
  bool ShouldSilenceConversation(const Orvo::Client::Api::ConversationResource&) const override {
    return false;
  }
  bool IsChatSilenced() const override { return false; }
};

}  // namespace arx::chat::testing
