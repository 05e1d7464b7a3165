// What benchmarks write into the development chat service's stores while a player is offline:
// friends, blocked players and conversation logs, as the service's modules keep them.
#pragma once

#include <string>
#include <vector>

#include "dev_service.h"

namespace arx::testing {

// Prosody's form of a name in its data folder: every character but ASCII letters and digits
// as %xx.
std::string ServicePathEncode(const std::string& text);
// The data folder of the service's domain.
std::string ServiceHostData(const xmpp::testing::DevService& service);
// "sum<id>@<domain>".
std::string PlayerAddress(const xmpp::testing::DevService& service, long id);

// The player's friends in the roster store, in three groups and none, every fifth with a note.
// The friends need no accounts of their own: the roster lists them as it finds them.
bool WriteRosterStore(const xmpp::testing::DevService& service, int player,
                      const std::vector<long>& friends, std::string* error);

// Empties the player's conversation logs: no history, no recent conversations.
void RemoveConversations(const xmpp::testing::DevService& service, int player);

}  // namespace arx::testing
