/*
 * Turns each chat change into one create, update or delete event at a resource path. A public
 * method picks the kind of event and gets the path from event_uri, with an id taken from the
 * payload or passed beside it; Create, Update and Delete then ask the module for its remoting
 * client and hand the event over. When that client is null the event is dropped: it is not queued
 * or retried, and the caller is not told. Nothing records what was published, so sending a create
 * before its updates is up to the caller.
 */
#include "chat/core/chat_event_publisher.h"

#include "chat/core/event_uri.h"
#include "runtime/app_module.h"
#include "runtime/remoting_client.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::PluginResourceEventType;

// The body can stay out of the header because the calls that instantiate it are in this file; a
// use from another source file would not link.
template <class T>
void ChatEventPublisher::Create(const std::string& uri, const T& payload) {
  // The client is asked for at each event and not kept, so one that appears or goes away between
  // two events is noticed by the next.
  if (auto* remoting = module_.remoting()) {
    remoting->PublishResourceEvent(PluginResourceEventType::Create, uri, payload);
  }
}

template <class T>
void ChatEventPublisher::Update(const std::string& uri, const T& payload) {
  if (auto* remoting = module_.remoting()) {
    remoting->PublishResourceEvent(PluginResourceEventType::Update, uri, payload);
  }
}

// A deletion carries the path alone, which is why the removal methods take ids and no resource.
void ChatEventPublisher::Delete(const std::string& uri) {
  if (auto* remoting = module_.remoting()) remoting->PublishDeletion(uri);
}

void ChatEventPublisher::ConversationAdded(const ConversationResource& conversation) {
  Create(event_uri::Conversation(conversation.id), conversation);
}
void ChatEventPublisher::ConversationChanged(const ConversationResource& conversation) {
  Update(event_uri::Conversation(conversation.id), conversation);
}
void ChatEventPublisher::ConversationRemoved(std::string_view conversation_id) {
  Delete(event_uri::Conversation(conversation_id));
}
void ChatEventPublisher::ConversationListCreated(const std::vector<ConversationResource>& list) {
  Create(std::string(event_uri::kConversations), list);
}
void ChatEventPublisher::ConversationListChanged(const std::vector<ConversationResource>& list) {
  Update(std::string(event_uri::kConversations), list);
}
// The path needs two ids: the conversation's comes from the caller, the message's from the
// payload. Their pairing is not checked, so a wrong conversation id announces the message under
// that conversation.
void ChatEventPublisher::MessageAdded(std::string_view conversation_id,
                                      const ConversationMessageResource& message) {
  Create(event_uri::ConversationMessage(conversation_id, message.id), message);
}
// Sends the whole list as one update of the collection's path, not one event per message; an empty
// list goes out too.
void ChatEventPublisher::MessagesChanged(std::string_view conversation_id,
                                         const std::vector<ConversationMessageResource>& list) {
  Update(event_uri::ConversationMessages(conversation_id), list);
}
void ChatEventPublisher::ParticipantAdded(std::string_view conversation_id,
                                          const UserResource& participant) {
  Create(event_uri::ConversationParticipant(conversation_id, participant.id), participant);
}
void ChatEventPublisher::ParticipantChanged(std::string_view conversation_id,
                                            const UserResource& participant) {
  Update(event_uri::ConversationParticipant(conversation_id, participant.id), participant);
}
void ChatEventPublisher::ParticipantRemoved(std::string_view conversation_id,
                                            uint64_t participant_id) {
  Delete(event_uri::ConversationParticipant(conversation_id, participant_id));
}
// The payload here is a bare string, not a resource with an id, so the path is fixed.
void ChatEventPublisher::NotificationChanged(const std::string& timestamp) {
  Update(std::string(event_uri::kConversationNotify), timestamp);
}
// Goes out as an update even when no conversation was active before. ActiveConversationCleared
// deletes this same path.
void ChatEventPublisher::ActiveConversationSet(const ActiveConversationResource& active) {
  Update(std::string(event_uri::kActiveConversation), active);
}
void ChatEventPublisher::ActiveConversationCleared() {
  Delete(std::string(event_uri::kActiveConversation));
}

