#include "chat/core/presence_payload.h"

#include <memory>

#include "xmpp/xml/xml_builder.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_parser.h"

namespace arx::chat {

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A presence storm brings thousands of payloads a second to the connection's thread: each
// thread keeps one parser and builder for them, so a payload costs neither a new Expat
// parser nor new nodes (the builder takes its trees back).
struct PayloadReader {
  xmpp::XmlBuilder builder;
  xmpp::XmlParser parser{builder};
};

}  // namespace

bool IsPayloadKey(std::string_view key) {
  if (key.empty() || !IsNameStart(key.front())) return false;
  for (char c : key) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool ParsePresencePayload(std::string_view text, std::map<std::string, std::string>& out) {
  thread_local PayloadReader reader;
  reader.parser.Reset();
  reader.builder.Reset();
  if (!reader.parser.Parse(text.data(), text.size(), true)) return false;
  std::unique_ptr<xmpp::XmlElement> root = reader.builder.TakeRoot();
  if (!root) return false;
  for (const xmpp::XmlElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string& value = child->GetText();
    if (!value.empty()) out[child->Name().LocalPart()] = value;
  }
  reader.builder.Recycle(std::move(root));
  return true;
}

}  // namespace arx::chat
