/*
 * Decides which changes of a room's state are allowed and what they mean, and reads the numeric
 * code a room's stanza carries. RoomTransition looks a change up in one constant table. RoomCodeOf
 * reduces a stanza to a number, 0 when none is usable, and JoinErrorText and LeaveReasonText turn
 * such numbers into fixed texts. No state is kept, so the functions can be called in any order.
 */
#include "chat/domain/room_codes.h"

#include <charconv>
#include <string>

#include "chat/domain/chat_names.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

namespace {

struct Row {
  int32_t from;
  int32_t to;
  bool local;
  bool room;
  RoomAction action;
};

// A pair appears at most once, because the lookup stops at its first match. Rows with both flags
// false name changes that neither side may make.
constexpr Row kRows[] = {
    {0, 1, true, false, RoomAction::kNone},   {0, 2, false, false, RoomAction::kJoined},
    {0, 3, false, false, RoomAction::kNone},  {1, 0, false, true, RoomAction::kJoinFailed},
    {1, 2, false, true, RoomAction::kJoined}, {1, 3, false, false, RoomAction::kNone},
    {2, 2, false, true, RoomAction::kJoined}, {2, 0, false, true, RoomAction::kRemoved},
    {2, 1, false, false, RoomAction::kNone},  {2, 3, true, false, RoomAction::kNone},
    {3, 0, false, true, RoomAction::kLeft},   {3, 1, false, false, RoomAction::kNone},
    {3, 2, false, false, RoomAction::kNone},
};

uint32_t ThreeDigits(const std::string& text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or sign, and the next != end test rejects trailing text, so
  // "307" gives 307 while "307x" and "99" give 0.
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || next != end || value < 100 || value > 999) return 0;
  return value;
}

}  // namespace

std::optional<RoomAction> RoomTransition(int32_t from, int32_t to, bool local) {
  for (const Row& row : kRows) {
    if (row.from != from || row.to != to) continue;
    // For 2 -> 0 the room gets kRemoved but the client gets nullopt: it has to go 2 -> 3 first,
    // and the room then reports 3 -> 0 as kLeft.
    if (local ? !row.local : !row.room) return std::nullopt;
    return row.action;
  }
  return std::nullopt;
}

uint32_t RoomCodeOf(const xmpp::XmlElement& stanza) {
  for (const xmpp::XmlElement* child = stanza.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    // The first error child decides alone: if its code is unreadable the result is 0 and the
    // statuses are not looked at.
    if (child->Name().LocalPart() == "error")
      return ThreeDigits(child->GetAttribute(xmpp::QualifiedName("", "code")));
  }
  // A room that removes an occupant says why in a status of its x.
  const xmpp::XmlElement* x = stanza.FindChild(xmpp::QualifiedName(kNsMucUser, "x"));
  if (x == nullptr) return 0;
  for (const xmpp::XmlElement* status = x->FirstChildElement(); status != nullptr;
       status = status->NextSiblingElement()) {
    if (status->Name() != xmpp::QualifiedName(kNsMucUser, "status")) continue;
    uint32_t code = ThreeDigits(status->GetAttribute(xmpp::QualifiedName("", "code")));
    // Other statuses are passed over, so 110 followed by 307 gives 307.
    if (code == 301 || code == 307 || code == 321 || code == 322 || code == 332) return code;
  }
  return 0;
}

bool HasRoomStatus(const xmpp::XmlElement& stanza, std::string_view code) {
  const xmpp::XmlElement* x = stanza.FindChild(xmpp::QualifiedName(kNsMucUser, "x"));
  if (x == nullptr) return false;
  const xmpp::QualifiedName name(kNsMucUser, "status");
  for (const xmpp::XmlElement* status = x->FindChild(name); status != nullptr;
       status = status->NextSiblingNamed(name)) {
    if (status->GetAttribute(xmpp::QualifiedName("", "code")) == code) return true;
  }
  return false;
}

std::string_view JoinErrorText(uint32_t code) {
  switch (code) {
    case 200:
      return "ok";
    case 401:
      return "password_required";
    case 403:
      return "member_banned";
    case 405:
      return "room_locked";
    case 406:
      return "outdated_client";
    case 407:
      return "not_a_member";
    case 409:
      return "nickname_conflict";
    case 503:
      return "max_users_reached";
    default:
      return "unspecified";
  }
}

std::string_view LeaveReasonText(uint32_t code) {
  switch (code) {
    case 200:
      return "ok";
    case 307:
      return "user_kicked";
    case 322:
      return "not_a_member";
    case 332:
      return "system_shutdown";
    // Also reached by 0, 301 and 321, which RoomCodeOf can return.
    default:
      return "unspecified";
  }
}

}  // namespace arx::chat
