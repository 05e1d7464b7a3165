/*
 * Picks the child a reader should use when a stanza carries several of the same name.
 * ChildInLanguage tries each candidate with IsInLanguage against the stanza's own language and
 * falls back to the first, while DelayStamp goes on until a stamp parses.
 */
#include "chat/domain/stanza_reading.h"

#include <algorithm>
#include <string_view>

#include "chat/domain/chat_timestamp.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

namespace {

bool SameLanguage(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for b and would read past a
  // shorter one. The casts keep bytes above 127 from reaching std::tolower as negative values,
  // which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool IsInLanguage(const xmpp::XmlElement& child, std::string_view language) {
  return !child.HasAttribute(xmpp::kQnXmlLang) ||
         SameLanguage(child.GetAttribute(xmpp::kQnXmlLang), language);
}

const xmpp::XmlElement* ChildInLanguage(const xmpp::XmlElement& stanza,
                                        const xmpp::QualifiedName& name) {
  const std::string& language = stanza.GetAttribute(xmpp::kQnXmlLang);
  const xmpp::XmlElement* first = nullptr;
  for (const xmpp::XmlElement* child = stanza.FindChild(name); child != nullptr;
       child = child->NextSiblingNamed(name)) {
    if (IsInLanguage(*child, language)) return child;
    // Only the first mismatch is kept: for a stanza in "en" with bodies in "de" and "fr", the "de"
    // one is returned.
    if (first == nullptr) first = child;
  }
  return first;
}

std::optional<std::string> DelayStamp(const xmpp::XmlElement& element) {
  const xmpp::QualifiedName delay(kNsDelay, "delay");
  for (const xmpp::XmlElement* child = element.FindChild(delay); child != nullptr;
       child = child->NextSiblingNamed(delay)) {
    if (std::optional<std::string> stamp =
            FromXmppDateTime(child->GetAttribute(xmpp::QualifiedName("", "stamp")))) {
      return stamp;
    }
  }
  return std::nullopt;
}

}  // namespace arx::chat
