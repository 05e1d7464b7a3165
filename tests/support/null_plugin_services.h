// The core services of the plugin for code that runs without a plugin (tests, benchmarks, fuzz
// targets): jobs and timers do nothing, an awaited result that is not already there times out
// at once, and the link takes every stanza and answers nothing. A user overrides what it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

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

// The core services on top of `Services`, ChatPluginServices or an interface derived from it.
template <class Services>
class NullCoreServices : public Services {
 public:
  void QueueJob(const std::string&, uint64_t, std::function<void()>) override {}
  ChatResult<Orvo::Client::XmppResult> AwaitResult(std::future<Orvo::Client::XmppResult>& result,
                                                   uint32_t) override {
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return ChatFailure::Timeout();
    }
    return result.get();
  }
  ChatResult<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) override {
    return AwaitResult(result, 0);
  }
  void Yield() override {}
  void StartTimer(const std::string&, double, std::function<void()>) override {}
  void CancelTimer(const std::string&) override {}
};

using NullPluginServices = NullCoreServices<ChatPluginServices>;

}  // namespace arx::chat::testing
