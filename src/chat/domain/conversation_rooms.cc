#include "chat/domain/conversation_rooms.h"

#include <algorithm>
#include <map>

#include "chat/core/deployment.h"
#include "chat/core/presence_stanza.h"
#include "chat/core/scrub_xml_text.h"
#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_names.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/conversation_model.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/message_entry.h"
#include "chat/domain/pending_requests.h"
#include "chat/domain/refused_stanza.h"
#include "chat/domain/room_codes.h"
#include "chat/domain/room_configuration.h"
#include "chat/domain/roster.h"
#include "chat/domain/stanza_reading.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using Orvo::Client::Api::ConversationResource;
using Orvo::Client::Api::UserResource;
using xmpp::QualifiedName;
using xmpp::XmlElement;
using Scope = ChatStorage::EditScope;

ConversationRooms::ConversationRooms(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                                     ChatModelServices& services, ConversationModel& model,
                                     PendingRequests& pending)
    : sender_(sender),
      storage_(std::move(storage)),
      services_(services),
      model_(model),
      pending_(pending) {}

std::string ConversationRooms::RoomDomain(const std::string& type) const {
  std::string configured;
  if (services_.DomainForType(type, &configured) && !configured.empty())
    return configured + "." + std::string(deployment::kChatServiceBaseDomain);
  return std::string(deployment::DefaultRoomDomain(type));
}

xmpp::Jid ConversationRooms::RoomAddress(const std::string& id, const std::string& type) const {
  return xmpp::Jid(id, RoomDomain(type), "");
}

std::string ConversationRooms::Nickname() const {
  std::string name = storage_->OwnName();
  if (name.empty()) name = storage_->GetMe().name;
  return name.empty() ? storage_->OwnAddress().Node() : name;
}

std::string ConversationRooms::NicknameIn(const ConversationEntry& room) const {
  return room.nickname.empty() ? Nickname() : room.nickname;
}

bool IsMediatedRoomNotice(const XmlElement& message) {
  if (message.Name().LocalPart() != "message" || message.GetAttribute(xmpp::kQnType) == "error")
    return false;
  const XmlElement* x = message.FindChild(QualifiedName(kNsMucUser, "x"));
  return x != nullptr && (x->FindChild(QualifiedName(kNsMucUser, "invite")) != nullptr ||
                          x->FindChild(QualifiedName(kNsMucUser, "decline")) != nullptr);
}

std::future<ConversationRooms::Result> ConversationRooms::Join(
    const ConversationEntry& conversation, std::string* key) {
  const ConversationResource& r = conversation.resource;
  xmpp::Jid room = RoomAddress(r.id, r.type);
  ConversationEntry entry = conversation;
  entry.address = room.ToString();
  entry.room_status = kRoomOut;
  {
    // A room's conversation lists its messages and occupants from the start, empty or not.
    Scope scope(*storage_);
    if (!storage_->HasMessageList(r.id)) storage_->StoreMessagesQuietly(r.id, {});
    if (!storage_->HasParticipantList(r.id)) storage_->StoreParticipantsQuietly(r.id, {});
  }
  entry.nickname = Nickname();
  storage_->PutConversation(entry);
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  xmpp::Jid occupant(room.Node(), room.Domain(), entry.nickname);
  if (room.Node().empty() || room.Domain().empty() || !occupant.IsValid()) {
    return ReadyResult(
        Result::FromReturn(xmpp::XmppReturn::BadArgument, "Failed to enter group chat"));
  }
  std::unique_ptr<XmlElement> presence = BuildPresenceStanza(storage_->GetMe(), OwnPresenceForm());
  presence->SetAttribute(xmpp::kQnTo, occupant.ToString());
  presence->RemoveAttribute(xmpp::kQnType);
  auto x = std::make_unique<XmlElement>(QualifiedName(kNsMuc, "x"), true);
  if (!r.password.empty()) {
    std::string password = r.password;
    ScrubXmlText(password);
    auto child = std::make_unique<XmlElement>(QualifiedName(kNsMucUser, "password"), true);
    child->SetText(password);
    x->AppendChild(std::move(child));
  }
  presence->AppendChild(std::move(x));
  std::string join_key = "muc_join_" + room.ToString();
  if (key) *key = join_key;
  // Joining before the send: the room may answer before Send returns, and
  // its answer only counts for a room that is being joined.
  std::future<Result> answer = pending_.Register(join_key);
  SetRoomStatus(r.id, kRoomJoining);
  xmpp::XmppReturn code = sender_.Send(*presence);
  if (code != xmpp::XmppReturn::Ok) {
    SetRoomStatus(r.id, kRoomOut);
    pending_.Settle(join_key, Result::FromReturn(code, "Failed to enter group chat"));
  }
  return answer;
}

