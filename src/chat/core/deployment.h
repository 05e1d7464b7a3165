// Where this build of the chat back end expects its chat service to live.
// The development chat service (devservice/) hosts exactly these domains:
// players at the base domain, one multi-user chat service per room domain.
#pragma once

#include <string_view>

namespace arx::chat::deployment {

// Players are "sum<id>@" this domain; configured room domain prefixes are
// joined to it with a dot.
inline constexpr std::string_view kChatServiceBaseDomain = "arx.test";

// Room domains used while the platform configuration names none for a type.
// One-to-one conversations ("chat"), "customGame" and every type without an
// entry of its own share the one-to-one domain; "teamBuilder" and "private"
// share the group-room domain.
inline constexpr std::string_view kOneToOneRoomDomain = "p2p.arx.test";
inline constexpr std::string_view kClubRoomDomain = "club.arx.test";
inline constexpr std::string_view kPublicRoomDomain = "public.arx.test";
inline constexpr std::string_view kChampionSelectRoomDomain = "champ-select.arx.test";
inline constexpr std::string_view kPostGameRoomDomain = "post-game.arx.test";
inline constexpr std::string_view kGroupRoomDomain = "group.arx.test";

// Every room domain above, once each, for whoever configures the service.
inline constexpr std::string_view kAllRoomDomains[] = {
    kOneToOneRoomDomain,       kClubRoomDomain,     kPublicRoomDomain,
    kChampionSelectRoomDomain, kPostGameRoomDomain, kGroupRoomDomain,
};

// The built-in room domain of a conversation type.
constexpr std::string_view DefaultRoomDomain(std::string_view type) {
  if (type == "club") return kClubRoomDomain;
  if (type == "public") return kPublicRoomDomain;
  if (type == "championSelect") return kChampionSelectRoomDomain;
  if (type == "postGame") return kPostGameRoomDomain;
  if (type == "teamBuilder" || type == "private") return kGroupRoomDomain;
  return kOneToOneRoomDomain;  // "chat", "customGame" and all others
}

}  // namespace arx::chat::deployment
