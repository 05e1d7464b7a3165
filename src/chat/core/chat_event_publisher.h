// The change events of the chat API: one operation per kind of change, each
// building its resource path and handing the payload to the core's JSON-API
// event channel. A payload that does not convert is not published.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding_property.h"
#include "chat/core/chat_api_types.h"

namespace arx::runtime {
class AppModule;
}

namespace arx::chat {

// Holds no state beyond the module reference, so calling a method twice publishes twice, and equal
// payloads are not filtered out. The methods return nothing: a caller cannot learn whether an
// event went out.
class ChatEventPublisher {
 public:
  // The module is not owned; events go out only while it has a host.
  explicit ChatEventPublisher(runtime::AppModule& module) : module_(module) {}

  void ConversationAdded(const Orvo::Client::Api::ConversationResource& conversation);
  void ConversationChanged(const Orvo::Client::Api::ConversationResource& conversation);
  void ConversationRemoved(std::string_view conversation_id);
  void ConversationListCreated(const std::vector<Orvo::Client::Api::ConversationResource>& list);
  // Takes the full list as it now stands, not just the conversations that differ.
  void ConversationListChanged(const std::vector<Orvo::Client::Api::ConversationResource>& list);
  void MessageAdded(std::string_view conversation_id,
                    const Orvo::Client::Api::ConversationMessageResource& message);
  void MessagesChanged(std::string_view conversation_id,
                       const std::vector<Orvo::Client::Api::ConversationMessageResource>& list);
  void ParticipantAdded(std::string_view conversation_id,
                        const Orvo::Client::Api::UserResource& participant);
  void ParticipantChanged(std::string_view conversation_id,
                          const Orvo::Client::Api::UserResource& participant);
  // Both ids are needed, since a participant's path lies under its conversation; the same pair
  // that ParticipantAdded used names the same path.
  void ParticipantRemoved(std::string_view conversation_id, uint64_t participant_id);
  void NotificationChanged(const std::string& timestamp);
  void ActiveConversationSet(const Orvo::Client::Api::ActiveConversationResource& active);
  void ActiveConversationCleared();

  void FriendAdded(const Orvo::Client::Api::FriendResource& friend_resource);
  void FriendChanged(const Orvo::Client::Api::FriendResource& friend_resource);
  void FriendRemoved(uint64_t friend_id);
  void FriendListCreated(const std::vector<Orvo::Client::Api::FriendResource>& list);
  void GroupAdded(const Orvo::Client::Api::GroupResource& group);
  void GroupChanged(const Orvo::Client::Api::GroupResource& group);
  // Group ids are 32 bits wide, while friend, request, player and error ids are 64; passing one of
  // those here would narrow it silently.
  void GroupRemoved(uint32_t group_id);
  void FriendRequestAdded(const Orvo::Client::Api::FriendRequestResource& request);
  void FriendRequestChanged(const Orvo::Client::Api::FriendRequestResource& request);
  void FriendRequestRemoved(uint64_t request_id);
  // The request list has a create but no list update; later changes go out one request at a time
  // through the three methods above.
  void FriendRequestListCreated(const std::vector<Orvo::Client::Api::FriendRequestResource>& list);
  void BlockedPlayerAdded(const Orvo::Client::Api::BlockedPlayerResource& player);
  void BlockedPlayerRemoved(uint64_t player_id);
  void BlockedListChanged(const std::vector<Orvo::Client::Api::BlockedPlayerResource>& list);
  void ErrorAdded(const Orvo::Client::Api::ErrorResource& error);
  void ErrorRemoved(uint64_t error_id);

  void OwnPresenceCreated(const Orvo::Client::Api::UserResource& me);
  void OwnPresenceChanged(const Orvo::Client::Api::UserResource& me);
  void SessionChanged(const Orvo::Client::Api::SessionResource& session);
  // Announces the document as a create, while SettingsWritten announces it as an update of the
  // same path.
  void SettingsLoaded(const binding::BindingProperty& document);
  void SettingsWritten(const binding::BindingProperty& document);
  void SettingChanged(std::string_view key, const binding::BindingProperty& value);
  void SettingRemoved(std::string_view key);

 private:
  // Declared for any payload type but defined in the source file, so new events belong there as
  // named methods that call these helpers.
  template <class T>
  void Create(const std::string& uri, const T& payload);
  template <class T>
  void Update(const std::string& uri, const T& payload);
  void Delete(const std::string& uri);

  // Must outlive this object, as each event goes through it. Being a reference, it also rules out
  // assigning one publisher to another.
  runtime::AppModule& module_;
};

}  // namespace arx::chat
