// A room the player's join has just created: a standard server keeps it locked (status 201)
// until its owner accepts a configuration, and only then lets others in. The client accepts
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

// The owner's configuration request for `room` (bare address), with id `id`; a non-empty
// `password` protects the room with it.
std::unique_ptr<xmpp::XmlElement> RoomConfigurationRequest(const std::string& room,
                                                           const std::string& id,
                                                           const std::string& password);

}  // namespace arx::chat
