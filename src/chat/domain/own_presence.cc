#include "chat/domain/own_presence.h"

#include <utility>
#include <vector>

#include "chat/core/own_record.h"
#include "chat/core/presence_payload.h"
#include "chat/core/presence_stanza.h"
#include "chat/core/scrub_xml_text.h"
#include "chat/core/stanza_limits.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/roster.h"
#include "chat/domain/settings.h"
#include "runtime/log.h"
#include "xmpp/xml/xml_element.h"

namespace arx::chat {

using Orvo::Client::Api::UserResource;
using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;

namespace {

// What may reach the own record from a request: texts a stanza can carry and
// keys that can name a payload element.
UserResource Cleaned(const UserResource& requested) {
  UserResource update = requested;
  ScrubXmlText(update.availability);
  update.arx.clear();
  for (const auto& [key, value] : requested.arx) {
    if (!IsPayloadKey(key)) continue;
    std::string text = value;
    ScrubXmlText(text);
    update.arx.emplace(key, std::move(text));
  }
  return update;
}

}  // namespace

OwnPresence::OwnPresence(std::shared_ptr<ChatStorage> storage, Roster& roster,
                         ChatModelServices& services, Settings& settings,
                         StatusMessageCheck refuses_status_message,
                         GameStatusUpdate update_game_status)
    : storage_(std::move(storage)),
      roster_(roster),
      services_(services),
      settings_(settings),
      refuses_status_message_(std::move(refuses_status_message)),
      update_game_status_(std::move(update_game_status)) {}

std::string OwnPresence::SavedStatusMessage() {
  return settings_.GetString(kStatusMessageSetting, std::string());
}

ChatResult<OwnRecord> OwnPresence::PutMe(const UserResource& requested) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  UserResource update = Cleaned(requested);
  std::string text = requested.statusMessage ? *requested.statusMessage : SavedStatusMessage();
  ScrubXmlText(text);
  // Only the scrubbed text is ever stored.
  if (update.statusMessage) update.statusMessage = text;
  OwnRecord me = storage_->GetMe();
  {
    // Refused before anything is stored or saved: the service would end the stream for the
    // presence that carries it.
    OwnRecord candidate = me;
    UserResource merged = update;
    merged.statusMessage = text;
    MergeOwnRecord(candidate, merged);
    if (!FitsInStanza(*BuildPresenceStanza(candidate))) {
      return ChatFailure{ChatError::kTooLarge, "Status message too large"};
    }
  }
  if (text != me.statusMessage.value_or(std::string())) {
    if (refuses_status_message_ && refuses_status_message_(text)) {
      update.statusMessage.reset();
      // The other changes stand.
      storage_->UpdateMe(update, true);
      return ChatFailure{ChatError::kRefused, "contains offensive words"};
    }
    // A failed save is logged and reported by the settings; the message stands here and goes
    // with the next save.
    (void)settings_.SetString(kStatusMessageSetting, text, false);
    update.statusMessage = text;
  }
  storage_->UpdateMe(update, true);
  return update_game_status_(storage_->GetMe());
}

bool OwnPresence::Ready(uint32_t flags) {
  return (flags & kAllData) == kAllData || (flags & kGaveUpWaiting) != 0;
}

void OwnPresence::SetFlagAndApply(uint32_t flag, const std::function<void()>& apply) {
  bool was_ready = Ready(flags_.fetch_or(flag));
  uint64_t sent_before = sent_.load();
  apply();
  if (!was_ready && Ready(flags_.load()) && sent_.load() == sent_before) {
    roster_.SendOwnPresence();
  }
}

void OwnPresence::ApplyPlayerData(uint32_t flag, DataUpdate build) {
  if (!services_.IsConnected()) {
    flags_.fetch_or(flag);
    std::lock_guard<std::mutex> guard(pending_mutex_);
    pending_[flag] = std::move(build);
    return;
  }
  // Data of the player's own client: a status message the sanitizer refuses leaves the rest in.
  SetFlagAndApply(flag, [&] { (void)PutMe(build()); });
}

void OwnPresence::ApplySavedStatusMessage() {
  // An empty update takes the saved status message.
  // A saved status message the sanitizer now refuses is left out.
  SetFlagAndApply(kSavedStatusMessage, [this] { (void)PutMe(UserResource()); });
}

void OwnPresence::OnSettingsLoaded() {
  if (SavedStatusMessage().empty()) {
    SetFlagAndApply(kSavedStatusMessage, [] {});
    return;
  }
  if (services_.IsConnected()) {
    ApplySavedStatusMessage();
    return;
  }
  std::lock_guard<std::mutex> guard(pending_mutex_);
  status_message_pending_ = true;
}

void OwnPresence::OnSessionConnected() {
  std::map<uint32_t, DataUpdate> pending;
  bool status_message = false;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    pending.swap(pending_);
    std::swap(status_message, status_message_pending_);
  }
  if (status_message) ApplySavedStatusMessage();
  // As in ApplyPlayerData.
  for (auto& [flag, build] : pending) (void)PutMe(build());
}

void OwnPresence::OnMeChanged() {
  if (!Ready(flags_.load())) return;
  sent_.fetch_add(1);
  roster_.SendOwnPresence();
}

void OwnPresence::VerifyPresenceData() {
  runtime::Log(kLogAlways, kLogDbg, "processing job to verify presence data");
  uint32_t flags = flags_.load();
  if ((flags & kAllData) == kAllData) return;
  if ((flags & kSummonerData) == 0) {
    runtime::Log(kLogError, kLogDbg,
                 "Did not receive summoner data in time for sending out presence!");
  }
  if ((flags & kLoginData) == 0) {
    runtime::Log(kLogError, kLogDbg,
                 "Did not receive login data in time for sending out presence!");
  }
  if ((flags & kRankedStats) == 0) {
    runtime::Log(kLogError, kLogDbg,
                 "Did not receive ranked stats data in time for sending out presence!");
  }
  if ((flags & kSavedStatusMessage) == 0) {
    runtime::Log(kLogError, kLogDbg,
                 "Did not receive saved status message in time for sending out presence!");
  }
  runtime::Log(kLogWarn, kLogDbg, "Sending out what presence data we do have!");
  flags_.fetch_or(kGaveUpWaiting);
  // A record without availability gets the initial one, whose change sends
  // it; any other availability is the player's and goes out as it is.
  if (!storage_->GetMe().availability.empty()) {
    roster_.SendOwnPresence();
    return;
  }
  UserResource update;
  update.availability = "chat";
  storage_->UpdateMe(update, true);
}

}  // namespace arx::chat
