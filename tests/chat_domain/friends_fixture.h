// Roster and Privacy without a connection: what they send is recorded, and
// the service's answer to an awaited request is scripted per test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/core/chat_plugin_services.h"
#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/preferences_store.h"
#include "chat/domain/privacy.h"
#include "chat/domain/roster.h"
#include "chat/domain/settings.h"
#include "gtest/gtest.h"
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

// Settings kept in memory; nothing is uploaded.
class MemoryStore : public PreferencesStore {
 public:
  void Begin() override {}
  bool IsReady() const override { return true; }
  runtime::Outcome<> Clear() override { return runtime::Outcome<>::Success(); }
  runtime::Outcome<> Save(const binding::BindingProperty&) override {
    return runtime::Outcome<>::Success();
  }
};

class QuietOutlet : public Settings::Outlet {
 public:
  void DocumentLoaded(const binding::BindingProperty&) override {}
  void DocumentWritten(const binding::BindingProperty&) override {}
  void KeyChanged(const std::string&, const binding::BindingProperty&) override {}
  void KeyRemoved(const std::string&) override {}
  void UploadFailed(const std::string&) override {}
  void ScheduleUpload(uint32_t, std::function<void()>) override {}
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
  runtime::Outcome<> RemoveFriend(uint64_t id) override {
    removed_friends.push_back(id);
    return remove_friend_answer;
  }
  std::shared_ptr<Settings> GetSettings() override { return settings; }

  bool connected = true;
  std::shared_ptr<Settings> settings =
      Settings::Create(std::make_shared<MemoryStore>(), std::make_unique<QuietOutlet>());
  // The reply to an awaited request; "$ID" becomes the request's id. Empty
  // lets the request time out.
  std::string reply = R"(<iq xmlns="jabber:client" type="result" id="$ID"/>)";
  std::vector<uint64_t> removed_friends;
  runtime::Outcome<> remove_friend_answer = runtime::Outcome<>::Success();

 private:
  RecordingSender& sender_;
};

inline std::unique_ptr<xmpp::XmlElement> Parse(const std::string& text) {
  std::unique_ptr<xmpp::XmlElement> element = xmpp::XmlElement::ParseElement(text);
  EXPECT_NE(element, nullptr) << text;
  return element;
}

}  // namespace arx::chat::testing
