// A stanza from a peer that breaks a rule of the chat model costs that stanza only: it is
// dropped, and the player learns of it through the errors (an entry with its event) and the
// log, once each.
#pragma once

#include <cstdint>
#include <string>

namespace arx::chat {

class ChatStorage;

// The errors' messages of refused stanzas.
inline constexpr char kSenderNotAPlayer[] = "sender-not-a-player";
inline constexpr char kRoomNoticeRefused[] = "room-notice-refused";

// Records the refusal of the stanza `name` (its local name) `id` from `from` with `code`,
// `condition` (the error's message) and `why` (a phrase for the log and the error's text).
void ReportRefusedStanza(ChatStorage& storage, const std::string& name, const std::string& id,
                         const std::string& from, uint64_t code, const char* condition,
                         const std::string& why);

}  // namespace arx::chat
