#include "chat/core/presence_payload.h"

#include <memory>

#include "xmpp/xml/xml_element.h"

namespace arx::chat {

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

bool IsPayloadKey(std::string_view key) {
  if (key.empty() || !IsNameStart(key.front())) return false;
  for (char c : key) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool ParsePresencePayload(std::string_view text, std::map<std::string, std::string>& out) {
  std::unique_ptr<xmpp::XmlElement> root = xmpp::XmlElement::ParseElement(text);
  if (!root) return false;
  for (const xmpp::XmlElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string& value = child->GetText();
    if (!value.empty()) out[child->Name().LocalPart()] = value;
  }
  return true;
}

}  // namespace arx::chat
