// Native records and enumerations of the chat API and of the client resources
// the chat plugin reads. Their binding names are the bare type names; the
// registration order and field order live in chat_api_registration.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/binding_property.h"
#include "chat/core/platform_config.h"

namespace Orvo::Client::Api {

using Object = arx::binding::BindingProperty;

struct PluginRegionLocaleChangedEvent {
  std::string region;
  std::string locale;
};

// The values are fixed by hand, and the registration binds them by name, so an enumerator's number
// and its text are changed in two places.
enum class AuthType : int32_t { plain = 0, osaCreate = 1, osaRefresh = 2 };

// Handing this record to AuthCredentials uses it up: password is wiped and gasToken reset, while
// username stays.
struct AuthResourcePlain {
  std::string username;
  std::string password;
  Object gasToken;
};

// AuthCredentials reads only token; scopes and expiry play no part in its choice of credentials.
struct AuthResourceOsaAccessToken {
  std::string token;
  std::vector<std::string> scopes;
  uint64_t expiry = 0;
};

// kicked exists only inside the plugin; the binding knows the first five.
enum class SessionState : int32_t {
  initializing = 0,
  connected = 1,
  loaded = 2,
  disconnected = 3,
  shuttingdown = 4,
  kicked = 5,
};

// Starts as disconnected, not as the zero value initializing, so a record nobody has filled does
// not claim that a session is starting.
struct SessionResource {
  SessionState sessionState = SessionState::disconnected;
  uint32_t sessionExpire = 0;
};

// Every field is an optional that starts with a value, so a default record is fully populated.
// Read the flags with care: an optional holding false still tests true in a condition, so
// has_value and the value are separate questions.
struct DebugResource {
  std::optional<bool> isXMPPLoggingEnabled = false;
  std::optional<uint32_t> keepAliveInterval = 60;
  std::optional<uint32_t> asyncWaitInterval = 10;
  std::optional<uint32_t> minReconnectInterval = 2;
  std::optional<uint32_t> maxReconnectInterval = 60;
  std::optional<bool> triggerChatDisconnect = false;
  std::optional<bool> failNextKeepAlive = false;
  std::optional<bool> failNextChatLogin = false;
  std::optional<bool> failNextChatLogout = false;
  std::optional<bool> failAllChatLogin = false;
  std::optional<bool> enableChatFiltering = true;
  std::optional<bool> silenceChatWhileInGame = false;
  // How long a keep-alive tick waits for the service's answer before the link
  // counts as dead, in milliseconds; 0 waits half the keep-alive period.
  std::optional<uint32_t> keepAliveAnswerMs = 0;
};

// An empty statusMessage or timestamp optional means "not given", which differs from an empty
// string. name and availability are plain strings and cannot make that distinction.
struct UserResource {
  uint64_t id = 0;
  std::string name;
  // -1 is "no icon": a partial update without one leaves the icon alone.
  int32_t icon = -1;
  std::string availability;
  std::optional<std::string> statusMessage;
  std::optional<std::string> lastSeenOnlineTimestamp;
  std::map<std::string, std::string> arx;
};

// Differs from UserResource in its defaults and types: icon starts at 0 instead of -1, and
// statusMessage is a plain string, so code cannot be moved between the two unchanged.
struct FriendResource {
  uint64_t id = 0;
  std::string name;
  int32_t icon = 0;
  std::string availability;
  std::string statusMessage;
  std::string note;
  std::optional<std::string> lastSeenOnlineTimestamp;
  bool isP2PConversationMuted = false;
  uint32_t groupId = 0;
  uint32_t displayGroupId = 0;
  std::map<std::string, std::string> arx;
};

// id has the same 32-bit width as groupId and displayGroupId in FriendResource.
struct GroupResource {
  uint32_t id = 0;
  std::string name;
  bool isMetaGroup = false;
  int32_t priority = 0;
  bool collapsed = false;
};

// Plain numbering, not bit flags: in is 0 and out is 1, so combining them with | gives 1 and not
// both.
enum class FriendRequestDirection : int32_t { in = 0, out = 1, both = 2 };

struct FriendRequestResource {
  uint64_t id = 0;
  std::string name;
  FriendRequestDirection direction = FriendRequestDirection::in;
};

struct BlockedPlayerResource {
  uint64_t id = 0;
  std::string name;
};

// The message's own id is text, while the sender in fromId is a number like FriendResource::id.
// The timestamp is kept as text.
struct ConversationMessageResource {
  std::string id;
  std::string type;
  uint64_t fromId = 0;
  std::string body;
  std::string timestamp;
  bool isHistorical = false;
};

// lastMessage is empty for a conversation without a stored message. It holds the message by value,
// so ConversationMessageResource must be fully defined above.
struct ConversationResource {
  std::string id;
  std::string name;
  std::string type;
  std::string inviterId;
  std::string password;
  bool isMuted = false;
  uint64_t unreadMessageCount = 0;
  std::optional<ConversationMessageResource> lastMessage;
};

struct ActiveConversationResource {
  std::string id;
};

struct ErrorResource {
  uint64_t id = 0;
  std::string from;
  uint64_t code = 0;
  std::string message;
  std::string text;
};

// Records read from other components of the client.

struct ChatSummoner {
  uint64_t summonerId = 0;
  int32_t profileIconId = 0;
  std::string displayName;
  uint32_t summonerLevel = 0;
};

// INVALID is zero and the default in ChatRankedEntry, so an entry that was not filled does not
// pass for a real queue.
enum class ChatRankedQueue : int32_t {
  INVALID = 0,
  RANKED_FLEX_TT = 1,
  RANKED_FLEX_SR = 2,
  RANKED_SOLO_5x5 = 3,
  RANKED_TEAM_3x3 = 4,
  RANKED_TEAM_5x5 = 5,
};

// From BRONZE to CHALLENGER the numbers rise with the tier, for example GOLD 4 below PLATINUM 5,
// and the two states without a tier lie beneath them. A new tier has to keep this order if values
// are compared.
enum class ChatRankedTier : int32_t {
  NOT_RANKED = 0,
  PROVISIONAL = 1,
  BRONZE = 2,
  SILVER = 3,
  GOLD = 4,
  PLATINUM = 5,
  DIAMOND = 6,
  MASTER = 7,
  CHALLENGER = 8,
};

struct ChatRankedEntry {
  ChatRankedQueue rankedQueue = ChatRankedQueue::INVALID;
  ChatRankedTier rankedTier = ChatRankedTier::NOT_RANKED;
  uint64_t division = 0;
  std::string leagueName;
  uint64_t wins = 0;
  uint64_t games = 0;
};

struct ChatRankedData {
  uint64_t summonerId = 0;
  std::vector<ChatRankedEntry> rankedData;
};

struct ChatPlayerStatSummary {
  std::string playerStatSummaryType;
  uint64_t rating = 0;
  uint64_t maxRating = 0;
  uint64_t wins = 0;
  uint64_t losses = 0;
  uint64_t leaves = 0;
};

// Wraps the list in a record of its own, which adds one level named playerStatSummarySet to the
// bound data.
struct ChatPlayerStatSummaries {
  std::vector<ChatPlayerStatSummary> playerStatSummarySet;
};

struct ChatLoginSummonerLevelAndPoints {
  uint64_t expPoints = 0;
  uint32_t summonerLevel = 0;
};

struct ChatLoginSummonerData {
  ChatLoginSummonerLevelAndPoints summonerLevelAndPoints;
};

// The nesting follows the bound data's shape: the level is reached as
// allSummonerData.summonerLevelAndPoints.summonerLevel.
struct ChatLoginDataPacket {
  ChatPlayerStatSummaries playerStatSummaries;
  ChatLoginSummonerData allSummonerData;
};

// On Windows, wingdi.h defines a macro named ERROR, which would break this enumerator if it were
// active when this header is read.
enum class ChatPlatformLoginSessionState : int32_t {
  IN_PROGRESS = 0,
  SUCCEEDED = 1,
  LOGGING_OUT = 2,
  ERROR = 3,
};

// Carries three secrets: userAuthToken, gasToken and idToken. AuthCredentials strips them from the
// copy it keeps.
struct ChatPlatformLoginSession {
  // A deleted login session arrives as this default record, in ERROR.
  ChatPlatformLoginSessionState state = ChatPlatformLoginSessionState::ERROR;
  // NotifyIfReady treats 0 as "no account" and announces nothing.
  uint64_t accountId = 0;
  std::string username;
  std::string userAuthToken;
  Object gasToken;
  // Optional, so an absent id can be told from an id of 0.
  std::optional<uint64_t> summonerId;
  std::string idToken;
  std::string puuid;
  bool isNewPlayer = false;
};

// data can hold a value of any shape, since BindingProperty is untyped; PlayerPreferences::data,
// in contrast, is a string.
struct SettingsResource {
  Object data;
};

struct PlayerPreferences {
  std::string data;
  std::string hash;
  std::string type;
  uint64_t modified = 0;
};

struct SanitizerStatus {
  bool ready = false;
  std::string platformID;
  std::string locale;
};

// Only texts is a plain field. An option left unset differs from one set to false or 0, so set
// just those that should be stated.
struct SanitizeRequest {
  std::vector<std::string> texts;
  std::optional<uint32_t> level;
  std::optional<bool> removeDisallowedChars;
  std::optional<bool> aggressiveScan;
};

// A missing list and an empty one are different answers; check texts before reading it.
struct SanitizeResponse {
  std::optional<std::vector<std::string>> texts;
  bool modified = false;
};

struct Queue {
  int32_t id = 0;
  std::string type;
};

struct GameDataChampionSummary {
  int32_t id = 0;
  std::string alias;
};

enum class GameflowPhase : int32_t {
  None = 0,
  Lobby = 1,
  Matchmaking = 2,
  ReadyCheck = 3,
  ChampSelect = 4,
  GameStart = 5,
  FailedToLaunch = 6,
  InProgress = 7,
  Reconnect = 8,
  WaitingForStats = 9,
  PreEndOfGame = 10,
  EndOfGame = 11,
  TerminatedInError = 12,
};

// Has no numeric player id. summonerInternalName is the one field it shares with TeamPlayerEntry,
// so a selection is matched to its player through that.
struct ChampSelection {
  std::string summonerInternalName;
  int32_t championId = 0;
  int32_t selectedSkinIndex = 0;
};

struct TeamPlayerEntry {
  uint64_t summonerId = 0;
  std::string summonerInternalName;
  std::string summonerName;
};

// Each of the two teams has its own list, while playerChampionSelections is a single list beside
// them.
struct GameflowGameData {
  Queue queue;
  std::vector<TeamPlayerEntry> teamOne;
  std::vector<TeamPlayerEntry> teamTwo;
  std::vector<ChampSelection> playerChampionSelections;
};

struct GameflowGameMap {
  int64_t id = 0;
};

// A default session is in phase None with empty teams and map id 0.
struct GameflowSession {
  GameflowPhase phase = GameflowPhase::None;
  GameflowGameData gameData;
  GameflowGameMap map;
};

struct LobbyMember {
  uint64_t id = 0;
  bool isOwner = false;
};

enum class QueueCustomGameSpectatorPolicy : int32_t {
  NotAllowed = 0,
  LobbyAllowed = 1,
  FriendsAllowed = 2,
  AllAllowed = 3,
};

struct LobbyCustomGameConfiguration {
  QueueCustomGameSpectatorPolicy spectatorPolicy = QueueCustomGameSpectatorPolicy::NotAllowed;
};

struct LobbyCustomGameLobby {
  LobbyCustomGameConfiguration configuration;
  std::vector<LobbyMember> spectators;
};

// The spectator list and policy exist only while customGameLobby holds a value, so test it before
// going deeper.
struct Lobby {
  int32_t queueId = 0;
  std::vector<LobbyMember> members;
  std::optional<LobbyCustomGameLobby> customGameLobby;
};

// allowObserveMode is text, not a flag; a non-empty string says nothing by itself about
// permission.
struct SpectateGameInfoResource {
  std::string dropInSpectateGameId;
  std::string gameQueueType;
  std::string allowObserveMode;
};

// A core messaging event type the plugin registers but does not subscribe to.
struct ChatServiceClientDynamicConfigurationNotification {
  std::string configs;
  bool delta = false;
};

}  // namespace Orvo::Client::Api
