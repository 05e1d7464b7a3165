// Players are known by a numeric id; their chat address is "sum<id>" at the
// service's base domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xmpp/xml/jid.h"

namespace arx::chat {

inline constexpr char kBaseDomain[] = "arx.test";

// The player whose address `address` is: a bare address "sum<id>" at the base domain, the id
// in its one decimal spelling; 0 for any other (a room's address, another domain, an address
// with a resource), which no player has.
uint64_t FriendIdOf(const xmpp::Jid& address);
// The player who sent a stanza from `sender`, a full address whose bare part is read.
uint64_t SenderIdOf(const xmpp::Jid& sender);
// Empty (invalid) for id 0.
xmpp::Jid FriendAddress(uint64_t id);

// Reads a signed 32-bit decimal number as the service writes it; nullopt for
// anything else, so a bad value counts as absent instead of throwing.
std::optional<int32_t> ParseInt32(std::string_view text);
// The leading decimal number of a text (blanks and a sign allowed before it,
// anything after it ignored); nullopt when there is none or it does not fit.
std::optional<int32_t> ParseLeadingInt32(std::string_view text);

}  // namespace arx::chat
