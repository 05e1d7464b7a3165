/*
 * Merges a partial update into the player's record field by field, writing only what differs so
 * that the result tells whether anything changed.
 */
#include "chat/core/own_record.h"

namespace arx::chat {

bool MergeOwnRecord(OwnRecord& stored, const Orvo::Client::Api::UserResource& update) {
  bool changed = false;
  if (!update.name.empty() && update.name != stored.name) {
    stored.name = update.name;
    changed = true;
  }
  if (update.icon != -1 && update.icon != stored.icon) {
    stored.icon = update.icon;
    changed = true;
  }
  if (!update.availability.empty() && update.availability != stored.availability) {
    stored.availability = update.availability;
    // A dnd is kept out of restoreAvailability, so after chat and then dnd OutOfGame still returns
    // to chat.
    if (update.availability != "dnd") stored.restoreAvailability = update.availability;
    changed = true;
  }
  for (const auto& [key, value] : update.arx) {
    // An existing value survives try_emplace and is compared below; a new key counts as a change
    // even when its value is empty.
    auto [it, inserted] = stored.arx.try_emplace(key, value);
    if (inserted) {
      changed = true;
    } else if (it->second != value) {
      it->second = value;
      changed = true;
    }
  }
  if (update.statusMessage && update.statusMessage != stored.statusMessage) {
    stored.statusMessage = update.statusMessage;
    changed = true;
  }
  return changed;
}

}  // namespace arx::chat
