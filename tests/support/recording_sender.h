// A link for the chat model's managers without a connection: it records
// every stanza sent, and the handler and id of the last request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chat/core/stanza_sender.h"
#include "gtest/gtest.h"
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

// A stanza from its text; a test fails on text that does not parse.
inline std::unique_ptr<xmpp::XmlElement> Parse(const std::string& text) {
  std::unique_ptr<xmpp::XmlElement> element = xmpp::XmlElement::ParseElement(text);
  EXPECT_NE(element, nullptr) << text;
  return element;
}

}  // namespace arx::chat::testing
