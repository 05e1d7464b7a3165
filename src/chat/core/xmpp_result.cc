/*
 * Builds the results that chat requests hand back, from an engine return code or an error stanza,
 * and wraps a known result in a future that is ready at once.
 */
#include "chat/core/xmpp_result.h"

#include <charconv>

#include "runtime/log.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace Orvo::Client {

using arx::xmpp::XmlElement;

XmppResult XmppResult::FromReturn(arx::xmpp::XmppReturn code, const std::string& message) {
  XmppResult result;
  result.text = message + " - " + arx::xmpp::XmppReturnText(code);
  return result;
}

// Success stays false on each path, even for a stanza that is no error, so the caller must
// recognise a success itself.
XmppResult XmppResult::FromStanza(const XmlElement& stanza) {
  XmppResult result;
  if (stanza.GetAttribute(arx::xmpp::kQnType) != "error") return result;
  const XmlElement* error = nullptr;
  for (const XmlElement* child = stanza.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name().LocalPart() == "error") {
      error = child;
      break;
    }
  }
  if (error == nullptr) return result;
  const std::string& code = error->GetAttribute(arx::xmpp::kQnCode);
  uint32_t value = 0;
  // Leaves value at 0 when the attribute is empty, does not start with a digit or overflows; "404"
  // gives 404.
  std::from_chars(code.data(), code.data() + code.size(), value);
  result.code = value;
  result.type = error->GetAttribute(arx::xmpp::kQnType);
  // The first child names the condition: a child called forbidden gives "forbidden".
  if (const XmlElement* condition = error->FirstChildElement()) {
    result.condition = condition->Name().LocalPart();
  }
  for (const XmlElement* child = error->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name().LocalPart() == "text") {
      result.text = child->GetText();
      break;
    }
  }
  arx::runtime::Log(arx::runtime::kLogWarn, arx::runtime::kLogDbg,
                    "stanza error! code: %u, type: %s, reason: %s, text: %s", result.code,
                    result.type.c_str(), result.condition.c_str(), result.text.c_str());
  return result;
}

}  // namespace Orvo::Client

namespace arx::chat {

// The future outlives the local promise, because the state both share already holds the value.
std::future<Orvo::Client::XmppResult> ReadyResult(Orvo::Client::XmppResult result) {
  std::promise<Orvo::Client::XmppResult> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

}  // namespace arx::chat
