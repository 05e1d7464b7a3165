// The rooms of group conversations: where they live, and what the player
// sends them (entering, leaving, invitations).
#include "chat/core/chat_plugin_services.h"
#include "chat/core/deployment.h"
#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "chat/domain/friend_address.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using xmpp::QualifiedName;
using xmpp::XmlElement;

namespace {

std::future<Orvo::Client::XmppResult> Answered(Orvo::Client::XmppResult result) {
  std::promise<Orvo::Client::XmppResult> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

}  // namespace

std::string Conversations::RoomDomain(const std::string& type) const {
  std::string configured;
  if (services_.DomainForType(type, &configured) && !configured.empty())
    return configured + "." + std::string(deployment::kChatServiceBaseDomain);
  return std::string(deployment::DefaultRoomDomain(type));
}

xmpp::Jid Conversations::RoomAddress(const std::string& id, const std::string& type) const {
  return xmpp::Jid(id, RoomDomain(type), "");
}

// Entering a room needs the room's answers to the player's presence, which
// this client does not follow yet; until it does every join fails plainly,
// so no conversation ever looks joined without being in its room.
std::future<Conversations::Result> Conversations::Join(const ConversationEntry&) {
  return Answered(Result{false, 501, "cancel", "feature-not-implemented",
                         "Group chat rooms are not available"});
}

std::future<Conversations::Result> Conversations::Exit(const ConversationEntry& conversation,
                                                       std::string* key) {
  if (!sender_.IsOpen()) return Answered(Result::NotConnected());
  const ConversationResource& r = conversation.resource;
  xmpp::Jid room = RoomAddress(r.id, r.type);
  xmpp::Jid occupant(room.Node(), room.Domain(), storage_->OwnName());
  if (room.Node().empty() || !occupant.IsValid()) {
    return Answered(Result::FromReturn(xmpp::XmppReturn::BadArgument, "Failed exit group chat"));
  }
  XmlElement presence(xmpp::kQnPresence);
  presence.SetAttribute(xmpp::kQnTo, occupant.ToString());
  presence.SetAttribute(xmpp::kQnType, "unavailable");
  *key = "muc_exit_" + room.ToString();
  // Registered first: the room may answer before Send returns.
  std::future<Result> answer = pending_.Register(*key);
  xmpp::XmppReturn code = sender_.Send(presence);
  if (code != xmpp::XmppReturn::Ok) {
    pending_.Settle(*key, Result::FromReturn(code, "Failed exit group chat"));
    return answer;
  }
  std::unique_lock<std::recursive_mutex> lock(storage_->mutex());
  if (std::optional<ConversationEntry> stored = storage_->FindConversation(r.id)) {
    stored->room_status = 3;
    storage_->StoreConversationQuietly(*stored);
  }
  return answer;
}

bool Conversations::Invite(const ConversationEntry& conversation, uint64_t invitee) {
  if (!services_.IsConnected() || !sender_.IsOpen()) return false;
  xmpp::Jid to = FriendAddress(invitee);
  const ConversationResource& r = conversation.resource;
  xmpp::Jid room = RoomAddress(r.id, r.type);
  if (!to.IsValid() || !room.IsValid() || conversation.room_status != 2) return false;
  XmlElement message(xmpp::kQnMessage);
  message.SetAttribute(xmpp::kQnTo, room.ToString());
  auto x = std::make_unique<XmlElement>(QualifiedName(kNsMucUser, "x"), true);
  auto invite = std::make_unique<XmlElement>(QualifiedName(kNsMucUser, "invite"));
  invite->SetAttribute(xmpp::kQnTo, to.ToString());
  auto metadata = std::make_unique<XmlElement>(QualifiedName(kNsMucUser, "metadata"));
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string&>{"room_type", r.type}, {"room_name", r.name}}) {
    auto parameter = std::make_unique<XmlElement>(QualifiedName(kNsMucUser, key));
    parameter->SetText(value);
    metadata->AppendChild(std::move(parameter));
  }
  invite->AppendChild(std::move(metadata));
  x->AppendChild(std::move(invite));
  message.AppendChild(std::move(x));
  return sender_.Send(message) == xmpp::XmppReturn::Ok;
}

}  // namespace arx::chat
