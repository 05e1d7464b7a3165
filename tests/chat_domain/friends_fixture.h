// Roster and Privacy without a connection: what they send is recorded, and
// the service's answer to an awaited request is scripted per test.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/privacy.h"
#include "chat/domain/roster.h"
#include "chat/domain/settings.h"
#include "gtest/gtest.h"
#include "memory_settings.h"
#include "null_chat_services.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat::testing {

class RecordingSender : public StanzaSender {
 public:
  bool IsOpen() override { return open; }
  std::string NextId() override { return std::to_string(next_id++); }
  xmpp::XmppReturn SendIq(const xmpp::XmlElement& stanza, xmpp::XmppIqHandler* handler,
                          xmpp::XmppIqCookie*) override {
    sent.push_back(stanza.ToString());
    last_handler = handler;
    last_id = stanza.GetAttribute(xmpp::QualifiedName("", "id"));
    return refuse ? xmpp::XmppReturn::BadState : xmpp::XmppReturn::Ok;
  }
  xmpp::XmppReturn Send(const xmpp::XmlElement& stanza) override {
    sent.push_back(stanza.ToString());
    return xmpp::XmppReturn::Ok;
  }

  bool open = true;
  bool refuse = false;
  int next_id = 0;
  std::vector<std::string> sent;
  xmpp::XmppIqHandler* last_handler = nullptr;
  std::string last_id;
};

// Answers an awaited request with the scripted reply to the stanza that was
// sent last, or lets it time out.
class ScriptedServices : public testing::NullChatServices {
 public:
  explicit ScriptedServices(RecordingSender& sender) : sender_(sender) {}

  void QueueJob(const std::string&, uint64_t, std::function<void()> body) override { body(); }
  runtime::Outcome<Orvo::Client::XmppResult> AwaitResult(
      std::future<Orvo::Client::XmppResult>& result, uint32_t) override {
    return AwaitResultDefault(result);
  }
  runtime::Outcome<Orvo::Client::XmppResult> AwaitResultDefault(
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
      return runtime::Outcome<Orvo::Client::XmppResult>::Failure(408, "Timeout");
    return runtime::Outcome<Orvo::Client::XmppResult>::Success(result.get());
  }
  bool IsConnected() const override { return connected; }

  bool connected = true;
  std::shared_ptr<Settings> settings = MemorySettings();
  // The reply to an awaited request; "$ID" becomes the request's id. Empty
  // lets the request time out.
  std::string reply = R"(<iq xmlns="jabber:client" type="result" id="$ID"/>)";
  // Replies in place of `reply` to requests whose id starts with the key.
  std::map<std::string, std::string> replies_by_prefix;

 private:
  RecordingSender& sender_;
};

inline std::unique_ptr<xmpp::XmlElement> Parse(const std::string& text) {
  std::unique_ptr<xmpp::XmlElement> element = xmpp::XmlElement::ParseElement(text);
  EXPECT_NE(element, nullptr) << text;
  return element;
}

}  // namespace arx::chat::testing