PresenceForm ConversationRooms::OwnPresenceForm() const {
  return storage_->standard_server() ? PresenceForm::kStandard : PresenceForm::kService;
}

void ConversationRooms::SetRoomStatus(const std::string& id, int32_t status) {
  Scope scope(*storage_);
  if (std::optional<ConversationEntry> stored = storage_->FindConversation(id)) {
    stored->room_status = status;
    storage_->StoreConversationQuietly(*stored);
  }
}

std::future<ConversationRooms::Result> ConversationRooms::Exit(
    const ConversationEntry& conversation, std::string* key) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  const ConversationResource& r = conversation.resource;
  xmpp::Jid room = RoomAddress(r.id, r.type);
  xmpp::Jid occupant(room.Node(), room.Domain(), NicknameIn(conversation));
  if (room.Node().empty() || !occupant.IsValid()) {
    return ReadyResult(Result::FromReturn(xmpp::XmppReturn::BadArgument, "Failed exit group chat"));
  }
  XmlElement presence(xmpp::kQnPresence);
  presence.SetAttribute(xmpp::kQnTo, occupant.ToString());
  presence.SetAttribute(xmpp::kQnType, "unavailable");
  *key = "muc_exit_" + room.ToString();
  // Registered and leaving first: the room may answer before Send returns.
  std::future<Result> answer = pending_.Register(*key);
  std::optional<int32_t> before = conversation.room_status;
  SetRoomStatus(r.id, kRoomLeaving);
  xmpp::XmppReturn code = sender_.Send(presence);
  if (code != xmpp::XmppReturn::Ok) {
    if (before) SetRoomStatus(r.id, *before);
    pending_.Settle(*key, Result::FromReturn(code, "Failed exit group chat"));
  }
  return answer;
}

bool ConversationRooms::Invite(const ConversationEntry& conversation, uint64_t invitee) {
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
    std::string text = value;
    ScrubXmlText(text);
    parameter->SetText(text);
    metadata->AppendChild(std::move(parameter));
  }
  invite->AppendChild(std::move(metadata));
  x->AppendChild(std::move(invite));
  message.AppendChild(std::move(x));
  return sender_.Send(message) == xmpp::XmppReturn::Ok;
}

// Inbound ----------------------------------------------------------------------------

namespace {

// The real address a room shows for an occupant.
xmpp::Jid RealAddressOf(const XmlElement& presence) {
  const XmlElement* x = presence.FindChild(QualifiedName(kNsMucUser, "x"));
  const XmlElement* item = x ? x->FindChild(QualifiedName(kNsMucUser, "item")) : nullptr;
  return item ? xmpp::Jid(item->GetAttribute(xmpp::kQnJid)) : xmpp::Jid();
}

void ApplyRoomPresence(Orvo::Client::Api::UserResource& participant, const PresenceInfo& presence) {
  if (presence.type == "unavailable") {
    participant.availability = "offline";
    return;
  }
  participant.availability = presence.show;
  participant.lastSeenOnlineTimestamp = presence.last_online;
  // A status that is not a payload leaves the game data as it was.
  if (!presence.game_data_read) return;
  participant.icon = 1;
  auto icon = presence.game_data.find("profileIcon");
  if (icon != presence.game_data.end())
    participant.icon = ParseLeadingInt32(icon->second).value_or(1);
  participant.statusMessage = presence.status_message;
  participant.arx = presence.game_data;
}

}  // namespace

