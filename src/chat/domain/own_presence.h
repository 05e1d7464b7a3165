// The player's own presence: the changes the player asks for through
// /arx-chat/v1/me, the player's data that fills it in, and when it goes out
// to the chat service.
//
// Presences wait until the summoner, the login data, the ranked statistics
// and the saved status message have all been taken in, so that friends never
// see a half-filled presence, unless the presence data check has given up
// waiting for them. The data that completes the set sends the presence even
// when it changes nothing in the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chat/core/chat_api_types.h"
#include "chat/core/chat_result.h"
#include "chat/core/own_record.h"

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class Roster;
class Settings;

inline constexpr char kStatusMessageSetting[] = "chat-status-message";

class OwnPresence {
 public:
  using UserResource = Orvo::Client::Api::UserResource;
  // Whether the sanitizer refuses a new status message.
  using StatusMessageCheck = std::function<bool(const std::string& text)>;
  // Derives the game status of a record and merges it into the own record.
  using GameStatusUpdate = std::function<OwnRecord(const OwnRecord& me)>;
  // Builds a data update when it is applied, from what the own record is then.
  using DataUpdate = std::function<UserResource()>;

  static constexpr uint32_t kSummonerData = 0x1;
  static constexpr uint32_t kLoginData = 0x2;
  static constexpr uint32_t kRankedStats = 0x4;
  static constexpr uint32_t kSavedStatusMessage = 0x8;
  static constexpr uint32_t kAllData = 0xF;
  static constexpr uint32_t kGaveUpWaiting = 0x8000;

  // The settings keep the saved status message.
  OwnPresence(std::shared_ptr<ChatStorage> storage, Roster& roster, ChatModelServices& services,
              Settings& settings, StatusMessageCheck refuses_status_message,
              GameStatusUpdate update_game_status);
  OwnPresence(const OwnPresence&) = delete;
  OwnPresence& operator=(const OwnPresence&) = delete;

  // The body of PUT /arx-chat/v1/me: kNotConnected without a session;
  // kRefused "contains offensive words" when the sanitizer refuses a new
  // status message, with the other changes applied; otherwise the own record
  // after the game status step. Availability, game values and the status
  // message are scrubbed for XML and game keys that cannot name an element are
  // dropped; an accepted status message is saved as a setting.
  [[nodiscard]] ChatResult<OwnRecord> PutMe(const UserResource& update);

  // The player's data of kind `flag` has arrived: the flag is set and the
  // update built by `build` goes through PutMe, at once or, while the player
  // is not connected, at the next connection (only the newest of each kind
  // waits).
  void ApplyPlayerData(uint32_t flag, DataUpdate build);

  // The settings document was loaded: its saved status message is taken into
  // the own record (at the next connection when there is no session), and
  // from then on presences no longer wait for it.
  void OnSettingsLoaded();

  // The chat session is connected: what waited for it is applied.
  void OnSessionConnected();

  // The own record changed: it goes out, as it stands, when the player's data
  // is complete or the check gave up waiting for it.
  void OnMeChanged();

  // The presence data check, some seconds after the data was asked for.
  void VerifyPresenceData();

  uint32_t flags() const { return flags_.load(); }

 private:
  static bool Ready(uint32_t flags);
  std::string SavedStatusMessage();
  void ApplySavedStatusMessage();
  // Sets `flag` and runs `apply`; when that made the presence ready to go out
  // and `apply` sent none, the current record is sent.
  void SetFlagAndApply(uint32_t flag, const std::function<void()>& apply);

  std::shared_ptr<ChatStorage> storage_;
  Roster& roster_;
  ChatModelServices& services_;
  Settings& settings_;
  StatusMessageCheck refuses_status_message_;
  GameStatusUpdate update_game_status_;
  // Never cleared: after the first connection every change goes out at once.
  std::atomic<uint32_t> flags_{0};
  std::atomic<uint64_t> sent_{0};
  std::mutex pending_mutex_;
  std::map<uint32_t, DataUpdate> pending_;
  bool status_message_pending_ = false;
};

}  // namespace arx::chat
