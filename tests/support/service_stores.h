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

// Removes the player's conversation logs, so that a run starts on empty conversations.
void RemoveConversationLogs(const xmpp::testing::DevService& service, int player);

// Prosody's own roster, which carries presence between accounts: the account subscribed both
// ways to each contact (the contacts need the same entry for the account).
bool WriteSubscriptions(const xmpp::testing::DevService& service, int account,
                        const std::vector<long>& contacts, std::string* error);

}  // namespace arx::testing