bool ConversationRooms::HandleStanza(const XmlElement& stanza) {
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  std::optional<ConversationEntry> room;
  if (from.IsValid()) room = storage_->FindConversationByAddress(from.Bare().ToString());
  // Answers to this client's own requests of a room (history, acknowledgements) go to
  // the requests that wait for them.
  bool answer = stanza.Name() == xmpp::kQnIq;
  if (room && room->resource.type != "chat" && !answer) {
    if (type == "error") {
      HandleRoomError(stanza, *room);
    } else if (stanza.Name() == xmpp::kQnPresence) {
      // A presence of the room itself (a standard server may send one of its own) is no
      // occupant's.
      if (from.Resource().empty()) return true;
      if (IsOwnRoomPresence(stanza)) {
        HandleOwnRoomPresence(stanza, *room);
      } else {
        HandleOccupantPresence(stanza);
      }
    } else if (AnnouncesRealAddresses(stanza)) {
      ShowOwnAddress(*room);
    } else if (stanza.Name() == xmpp::kQnMessage) {
      HandleRoomMessage(stanza);
    }
    return true;
  }
  if (stanza.Name() == xmpp::kQnMessage && IsMediatedRoomNotice(stanza)) {
    // The service's invitations are "normal" with a mark of their own; a standard room's
    // carry no type. A decline from a room the player is not in answers no invitation of the
    // player's: whatever it carries, it is refused (a room named after a friend speaks for
    // nobody, and the player learns of it).
    if ((type.empty() || type == "normal") &&
        stanza.FindChild(QualifiedName(kNsMucUser, "x"))
            ->FindChild(QualifiedName(kNsMucUser, "invite"))) {
      HandleInvitation(stanza);
    } else {
      RefuseNotice(stanza, "a room notice from a room the player is not in");
    }
    return true;
  }
  return false;
}

// The player's other devices may sit in the same room under the same account; only this
// session's own occupant (the room marks it, or names this very resource) moves the state.
bool ConversationRooms::IsOwnRoomPresence(const XmlElement& stanza) const {
  xmpp::Jid real = RealAddressOf(stanza);
  xmpp::Jid own = storage_->OwnAddress();
  if (!real.IsValid() || !real.BareEquals(own)) return false;
  return real.Resource().empty() || real == own || HasRoomStatus(stanza, "110");
}

void ConversationRooms::HandleOwnRoomPresence(const XmlElement& stanza,
                                              const ConversationEntry& conversation) {
  const ConversationResource& r = conversation.resource;
  int32_t next = stanza.GetAttribute(xmpp::kQnType) == "unavailable" ? kRoomOut : kRoomJoined;
  std::optional<RoomAction> action;
  {
    Scope scope(*storage_);
    std::optional<ConversationEntry> stored = storage_->FindConversation(r.id);
    if (!stored || stored->resource.type == "chat" || !stored->room_status) return;
    int32_t current = *stored->room_status;
    if (next == current && next != kRoomJoined) return;
    action = RoomTransition(current, next, false);
    if (!action) return;
    stored->room_status = next;
    storage_->StoreConversationQuietly(*stored);
  }
  std::string room = xmpp::Jid(stanza.GetAttribute(xmpp::kQnFrom)).Bare().ToString();
  uint32_t code = RoomCodeOf(stanza);
  Result failure = Result::FromStanza(stanza);
  switch (*action) {
    case RoomAction::kJoined:
      // A room this join created may let nobody else in until it is configured: the join
      // is done when the room took the configuration.
      if (!IsNewLockedRoom(stanza) || !ConfigureNewRoom(room, conversation))
        pending_.Settle("muc_join_" + room, Result{true, 200, "", "", "ok"});
      HandleOccupantPresence(stanza);
      break;
    case RoomAction::kJoinFailed:
      pending_.Settle("muc_join_" + room, Result{code == 200, code, failure.type, failure.condition,
                                                 std::string(JoinErrorText(code))});
      break;
    case RoomAction::kLeft:
      HandleOccupantPresence(stanza);
      pending_.Settle("muc_exit_" + room, Result{true, 200, "", "", "ok"});
      break;
    case RoomAction::kRemoved: {
      HandleOccupantPresence(stanza);
      std::string reason(LeaveReasonText(code));
      bool awaited = pending_.Settle("muc_exit_" + room,
                                     Result{false, code, failure.type, failure.condition, reason});
      // Nobody asked to leave: the player learns why through the errors.
      if (!awaited) storage_->RecordError(room, code, reason, r.id);
      break;
    }
    case RoomAction::kNone:
      break;
  }
}

