/*
 * Recognises the two room statuses that concern a new room's configuration and builds the stanza
 * with which its owner accepts it. The status checks rest on HasRoomStatus; the request nests a
 * submitted data form in an owner query in an iq, and hands the whole tree to the caller. Nothing
 * is sent or remembered here.
 */
#include "chat/domain/room_configuration.h"

#include <utility>

#include "chat/core/scrub_xml_text.h"
#include "chat/domain/chat_names.h"
#include "chat/domain/room_codes.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using xmpp::QualifiedName;
using xmpp::XmlElement;

namespace {

std::unique_ptr<XmlElement> Field(const char* var, std::string value, const char* type = nullptr) {
  auto field = std::make_unique<XmlElement>(QualifiedName(kNsDataForms, "field"));
  field->SetAttribute(QualifiedName("", "var"), var);
  if (type != nullptr) field->SetAttribute(xmpp::kQnType, type);
  auto text = std::make_unique<XmlElement>(QualifiedName(kNsDataForms, "value"));
  // Scrubbing edits the text in place, which is why the value is taken by copy.
  ScrubXmlText(value);
  text->SetText(value);
  field->AppendChild(std::move(text));
  return field;
}

}  // namespace

bool IsNewLockedRoom(const XmlElement& own_presence) { return HasRoomStatus(own_presence, "201"); }

bool AnnouncesRealAddresses(const XmlElement& room_message) {
  return room_message.Name() == xmpp::kQnMessage && HasRoomStatus(room_message, "172");
}

std::unique_ptr<XmlElement> RoomConfigurationRequest(const std::string& room, const std::string& id,
                                                     const std::string& password) {
  auto iq = std::make_unique<XmlElement>(xmpp::kQnIq);
  iq->SetAttribute(xmpp::kQnType, "set");
  iq->SetAttribute(xmpp::kQnTo, room);
  iq->SetAttribute(xmpp::kQnId, id);
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsMucOwner, "query"), true);
  auto form = std::make_unique<XmlElement>(QualifiedName(kNsDataForms, "x"), true);
  form->SetAttribute(xmpp::kQnType, "submit");
  // FORM_TYPE tells the server which set of fields the form's other names belong to.
  form->AppendChild(Field("FORM_TYPE", "http://jabber.org/protocol/muc#roomconfig", "hidden"));
  form->AppendChild(Field("muc#roomconfig_whois", "anyone"));
  if (!password.empty()) {
    // Protection takes both fields, the switch and the secret; with an empty password neither is
    // sent, which leaves the server's default.
    form->AppendChild(Field("muc#roomconfig_passwordprotectedroom", "1"));
    form->AppendChild(Field("muc#roomconfig_roomsecret", password));
  }
  query->AppendChild(std::move(form));
  iq->AppendChild(std::move(query));
  return iq;
}

}  // namespace arx::chat