void ChatEventPublisher::FriendAdded(const FriendResource& friend_resource) {
  Create(event_uri::Friend(friend_resource.id), friend_resource);
}
void ChatEventPublisher::FriendChanged(const FriendResource& friend_resource) {
  Update(event_uri::Friend(friend_resource.id), friend_resource);
}
void ChatEventPublisher::FriendRemoved(uint64_t friend_id) { Delete(event_uri::Friend(friend_id)); }
void ChatEventPublisher::FriendListCreated(const std::vector<FriendResource>& list) {
  Create(std::string(event_uri::kFriends), list);
}
void ChatEventPublisher::GroupAdded(const GroupResource& group) {
  Create(event_uri::FriendGroup(group.id), group);
}
void ChatEventPublisher::GroupChanged(const GroupResource& group) {
  Update(event_uri::FriendGroup(group.id), group);
}
void ChatEventPublisher::GroupRemoved(uint32_t group_id) {
  Delete(event_uri::FriendGroup(group_id));
}
void ChatEventPublisher::FriendRequestAdded(const FriendRequestResource& request) {
  Create(event_uri::FriendRequest(request.id), request);
}
void ChatEventPublisher::FriendRequestChanged(const FriendRequestResource& request) {
  Update(event_uri::FriendRequest(request.id), request);
}
void ChatEventPublisher::FriendRequestRemoved(uint64_t request_id) {
  Delete(event_uri::FriendRequest(request_id));
}
void ChatEventPublisher::FriendRequestListCreated(const std::vector<FriendRequestResource>& list) {
  Create(std::string(event_uri::kFriendRequests), list);
}
void ChatEventPublisher::BlockedPlayerAdded(const BlockedPlayerResource& player) {
  Create(event_uri::BlockedPlayer(player.id), player);
}
void ChatEventPublisher::BlockedPlayerRemoved(uint64_t player_id) {
  Delete(event_uri::BlockedPlayer(player_id));
}
// Updates only the path of the list. The events for a single player use that player's own path,
// and neither kind triggers the other.
void ChatEventPublisher::BlockedListChanged(const std::vector<BlockedPlayerResource>& list) {
  Update(std::string(event_uri::kBlockedPlayers), list);
}
void ChatEventPublisher::ErrorAdded(const ErrorResource& error) {
  Create(event_uri::Error(error.id), error);
}
void ChatEventPublisher::ErrorRemoved(uint64_t error_id) { Delete(event_uri::Error(error_id)); }

// The path is fixed and me.id plays no part in it, unlike the participant events, which put the
// same type under its id.
void ChatEventPublisher::OwnPresenceCreated(const UserResource& me) {
  Create(std::string(event_uri::kMe), me);
}
void ChatEventPublisher::OwnPresenceChanged(const UserResource& me) {
  Update(std::string(event_uri::kMe), me);
}
void ChatEventPublisher::SessionChanged(const SessionResource& session) {
  Update(std::string(event_uri::kSession), session);
}
void ChatEventPublisher::SettingsLoaded(const binding::BindingProperty& document) {
  Create(std::string(event_uri::kSettings), document);
}
void ChatEventPublisher::SettingsWritten(const binding::BindingProperty& document) {
  Update(std::string(event_uri::kSettings), document);
}
// Carries the value of one key at that key's own path; the document's path gets no event from this
// call.
void ChatEventPublisher::SettingChanged(std::string_view key,
                                        const binding::BindingProperty& value) {
  Update(event_uri::Setting(key), value);
}
void ChatEventPublisher::SettingRemoved(std::string_view key) { Delete(event_uri::Setting(key)); }

}  // namespace arx::chat
