// A room the player's join has just created (status 201): a standard server may keep it locked
// until its owner accepts a configuration, and until then may hide the occupants' real
// addresses from each other. The client accepts
// the server's defaults with what its rooms need: real addresses visible to every occupant
// (participants are players, known by their address) and the conversation's password.
#pragma once

#include <memory>
#include <string>

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

// The room's presence to its new owner says that the room was made by this join and waits
// for its configuration.
bool IsNewLockedRoom(const xmpp::XmlElement& own_presence);

// The room's message to its occupants that it now shows every occupant's real address (status
// 172). A standard server does not send the occupants' presences again with their addresses, so
// an occupant who joined before the owner's configuration knows the others only by nickname
// until each of them speaks up again.
bool AnnouncesRealAddresses(const xmpp::XmlElement& room_message);

// The owner's configuration request for `room` (bare address), with id `id`; a non-empty
// `password` protects the room with it.
std::unique_ptr<xmpp::XmlElement> RoomConfigurationRequest(const std::string& room,
                                                           const std::string& id,
                                                           const std::string& password);

}  // namespace arx::chat
