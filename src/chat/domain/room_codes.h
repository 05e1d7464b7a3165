// The numbers rooms answer with, and the texts the client shows for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

// The state of a group conversation's room.
enum RoomStatus : int32_t {
  kRoomOut = 0,
  kRoomJoining = 1,
  kRoomJoined = 2,
  kRoomLeaving = 3,
};

// What a change of room state means.
enum class RoomAction { kNone, kJoined, kJoinFailed, kRemoved, kLeft };

// The action of the change `from` -> `to` when the client makes it
// (`local`) or the room reports it; nothing when that change is not allowed
// to whoever makes it.
std::optional<RoomAction> RoomTransition(int32_t from, int32_t to, bool local);

// The legacy numeric code of a room's answer: the `code` of its `error`
// child, else a removal status of its multi-user chat `x`. 0 when there is
// none or it is not a three-digit number; never throws.
uint32_t RoomCodeOf(const xmpp::XmlElement& stanza);

// The room's stanza carries the status `code` ("110", "201", ...) in its occupant data.
bool HasRoomStatus(const xmpp::XmlElement& stanza, std::string_view code);

std::string_view JoinErrorText(uint32_t code);
std::string_view LeaveReasonText(uint32_t code);

}  // namespace arx::chat
