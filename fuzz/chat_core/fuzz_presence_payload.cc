// Other players' presences carry game data as a payload in their status text.
// Whatever that text is, reading it must not crash, it must give what the
// element tree of the same text gives, and what was read must come back the
// same when the player's own presence carries it on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "chat/core/presence_payload.h"
#include "chat/core/presence_stanza.h"
#include "chat/core/scrub_xml_text.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace {

using Payload = std::map<std::string, std::string>;

// The payload as the element tree gives it: the non-empty text of each child of the root.
bool ReadFromTree(std::string_view text, Payload& out) {
  std::unique_ptr<arx::xmpp::XmlElement> root = arx::xmpp::XmlElement::ParseElement(text);
  if (!root) return false;
  for (const arx::xmpp::XmlElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (!child->GetText().empty()) out[child->Name().LocalPart()] = child->GetText();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Payload before = {{"sentinel", "kept"}};
  Payload read = before;
  Payload from_tree = before;
  bool readable = arx::chat::ParsePresencePayload(text, read);
  if (readable != ReadFromTree(text, from_tree) || read != from_tree) std::abort();
  if (!readable) {
    // Unreadable text leaves the map as it was.
    if (read != before) std::abort();
    return 0;
  }
  for (const auto& [key, value] : read) {
    if (value.empty()) std::abort();
  }

  // Sent on as the player's own game data, then read back by a friend.
  Orvo::Client::Api::UserResource me;
  me.arx = read;
  std::string wire = arx::chat::BuildPresenceStanza(me)->ToString();
  std::unique_ptr<arx::xmpp::XmlElement> stanza = arx::xmpp::XmlElement::ParseElement(wire);
  if (!stanza) std::abort();
  Payload again;
  const std::string& status =
      stanza->ChildText(arx::xmpp::QualifiedName(arx::xmpp::kNsClient, "status"));
  if (!arx::chat::ParsePresencePayload(status, again)) std::abort();
  Payload expected;
  for (const auto& [key, value] : read) {
    if (key == "profileIcon" || key == "statusMsg" || !arx::chat::IsPayloadKey(key)) continue;
    std::string scrubbed = value;
    arx::chat::ScrubXmlText(scrubbed);
    expected[key] = scrubbed;
  }
  expected["profileIcon"] = "-1";
  if (again != expected) std::abort();
  return 0;
}
