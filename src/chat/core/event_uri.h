// Resource paths of the change events the chat plugin publishes. Conversation
// ids are percent-encoded (room names may hold any byte); message ids and
// setting keys go in as they stand; numeric ids in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace arx::chat::event_uri {

inline constexpr std::string_view kConversations = "/arx-chat/v1/conversations";
inline constexpr std::string_view kActiveConversation = "/arx-chat/v1/conversations/active";
inline constexpr std::string_view kConversationNotify = "/arx-chat/v1/conversations/notify";
inline constexpr std::string_view kFriends = "/arx-chat/v1/friends";
inline constexpr std::string_view kFriendRequests = "/arx-chat/v1/friend-requests";
inline constexpr std::string_view kBlockedPlayers = "/arx-chat/v1/blocked-players";
inline constexpr std::string_view kMe = "/arx-chat/v1/me";
inline constexpr std::string_view kSession = "/arx-chat/v1/session";
inline constexpr std::string_view kSettings = "/arx-chat/v1/settings";

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte becomes "%XX"
// with upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);

std::string Conversation(std::string_view conversation_id);
std::string ConversationMessages(std::string_view conversation_id);
std::string ConversationMessage(std::string_view conversation_id, std::string_view message_id);
std::string ConversationParticipant(std::string_view conversation_id, uint64_t participant_id);
std::string Friend(uint64_t friend_id);
std::string FriendGroup(uint32_t group_id);
std::string FriendRequest(uint64_t request_id);
std::string BlockedPlayer(uint64_t player_id);
std::string Error(uint64_t error_id);
std::string Setting(std::string_view key);

}  // namespace arx::chat::event_uri
