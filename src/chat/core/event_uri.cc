/*
 * Builds resource paths by joining a prefix and an identifier with one slash. The conversation
 * paths nest: messages and participants extend what Conversation returns, so the conversation id
 * is encoded exactly once, there.
 */
#include "chat/core/event_uri.h"

namespace arx::chat::event_uri {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Supplies the only slash between the parts, so the prefix must not end in one. The tail is
// appended unencoded; encoding is up to the caller.
std::string Join(std::string_view prefix, std::string_view tail) {
  std::string uri;
  uri.reserve(prefix.size() + 1 + tail.size());
  uri.append(prefix);
  uri.push_back('/');
  uri.append(tail);
  return uri;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and the shift below would give a
    // negative table index. As unsigned, 0xE9 splits into 14 and 9 and yields "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string Conversation(std::string_view conversation_id) {
  // Encoding turns a slash in the id into "%2F", so the id stays one path segment. Pass the raw
  // id: an encoded one would have its "%" turned into "%25".
  return Join(kConversations, PercentEncode(conversation_id));
}

std::string ConversationMessages(std::string_view conversation_id) {
  return Conversation(conversation_id) + "/messages";
}

std::string ConversationMessage(std::string_view conversation_id, std::string_view message_id) {
  return Join(ConversationMessages(conversation_id), message_id);
}

std::string ConversationParticipant(std::string_view conversation_id, uint64_t participant_id) {
  // For "a@b" and 7 this gives "/arx-chat/v1/conversations/a%40b/participants/7".
  return Join(Conversation(conversation_id) + "/participants", std::to_string(participant_id));
}

std::string Friend(uint64_t friend_id) { return Join(kFriends, std::to_string(friend_id)); }

std::string FriendGroup(uint32_t group_id) {
  return Join("/arx-chat/v1/friend-groups", std::to_string(group_id));
}

std::string FriendRequest(uint64_t request_id) {
  return Join(kFriendRequests, std::to_string(request_id));
}

std::string BlockedPlayer(uint64_t player_id) {
  return Join(kBlockedPlayers, std::to_string(player_id));
}

std::string Error(uint64_t error_id) {
  return Join("/arx-chat/v1/errors", std::to_string(error_id));
}

std::string Setting(std::string_view key) { return Join(kSettings, key); }

}  // namespace arx::chat::event_uri
