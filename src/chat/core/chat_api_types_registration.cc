#include "chat/core/chat_api_types_registration.h"

#include "chat/core/chat_api_types.h"
#include "chat/core/record_registrar.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using binding::RegisterEnum;

void RegisterChatApiTypes(binding::BindingRegistry& r) {
  RecordRegistrar<PluginRegionLocaleChangedEvent>(r, "PluginRegionLocaleChangedEvent")
      .Field("region", &PluginRegionLocaleChangedEvent::region)
      .Field("locale", &PluginRegionLocaleChangedEvent::locale);

  RegisterEnum<AuthType>(r, "AuthType")
      .Value("plain", AuthType::plain)
      .Value("osaCreate", AuthType::osaCreate)
      .Value("osaRefresh", AuthType::osaRefresh);

  RecordRegistrar<AuthResourcePlain>(r, "AuthResourcePlain")
      .Field("username", &AuthResourcePlain::username)
      .Field("password", &AuthResourcePlain::password)
      .Field("gasToken", &AuthResourcePlain::gasToken);

  RecordRegistrar<AuthResourceOsaAccessToken>(r, "AuthResourceOsaAccessToken")
      .Field("token", &AuthResourceOsaAccessToken::token)
      .Field("scopes", &AuthResourceOsaAccessToken::scopes)
      .Field("expiry", &AuthResourceOsaAccessToken::expiry);

  // The plugin's own "kicked" state has no name here.
  RegisterEnum<SessionState>(r, "SessionState")
      .Value("initializing", SessionState::initializing)
      .Value("connected", SessionState::connected)
      .Value("loaded", SessionState::loaded)
      .Value("disconnected", SessionState::disconnected)
      .Value("shuttingdown", SessionState::shuttingdown);

  RecordRegistrar<SessionResource>(r, "SessionResource")
      .Field("sessionState", &SessionResource::sessionState)
      .Field("sessionExpire", &SessionResource::sessionExpire);

  RecordRegistrar<DebugResource>(r, "DebugResource")
      .Field("isXMPPLoggingEnabled", &DebugResource::isXMPPLoggingEnabled)
      .Field("keepAliveInterval", &DebugResource::keepAliveInterval)
      .Field("asyncWaitInterval", &DebugResource::asyncWaitInterval)
      .Field("minReconnectInterval", &DebugResource::minReconnectInterval)
      .Field("maxReconnectInterval", &DebugResource::maxReconnectInterval)
      .Field("triggerChatDisconnect", &DebugResource::triggerChatDisconnect)
      .Field("failNextKeepAlive", &DebugResource::failNextKeepAlive)
      .Field("failNextChatLogin", &DebugResource::failNextChatLogin)
      .Field("failNextChatLogout", &DebugResource::failNextChatLogout)
      .Field("failAllChatLogin", &DebugResource::failAllChatLogin)
      .Field("enableChatFiltering", &DebugResource::enableChatFiltering)
      .Field("silenceChatWhileInGame", &DebugResource::silenceChatWhileInGame)
      .Field("keepAliveAnswerMs", &DebugResource::keepAliveAnswerMs);

  RecordRegistrar<UserResource>(r, "UserResource")
      .Field("id", &UserResource::id)
      .Field("name", &UserResource::name)
      .Field("icon", &UserResource::icon)
      .Field("availability", &UserResource::availability)
      .Field("statusMessage", &UserResource::statusMessage)
      .Field("lastSeenOnlineTimestamp", &UserResource::lastSeenOnlineTimestamp)
      .Field("arx", &UserResource::arx);

  RecordRegistrar<FriendResource>(r, "FriendResource")
      .Field("id", &FriendResource::id)
      .Field("name", &FriendResource::name)
      .Field("icon", &FriendResource::icon)
      .Field("availability", &FriendResource::availability)
      .Field("statusMessage", &FriendResource::statusMessage)
      .Field("note", &FriendResource::note)
      .Field("lastSeenOnlineTimestamp", &FriendResource::lastSeenOnlineTimestamp)
      .Field("isP2PConversationMuted", &FriendResource::isP2PConversationMuted)
      .Field("groupId", &FriendResource::groupId)
      .Field("displayGroupId", &FriendResource::displayGroupId)
      .Field("arx", &FriendResource::arx);

  RecordRegistrar<GroupResource>(r, "GroupResource")
      .Field("id", &GroupResource::id)
      .Field("name", &GroupResource::name)
      .Field("isMetaGroup", &GroupResource::isMetaGroup)
      .Field("priority", &GroupResource::priority)
      .Field("collapsed", &GroupResource::collapsed);

  RegisterEnum<FriendRequestDirection>(r, "FriendRequestDirection")
      .Value("in", FriendRequestDirection::in)
      .Value("out", FriendRequestDirection::out)
      .Value("both", FriendRequestDirection::both);

  RecordRegistrar<FriendRequestResource>(r, "FriendRequestResource")
      .Field("id", &FriendRequestResource::id)
      .Field("name", &FriendRequestResource::name)
      .Field("direction", &FriendRequestResource::direction);

  RecordRegistrar<BlockedPlayerResource>(r, "BlockedPlayerResource")
      .Field("id", &BlockedPlayerResource::id)
      .Field("name", &BlockedPlayerResource::name);

  RecordRegistrar<ConversationMessageResource>(r, "ConversationMessageResource")
      .Field("id", &ConversationMessageResource::id)
      .Field("type", &ConversationMessageResource::type)
      .Field("fromId", &ConversationMessageResource::fromId)
      .Field("body", &ConversationMessageResource::body)
      .Field("timestamp", &ConversationMessageResource::timestamp)
      .Field("isHistorical", &ConversationMessageResource::isHistorical);

  RecordRegistrar<ConversationResource>(r, "ConversationResource")
      .Field("id", &ConversationResource::id)
      .Field("name", &ConversationResource::name)
      .Field("type", &ConversationResource::type)
      .Field("inviterId", &ConversationResource::inviterId)
      .Field("password", &ConversationResource::password)
      .Field("isMuted", &ConversationResource::isMuted)
      .Field("unreadMessageCount", &ConversationResource::unreadMessageCount)
      .Field("lastMessage", &ConversationResource::lastMessage);

  RecordRegistrar<ActiveConversationResource>(r, "ActiveConversationResource")
      .Field("id", &ActiveConversationResource::id);

  RecordRegistrar<ErrorResource>(r, "ErrorResource")
      .Field("id", &ErrorResource::id)
      .Field("from", &ErrorResource::from)
      .Field("code", &ErrorResource::code)
      .Field("message", &ErrorResource::message)
      .Field("text", &ErrorResource::text);

  // Records read from other components of the client.
  RecordRegistrar<ChatSummoner>(r, "ChatSummoner")
      .Field("summonerId", &ChatSummoner::summonerId)
      .Field("profileIconId", &ChatSummoner::profileIconId)
      .Field("displayName", &ChatSummoner::displayName)
      .Field("summonerLevel", &ChatSummoner::summonerLevel);

  RegisterEnum<ChatRankedQueue>(r, "ChatRankedQueue")
      .Value("INVALID", ChatRankedQueue::INVALID)
      .Value("RANKED_FLEX_TT", ChatRankedQueue::RANKED_FLEX_TT)
      .Value("RANKED_FLEX_SR", ChatRankedQueue::RANKED_FLEX_SR)
      .Value("RANKED_SOLO_5x5", ChatRankedQueue::RANKED_SOLO_5x5)
      .Value("RANKED_TEAM_3x3", ChatRankedQueue::RANKED_TEAM_3x3)
      .Value("RANKED_TEAM_5x5", ChatRankedQueue::RANKED_TEAM_5x5);

  RegisterEnum<ChatRankedTier>(r, "ChatRankedTier")
      .Value("NOT_RANKED", ChatRankedTier::NOT_RANKED)
      .Value("PROVISIONAL", ChatRankedTier::PROVISIONAL)
      .Value("BRONZE", ChatRankedTier::BRONZE)
      .Value("SILVER", ChatRankedTier::SILVER)
      .Value("GOLD", ChatRankedTier::GOLD)
      .Value("PLATINUM", ChatRankedTier::PLATINUM)
      .Value("DIAMOND", ChatRankedTier::DIAMOND)
      .Value("MASTER", ChatRankedTier::MASTER)
      .Value("CHALLENGER", ChatRankedTier::CHALLENGER);

  RecordRegistrar<ChatRankedEntry>(r, "ChatRankedEntry")
      .Field("rankedQueue", &ChatRankedEntry::rankedQueue)
      .Field("rankedTier", &ChatRankedEntry::rankedTier)
      .Field("division", &ChatRankedEntry::division)
      .Field("leagueName", &ChatRankedEntry::leagueName)
      .Field("wins", &ChatRankedEntry::wins)
      .Field("games", &ChatRankedEntry::games);

  RecordRegistrar<ChatRankedData>(r, "ChatRankedData")
      .Field("summonerId", &ChatRankedData::summonerId)
      .Field("rankedData", &ChatRankedData::rankedData);

  RecordRegistrar<ChatPlayerStatSummary>(r, "ChatPlayerStatSummary")
      .Field("playerStatSummaryType", &ChatPlayerStatSummary::playerStatSummaryType)
      .Field("rating", &ChatPlayerStatSummary::rating)
      .Field("maxRating", &ChatPlayerStatSummary::maxRating)
      .Field("wins", &ChatPlayerStatSummary::wins)
      .Field("losses", &ChatPlayerStatSummary::losses)
      .Field("leaves", &ChatPlayerStatSummary::leaves);

  RecordRegistrar<ChatPlayerStatSummaries>(r, "ChatPlayerStatSummaries")
      .Field("playerStatSummarySet", &ChatPlayerStatSummaries::playerStatSummarySet);

  RecordRegistrar<ChatLoginSummonerLevelAndPoints>(r, "ChatLoginSummonerLevelAndPoints")
      .Field("expPoints", &ChatLoginSummonerLevelAndPoints::expPoints)
      .Field("summonerLevel", &ChatLoginSummonerLevelAndPoints::summonerLevel);

  RecordRegistrar<ChatLoginSummonerData>(r, "ChatLoginSummonerData")
      .Field("summonerLevelAndPoints", &ChatLoginSummonerData::summonerLevelAndPoints);

  RecordRegistrar<ChatLoginDataPacket>(r, "ChatLoginDataPacket")
      .Field("playerStatSummaries", &ChatLoginDataPacket::playerStatSummaries)
      .Field("allSummonerData", &ChatLoginDataPacket::allSummonerData);

  // Registered out of numeric order, as the core lists them.
  RegisterEnum<ChatPlatformLoginSessionState>(r, "ChatPlatformLoginSessionState")
      .Value("IN_PROGRESS", ChatPlatformLoginSessionState::IN_PROGRESS)
      .Value("ERROR", ChatPlatformLoginSessionState::ERROR)
      .Value("SUCCEEDED", ChatPlatformLoginSessionState::SUCCEEDED)
      .Value("LOGGING_OUT", ChatPlatformLoginSessionState::LOGGING_OUT);

  RecordRegistrar<ChatPlatformLoginSession>(r, "ChatPlatformLoginSession")
      .Field("state", &ChatPlatformLoginSession::state)
      .Field("accountId", &ChatPlatformLoginSession::accountId)
      .Field("username", &ChatPlatformLoginSession::username)
      .Field("userAuthToken", &ChatPlatformLoginSession::userAuthToken)
      .Field("gasToken", &ChatPlatformLoginSession::gasToken)
      .Field("summonerId", &ChatPlatformLoginSession::summonerId)
      .Field("idToken", &ChatPlatformLoginSession::idToken)
      .Field("puuid", &ChatPlatformLoginSession::puuid)
      .Field("isNewPlayer", &ChatPlatformLoginSession::isNewPlayer);

  RecordRegistrar<VeySocialConfig>(r, "VeySocialConfig")
      .Field("ForceChatFilter", &VeySocialConfig::ForceChatFilter)
      .Field("QueueJobGraceSeconds", &VeySocialConfig::QueueJobGraceSeconds)
      .Field("SilenceChatWhileInGame", &VeySocialConfig::SilenceChatWhileInGame)
      .Field("AggressiveScanning", &VeySocialConfig::AggressiveScanning)
      .Field("keepAliveInterval", &VeySocialConfig::keepAliveInterval)
      .Field("keepAliveAnswerMs", &VeySocialConfig::keepAliveAnswerMs)
      .Field("streamManagement", &VeySocialConfig::streamManagement)
      .Field("messagesPerConversation", &VeySocialConfig::messagesPerConversation);

  RecordRegistrar<ChatDomainConfig>(r, "ChatDomainConfig")
      .Field("P2PDomainName", &ChatDomainConfig::P2PDomainName)
      .Field("PublicDomainName", &ChatDomainConfig::PublicDomainName)
      .Field("CustomGameDomainName", &ChatDomainConfig::CustomGameDomainName)
      .Field("RankedTeamDomainName", &ChatDomainConfig::RankedTeamDomainName)
      .Field("TeamBuilderDomainName", &ChatDomainConfig::TeamBuilderDomainName)
      .Field("PrivateDomainName", &ChatDomainConfig::PrivateDomainName)
      .Field("CustomTeamDomainName", &ChatDomainConfig::CustomTeamDomainName)
      .Field("ChampSelectDomainName", &ChatDomainConfig::ChampSelectDomainName)
      .Field("PostGameDomainName", &ChatDomainConfig::PostGameDomainName)
      .Field("ClubDomainName", &ChatDomainConfig::ClubDomainName);

  RecordRegistrar<ChatServiceDynamicClientConfig>(r, "ChatServiceDynamicClientConfig")
      .Field("VeySocial", &ChatServiceDynamicClientConfig::VeySocial)
      .Field("ChatDomain", &ChatServiceDynamicClientConfig::ChatDomain);

  RecordRegistrar<SettingsResource>(r, "SettingsResource").Field("data", &SettingsResource::data);

  RecordRegistrar<PlayerPreferences>(r, "PlayerPreferences")
      .Field("data", &PlayerPreferences::data)
      .Field("hash", &PlayerPreferences::hash)
      .Field("type", &PlayerPreferences::type)
      .Field("modified", &PlayerPreferences::modified);

  RecordRegistrar<SanitizerStatus>(r, "SanitizerStatus")
      .Field("ready", &SanitizerStatus::ready)
      .Field("platformID", &SanitizerStatus::platformID)
      .Field("locale", &SanitizerStatus::locale);

  RecordRegistrar<SanitizeRequest>(r, "SanitizeRequest")
      .Field("texts", &SanitizeRequest::texts)
      .Field("level", &SanitizeRequest::level)
      .Field("removeDisallowedChars", &SanitizeRequest::removeDisallowedChars)
      .Field("aggressiveScan", &SanitizeRequest::aggressiveScan);

  RecordRegistrar<SanitizeResponse>(r, "SanitizeResponse")
      .Field("texts", &SanitizeResponse::texts)
      .Field("modified", &SanitizeResponse::modified);

  RecordRegistrar<Queue>(r, "Queue").Field("id", &Queue::id).Field("type", &Queue::type);

  RecordRegistrar<GameDataChampionSummary>(r, "GameDataChampionSummary")
      .Field("id", &GameDataChampionSummary::id)
      .Field("alias", &GameDataChampionSummary::alias);

  RegisterEnum<GameflowPhase>(r, "GameflowPhase")
      .Value("None", GameflowPhase::None)
      .Value("Lobby", GameflowPhase::Lobby)
      .Value("Matchmaking", GameflowPhase::Matchmaking)
      .Value("ReadyCheck", GameflowPhase::ReadyCheck)
      .Value("ChampSelect", GameflowPhase::ChampSelect)
      .Value("GameStart", GameflowPhase::GameStart)
      .Value("FailedToLaunch", GameflowPhase::FailedToLaunch)
      .Value("InProgress", GameflowPhase::InProgress)
      .Value("Reconnect", GameflowPhase::Reconnect)
      .Value("WaitingForStats", GameflowPhase::WaitingForStats)
      .Value("PreEndOfGame", GameflowPhase::PreEndOfGame)
      .Value("EndOfGame", GameflowPhase::EndOfGame)
      .Value("TerminatedInError", GameflowPhase::TerminatedInError);

  RecordRegistrar<ChampSelection>(r, "ChampSelection")
      .Field("summonerInternalName", &ChampSelection::summonerInternalName)
      .Field("championId", &ChampSelection::championId)
      .Field("selectedSkinIndex", &ChampSelection::selectedSkinIndex);

  RecordRegistrar<TeamPlayerEntry>(r, "TeamPlayerEntry")
      .Field("summonerId", &TeamPlayerEntry::summonerId)
      .Field("summonerInternalName", &TeamPlayerEntry::summonerInternalName)
      .Field("summonerName", &TeamPlayerEntry::summonerName);

  RecordRegistrar<GameflowGameData>(r, "GameflowGameData")
      .Field("queue", &GameflowGameData::queue)
      .Field("teamOne", &GameflowGameData::teamOne)
      .Field("teamTwo", &GameflowGameData::teamTwo)
      .Field("playerChampionSelections", &GameflowGameData::playerChampionSelections);

  RecordRegistrar<GameflowGameMap>(r, "GameflowGameMap").Field("id", &GameflowGameMap::id);

  RecordRegistrar<GameflowSession>(r, "GameflowSession")
      .Field("phase", &GameflowSession::phase)
      .Field("gameData", &GameflowSession::gameData)
      .Field("map", &GameflowSession::map);

  RecordRegistrar<LobbyMember>(r, "LobbyMember")
      .Field("id", &LobbyMember::id)
      .Field("isOwner", &LobbyMember::isOwner);

  RegisterEnum<QueueCustomGameSpectatorPolicy>(r, "QueueCustomGameSpectatorPolicy")
      .Value("NotAllowed", QueueCustomGameSpectatorPolicy::NotAllowed)
      .Value("LobbyAllowed", QueueCustomGameSpectatorPolicy::LobbyAllowed)
      .Value("FriendsAllowed", QueueCustomGameSpectatorPolicy::FriendsAllowed)
      .Value("AllAllowed", QueueCustomGameSpectatorPolicy::AllAllowed);

  RecordRegistrar<LobbyCustomGameConfiguration>(r, "LobbyCustomGameConfiguration")
      .Field("spectatorPolicy", &LobbyCustomGameConfiguration::spectatorPolicy);

  RecordRegistrar<LobbyCustomGameLobby>(r, "LobbyCustomGameLobby")
      .Field("configuration", &LobbyCustomGameLobby::configuration)
      .Field("spectators", &LobbyCustomGameLobby::spectators);

  RecordRegistrar<Lobby>(r, "Lobby")
      .Field("queueId", &Lobby::queueId)
      .Field("members", &Lobby::members)
      .Field("customGameLobby", &Lobby::customGameLobby);

  RecordRegistrar<SpectateGameInfoResource>(r, "SpectateGameInfoResource")
      .Field("dropInSpectateGameId", &SpectateGameInfoResource::dropInSpectateGameId)
      .Field("gameQueueType", &SpectateGameInfoResource::gameQueueType)
      .Field("allowObserveMode", &SpectateGameInfoResource::allowObserveMode);
}

// Kept apart from RegisterChatApiTypes, which does not call it, so a caller can place this type in
// the registration order separately. configs is bound as one string, so the content of that text
// is not described by the binding.
void RegisterDynamicConfigurationNotification(binding::BindingRegistry& r) {
  RecordRegistrar<ChatServiceClientDynamicConfigurationNotification>(
      r, "ChatServiceClientDynamicConfigurationNotification")
      .Field("configs", &ChatServiceClientDynamicConfigurationNotification::configs)
      .Field("delta", &ChatServiceClientDynamicConfigurationNotification::delta);
}

}  // namespace arx::chat