// The room shows real addresses from now on, but only in presences it sends from now on: the
// player's presence goes to the room again so that the occupants who knew the player by
// nickname alone learn who it is (each of our occupants does the same for the others).
void ConversationRooms::ShowOwnAddress(const ConversationEntry& room) {
  if (room.room_status != kRoomJoined || !sender_.IsOpen()) return;
  xmpp::Jid address(room.address);
  xmpp::Jid occupant(address.Node(), address.Domain(), NicknameIn(room));
  if (!occupant.IsValid()) return;
  std::unique_ptr<XmlElement> presence = BuildPresenceStanza(storage_->GetMe(), OwnPresenceForm());
  presence->SetAttribute(xmpp::kQnTo, occupant.ToString());
  presence->RemoveAttribute(xmpp::kQnType);
  // Nobody waits for it: a failed send leaves the others where they were.
  (void)sender_.Send(*presence);
}

bool ConversationRooms::ConfigureNewRoom(const std::string& room,
                                         const ConversationEntry& conversation) {
  std::unique_ptr<XmlElement> request = RoomConfigurationRequest(
      room, "muc_config_" + sender_.NextId(), conversation.resource.password);
  return sender_.SendIq(*request, this, nullptr) == xmpp::XmppReturn::Ok;
}

void ConversationRooms::OnIqResponse(xmpp::XmppIqCookie, const XmlElement& response) {
  std::string room = xmpp::Jid(response.GetAttribute(xmpp::kQnFrom)).Bare().ToString();
  if (response.GetAttribute(xmpp::kQnType) == "result") {
    pending_.Settle("muc_join_" + room, Result{true, 200, "", "", "ok"});
    return;
  }
  // The room stays locked to others: the join fails with the room's reason.
  Result failure = Result::FromStanza(response);
  pending_.Settle("muc_join_" + room, failure);
}

void ConversationRooms::HandleOccupantPresence(const XmlElement& stanza) {
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  PresenceInfo presence = ParsePresence(stanza);
  if (storage_->standard_server()) {
    ReadStandardPresence(presence);
    presence.show = StandardAvailability(presence.show);
  }
  xmpp::Jid real = RealAddressOf(stanza);
  uint64_t participant_id = real.IsValid() ? SenderIdOf(real) : 0;
  uint64_t own = storage_->OwnId();
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation =
      storage_->FindConversationByAddress(from.Bare().ToString());
  if (!conversation || conversation->resource.type == "chat") return;
  const std::string& conversation_id = conversation->resource.id;
  if (presence.game_data_too_large) {
    storage_->ReportNotHeld("game-data:" + conversation_id, from.ToString(), "game-data-not-read",
                            GameDataTooLargeText() + " in conversation " + conversation_id);
  }
  std::vector<UserResource> list = storage_->Participants(conversation_id);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const UserResource& u) { return u.id == participant_id; });
  if (it != list.end()) {
    UserResource participant = *it;
    ApplyRoomPresence(participant, presence);
    if (participant_id == own && presence.type != "unavailable") {
      OwnRecord me = storage_->GetMe();
      participant.availability = me.availability;
      participant.statusMessage = me.statusMessage;
    }
    if (participant.availability != "offline") {
      storage_->PutParticipant(conversation_id, participant);
      return;
    }
    if (participant.id != 0) AddSystemMessage(conversation_id, participant.id, "left_room");
    storage_->RemoveParticipant(conversation_id, participant.id);
    return;
  }
  if (presence.type == "unavailable") return;
  // The occupant was known by nickname alone while the room hid real addresses: the entry
  // without an id gives way to the player it turns out to be.
  if (participant_id != 0) {
    auto anonymous = std::find_if(list.begin(), list.end(), [&](const UserResource& u) {
      return u.id == 0 && u.name == from.Resource();
    });
    if (anonymous != list.end()) storage_->RemoveParticipant(conversation_id, 0);
  }
  UserResource participant;
  participant.id = participant_id;
  participant.name = from.Resource();
  participant.icon = 1;
  ApplyRoomPresence(participant, presence);
  if (participant_id == own) {
    OwnRecord me = storage_->GetMe();
    participant.availability = me.availability;
    participant.statusMessage = me.statusMessage;
  }
  // Post-game rooms fill at once as the game ends; nobody is announced.
  bool announce = conversation->resource.type != "postGame";
  // A room past the participants' bound lists nobody new, and tells nobody of them.
  if (!storage_->PutParticipant(conversation_id, participant, announce)) return;
  if (announce) AddSystemMessage(conversation_id, participant.id, "joined_room");
}

