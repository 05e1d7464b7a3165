// The player's own record: the UserResource served at /arx-chat/v1/me, plus
// the availability to return to once the game no longer keeps the player busy.
#pragma once

#include <string>

#include "chat/core/chat_api_types.h"

namespace arx::chat {

struct OwnRecord : Orvo::Client::Api::UserResource {
  std::string restoreAvailability = "chat";
};

// Merges `update` into `stored`: a non-empty name, an icon other than -1, a
// non-empty availability and a present status message replace what differs;
// every game key of the update is set. Keys are never removed, and the id and
// last-seen time never change. An availability other than "dnd" also becomes
// the one to restore. True when anything changed.
bool MergeOwnRecord(OwnRecord& stored, const Orvo::Client::Api::UserResource& update);

}  // namespace arx::chat
