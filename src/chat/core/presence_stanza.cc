#include "chat/core/presence_stanza.h"

#include <string>
#include <string_view>

#include "chat/core/presence_payload.h"
#include "chat/core/scrub_xml_text.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

namespace {

using xmpp::QualifiedName;
using xmpp::XmlElement;

constexpr char kProfileIcon[] = "profileIcon";
constexpr char kStatusMessage[] = "statusMsg";

// Appends `text`, scrubbed when it holds anything XML cannot carry.
void AppendSafeText(XmlElement& element, const std::string& text) {
  if (IsXmlText(text)) {
    element.AppendText(text);
    return;
  }
  // Scrubbing works in place and the record is const, hence the copy; text that XML can carry as
  // it is avoids it.
  std::string scrubbed = text;
  ScrubXmlText(scrubbed);
  element.AppendText(scrubbed);
}

void AppendEntry(XmlElement& body, std::string_view ns, std::string_view key,
                 const std::string& value) {
  XmlElement* child = body.AppendChild(std::make_unique<XmlElement>(QualifiedName(ns, key)));
  AppendSafeText(*child, value);
}

}  // namespace

std::string_view StandardShow(std::string_view availability) {
  if (availability == "away" || availability == "xa" || availability == "dnd") return availability;
  if (availability == "mobile") return "away";
  return {};
}

namespace {

std::unique_ptr<XmlElement> BuildStandardPresence(const Orvo::Client::Api::UserResource& me) {
  auto presence = std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "presence"));
  presence->AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "priority")))
      ->AppendText("0");
  std::string_view show = StandardShow(me.availability);
  if (!show.empty()) {
    presence->AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "show")))
        ->AppendText(show);
  }
  if (me.statusMessage && !me.statusMessage->empty()) {
    XmlElement* status = presence->AppendChild(
        std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "status")));
    AppendSafeText(*status, *me.statusMessage);
  }
  auto game = std::make_unique<XmlElement>(QualifiedName(kNsGameStatus, "game"), true);
  for (const auto& [key, value] : me.arx) {
    if (key == kProfileIcon || key == kStatusMessage || !IsPayloadKey(key)) continue;
    AppendEntry(*game, kNsGameStatus, key, value);
  }
  AppendEntry(*game, kNsGameStatus, kProfileIcon, std::to_string(me.icon));
  presence->AppendChild(std::move(game));
  return presence;
}

}  // namespace

std::unique_ptr<XmlElement> BuildPresenceStanza(const Orvo::Client::Api::UserResource& me,
                                                PresenceForm form) {
  if (form == PresenceForm::kStandard) return BuildStandardPresence(me);
  auto presence = std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "presence"));
  presence->SetAttribute(xmpp::kQnType, "available");
  presence->AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "priority")))
      ->AppendText("0");
  if (!me.availability.empty()) {
    XmlElement* show =
        presence->AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "show")));
    AppendSafeText(*show, me.availability);
  }

  // The two keys written from the record's own fields overwrite game keys of
  // the same name; the order of the children means nothing to readers.
  XmlElement body(QualifiedName("", "body"));
  for (const auto& [key, value] : me.arx) {
    if (key == kProfileIcon || key == kStatusMessage || !IsPayloadKey(key)) continue;
    AppendEntry(body, {}, key, value);
  }
  AppendEntry(body, {}, kProfileIcon, std::to_string(me.icon));
  AppendEntry(body, {}, kStatusMessage, me.statusMessage.value_or(std::string()));

  XmlElement* status =
      presence->AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kNsClient, "status")));
  status->AppendText(body.ToString());
  return presence;
}

}  // namespace arx::chat