void ConversationRooms::AddSystemMessage(const std::string& conversation_id,
                                         uint64_t participant_id, const std::string& body) {
  std::string stanza_id = NewStanzaId();
  MessageEntry message = BuildMessage(FriendAddress(participant_id), stanza_id,
                                      model_.NowTimestamp(), body, "system", false);
  // Notices of one occupant may share a millisecond; the stanza id keeps them apart.
  message.resource.id = stanza_id;
  message.resource.fromId = participant_id;
  model_.AddMessage(conversation_id, std::move(message), true);
}

void ConversationRooms::HandleRoomMessage(const XmlElement& stanza) {
  if (services_.IsChatSilenced()) return;
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  const std::string& nickname = from.Resource();
  const XmlElement* body = ChildInLanguage(stanza, xmpp::kQnBody);
  if (body == nullptr || nickname.empty()) return;
  std::string stanza_id = stanza.GetAttribute(xmpp::kQnId);
  if (stanza_id.empty()) stanza_id = NewStanzaId();
  // A standard room marks the history it replays on a join with the time of each message.
  std::string stamp;
  if (stanza.HasAttribute(kQnStamp)) {
    stamp = stanza.GetAttribute(kQnStamp);
  } else if (std::optional<std::string> delayed = DelayStamp(stanza)) {
    stamp = std::move(*delayed);
  } else {
    stamp = model_.NowTimestamp();
  }
  std::string text = body->GetText();
  std::string type = stanza.GetAttribute(xmpp::kQnType);
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation =
      storage_->FindConversationByAddress(from.Bare().ToString());
  if (!conversation) return;
  const std::string& id = conversation->resource.id;
  xmpp::Jid sender;
  for (const UserResource& participant : storage_->Participants(id)) {
    if (participant.name == nickname) {
      sender = FriendAddress(participant.id);
      break;
    }
  }
  uint64_t sender_id = sender.IsValid() ? FriendIdOf(sender) : 0;
  if (sender_id != 0 && storage_->IsBlocked(sender_id)) return;
  uint64_t own = storage_->OwnId();
  std::string normal = NormalizeTimestamp(stamp);
  // The room reflects the player's own messages back; they are stored already.
  bool echo = storage_->AnyMessage(id, [&](const MessageEntry& stored) {
    return stored.resource.fromId == own &&
           (stored.stanza_id == stanza_id ||
            (stored.resource.body == text && stored.resource.timestamp == normal));
  });
  if (echo) return;
  MessageEntry message = BuildMessage(sender, stanza_id, stamp, text, type, false);
  // Without the occupant's real address, the nick in the room tells senders apart.
  if (!sender.IsValid()) message.sender = from.ToString();
  model_.AddMessage(id, std::move(message), true);
}

void ConversationRooms::RefuseNotice(const XmlElement& stanza, const std::string& why) {
  ReportRefusedStanza(*storage_, "message", stanza.GetAttribute(xmpp::kQnId),
                      stanza.GetAttribute(xmpp::kQnFrom), 403, kRoomNoticeRefused, why);
}

void ConversationRooms::HandleInvitation(const XmlElement& stanza) {
  const XmlElement* x = stanza.FindChild(QualifiedName(kNsMucUser, "x"));
  const XmlElement* invite = x ? x->FindChild(QualifiedName(kNsMucUser, "invite")) : nullptr;
  if (invite == nullptr) return;
  // A standard room names the inviter by the full address it invited from.
  xmpp::Jid inviter = xmpp::Jid(invite->GetAttribute(xmpp::kQnFrom)).Bare();
  uint64_t inviter_id = inviter.IsValid() ? FriendIdOf(inviter) : 0;
  if (inviter_id == 0 || !storage_->FindFriend(inviter_id)) {
    RefuseNotice(stanza, "an invitation from " + inviter.ToString() + ", who is no friend");
    return;
  }
  xmpp::Jid room(stanza.GetAttribute(xmpp::kQnFrom));
  if (!room.IsValid() || room.Node().empty() ||
      room.Domain() != deployment::DefaultRoomDomain("private")) {
    RefuseNotice(stanza, "an invitation to a room of no group conversation");
    return;
  }
  if (storage_->FindConversation(room.Node())) return;
  if (storage_->GroupConversationCount() >= ChatStorage::kMaxGroupConversations) {
    storage_->ReportNotHeld("rooms", inviter.Bare().ToString(), "room-not-joined",
                            "invitation to " + room.ToString() + " not followed: " +
                                std::to_string(ChatStorage::kMaxGroupConversations) +
                                " group conversations held");
    return;
  }
  // Services put the metadata inside the invitation or beside it.
  const XmlElement* metadata = invite->FindChild(QualifiedName(kNsMucUser, "metadata"));
  if (metadata == nullptr) metadata = x->FindChild(QualifiedName(kNsMucUser, "metadata"));
  std::map<std::string, std::string> parameters;
  if (metadata) {
    for (const XmlElement* child = metadata->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      if (!child->GetText().empty()) parameters[child->Name().LocalPart()] = child->GetText();
    }
  }
  ConversationEntry entry;
  ConversationResource& r = entry.resource;
  r.id = room.Node();
  r.type = "private";
  r.name = parameters["room_name"];
  r.password = x->ChildText(QualifiedName(kNsMucUser, "password"));
  r.inviterId = std::to_string(inviter_id);
  r.isMuted = storage_->IsMuted(r.id);
  // Nobody waits for a join the invitation makes: the room's answer moves its state.
  (void)Join(entry);
}

void ConversationRooms::HandleRoomError(const XmlElement& stanza,
                                        const ConversationEntry& conversation) {
  Result failure = Result::FromStanza(stanza);
  failure.code = RoomCodeOf(stanza);
  std::string room = xmpp::Jid(stanza.GetAttribute(xmpp::kQnFrom)).Bare().ToString();
  const std::string& id = stanza.GetAttribute(xmpp::kQnId);
  if (!id.empty()) pending_.Settle(id, failure);
  // A refused join is an error presence without the join's id: it ends the
  // join that is waiting for this room.
  if (stanza.Name() == xmpp::kQnPresence) {
    bool joining = false;
    {
      Scope scope(*storage_);
      std::optional<ConversationEntry> stored =
          storage_->FindConversation(conversation.resource.id);
      if (stored && stored->room_status == kRoomJoining) {
        stored->room_status = kRoomOut;
        storage_->StoreConversationQuietly(*stored);
        joining = true;
      }
    }
    if (joining) {
      pending_.Settle("muc_join_" + room,
                      Result{failure.code == 200, failure.code, failure.type, failure.condition,
                             std::string(JoinErrorText(failure.code))});
    }
  }
  const XmlElement* error = nullptr;
  for (const XmlElement* child = stanza.FirstChildElement(); child != nullptr && !error;
       child = child->NextSiblingElement()) {
    if (child->Name().LocalPart() == "error") error = child;
  }
  if (error != nullptr) {
    storage_->RecordStanzaError(room, failure.code, *error);
  } else {
    storage_->RecordError(room, failure.code, failure.condition, failure.text);
  }
}

}  // namespace arx::chat
