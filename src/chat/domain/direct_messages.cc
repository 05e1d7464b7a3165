#include "chat/domain/direct_messages.h"

#include <optional>
#include <string_view>

#include "chat/core/stanza_sender.h"
#include "chat/core/xmpp_result.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_names.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/conversation_history.h"
#include "chat/domain/conversation_model.h"
#include "chat/domain/conversation_rooms.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/message_entry.h"
#include "chat/domain/refused_stanza.h"
#include "chat/domain/standard_archive.h"
#include "chat/domain/stanza_reading.h"
#include "runtime/log.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using Orvo::Client::Api::ConversationResource;
using xmpp::QualifiedName;
using xmpp::XmlElement;

namespace {

// Game messages travel as markup in the body and are never shown as chat.
constexpr std::string_view kGameMarkup = "<body><msgType>";

const XmlElement* ForwardedMessage(const XmlElement& forwarded) {
  // The copy is in the forward namespace as the service describes it; a
  // stream that keeps it in jabber:client says the same.
  if (const XmlElement* inner = forwarded.FindChild(QualifiedName(kNsForward, "message")))
    return inner;
  return forwarded.FindChild(xmpp::kQnMessage);
}

}  // namespace

DirectMessages::DirectMessages(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                               ChatModelServices& services, ConversationModel& model,
                               ConversationRooms& rooms, const ConversationHistory& history)
    : sender_(sender),
      storage_(std::move(storage)),
      services_(services),
      model_(model),
      rooms_(rooms),
      history_(history) {}

bool DirectMessages::HandleMessage(const XmlElement& stanza) {
  if (!(stanza.Name() == xmpp::kQnMessage)) return false;
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  if (!type.empty() && type != "chat" && type != "normal") return false;
  const XmlElement* carbon = nullptr;
  bool received = false;
  for (const XmlElement* child = stanza.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string& local = child->Name().LocalPart();
    if (child->Name().Namespace() != xmpp::kNsCarbons || (local != "sent" && local != "received"))
      continue;
    received = local == "received";
    if (const XmlElement* forwarded = child->FindChild(QualifiedName(kNsForward, "forwarded")))
      carbon = ForwardedMessage(*forwarded);
    if (carbon == nullptr) return false;
    break;
  }
  // A message may carry its text in several languages: the one of the message is shown.
  const XmlElement* body =
      carbon ? ChildInLanguage(*carbon, QualifiedName(carbon->Name().Namespace(), "body"))
             : ChildInLanguage(stanza, xmpp::kQnBody);
  if (body == nullptr) return false;
  // A room's invitation or decline is no one-to-one message: the rooms take it, and a copy of
  // one from another session of the player's is dropped.
  if (IsMediatedRoomNotice(carbon ? *carbon : stanza)) return carbon != nullptr;

  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  if (!from.IsValid()) return true;
  Intake intake;
  const XmlElement* source = &stanza;
  intake.type = type;
  if (carbon) {
    // Only the player's own account forwards copies of the player's traffic.
    if (!(from == storage_->OwnAddress().Bare())) return true;
    source = carbon;
    if (carbon->HasAttribute(xmpp::kQnType)) intake.type = carbon->GetAttribute(xmpp::kQnType);
    xmpp::Jid inner_from(carbon->GetAttribute(xmpp::kQnFrom));
    // A received copy was sent by the peer; a sent copy went to the peer.
    intake.sender = received ? inner_from : from;
    intake.peer = received ? inner_from : xmpp::Jid(carbon->GetAttribute(xmpp::kQnTo));
  } else {
    intake.sender = from;
    intake.peer = from;
  }
  if (!intake.type.empty() && intake.type != "chat" && intake.type != "normal" &&
      intake.type != "groupchat") {
    return true;
  }
  // A message without a type is a "normal" one, which standard clients send to a contact as
  // they send chat and show as the same conversation: it is one-to-one traffic.
  if (intake.type.empty() || intake.type == "normal") intake.type = "chat";
  // Copies of one message (offline storage, an archive) share this identity.
  intake.stanza_id = MessageIdentity(*source, storage_->OwnAddress().Bare().ToString());
  intake.body = body->GetText();
  // The service stamps what it relays; a standard server marks what it delivers late (offline
  // storage) with the time it took it; a message with neither is as new as its arrival.
  if (source->HasAttribute(kQnStamp)) {
    intake.timestamp = source->GetAttribute(kQnStamp);
  } else if (std::optional<std::string> delayed = DelayStamp(*source)) {
    intake.timestamp = std::move(*delayed);
  } else {
    intake.timestamp = model_.NowTimestamp();
  }
  Receive(intake);
  return true;
}

bool DirectMessages::HandleRefusal(const XmlElement& stanza) {
  if (!(stanza.Name() == xmpp::kQnMessage) || stanza.GetAttribute(xmpp::kQnType) != "error")
    return false;
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  const std::string& id = stanza.GetAttribute(xmpp::kQnId);
  if (!from.IsValid() || id.empty()) return false;
  std::optional<ConversationEntry> conversation =
      storage_->FindConversationByAddress(from.Bare().ToString());
  if (!conversation || conversation->resource.type != "chat") return false;
  const std::string& conversation_id = conversation->resource.id;
  const uint64_t own = storage_->OwnId();
  // Only what the player sent from here is refused to the player; anything else is dropped.
  const bool sent = storage_->AnyMessage(conversation_id, [&](const MessageEntry& message) {
    return message.resource.fromId == own && message.stanza_id == id;
  });
  if (!sent) return true;
  Orvo::Client::XmppResult refused = Orvo::Client::XmppResult::FromStanza(stanza);
  runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
               "message '%s' to conversation '%s' was refused: %s", id.c_str(),
               conversation_id.c_str(), refused.condition.c_str());
  storage_->RecordError(conversation_id, refused.code, refused.condition, refused.text);
  return true;
}

void DirectMessages::Receive(const Intake& intake) {
  const xmpp::Jid& sender = intake.sender;
  if (!sender.IsValid()) return;
  uint64_t sender_id = SenderIdOf(sender);
  bool accepted = sender.BareEquals(storage_->OwnAddress()) ||
                  (sender_id != 0 && storage_->FindFriend(sender_id)) ||
                  (intake.type == "groupchat" && sender.Domain() == rooms_.ClubDomain());
  if (!accepted && sender_id == 0) {
    // A room, another domain or a name of no player: nobody the player talks to one-to-one,
    // whatever its name says.
    ReportRefusedStanza(*storage_, "message", intake.stanza_id, sender.ToString(), 403,
                        kSenderNotAPlayer, sender.Bare().ToString() + " is no player's address");
    return;
  }
  if (!accepted && sender_id != 0 && !storage_->roster_loaded()) {
    // Whether the sender is a friend is not known yet.
    std::lock_guard<std::mutex> guard(held_mutex_);
    Hold(held_, intake);
    return;
  }
  if (!accepted) return;
  if (sender_id != 0 && storage_->IsBlocked(sender_id)) return;
  MessageEntry message =
      BuildMessage(sender, intake.stanza_id, intake.timestamp, intake.body, intake.type, false);
  uint64_t peer_id = SenderIdOf(intake.peer);
  std::string id = peer_id != 0 ? std::to_string(peer_id) : std::string();
  ConversationResource probe;
  probe.id = id;
  probe.type = message.resource.type;
  if (services_.ShouldSilenceConversation(probe)) {
    // Dropped for now: the catch-up after the silence reads them from the
    // archive. A service without one keeps nothing to catch up from (the
    // player was online, so nothing went to offline storage), so they wait here.
    if (history_.ArchiveRefused()) {
      std::lock_guard<std::mutex> guard(held_mutex_);
      Hold(silenced_, intake);
    }
    return;
  }
  if (intake.body.size() > kGameMarkup.size() && intake.body.starts_with(kGameMarkup)) return;
  if (id.empty()) return;
  storage_->ClearClosed(id);
  if (!storage_->FindConversation(id) && !model_.CreateOneToOne(id, 0).ok()) return;
  model_.AddMessage(id, std::move(message), true);
}

void DirectMessages::Hold(std::deque<Intake>& queue, const Intake& intake) {
  if (queue.size() == kMaxHeldMessages) queue.pop_front();
  queue.push_back(intake);
}

void DirectMessages::ReceiveAll(std::deque<Intake>& queue) {
  std::deque<Intake> held;
  {
    std::lock_guard<std::mutex> guard(held_mutex_);
    held.swap(queue);
  }
  for (const Intake& intake : held) Receive(intake);
}

void DirectMessages::OnFriendsKnown() { ReceiveAll(held_); }

void DirectMessages::OnSilenceEnded() { ReceiveAll(silenced_); }

void DirectMessages::OnSessionClosed() {
  std::lock_guard<std::mutex> guard(held_mutex_);
  held_.clear();
  silenced_.clear();
}

bool DirectMessages::Send(const ConversationEntry& conversation, const std::string& stanza_id,
                          const std::string& body) {
  if (!sender_.IsOpen()) return false;
  XmlElement message(xmpp::kQnMessage);
  const ConversationResource& r = conversation.resource;
  if (r.type == "chat") {
    message.SetAttribute(xmpp::kQnTo, conversation.address);
    message.SetAttribute(xmpp::kQnId, stanza_id);
    message.SetAttribute(xmpp::kQnType, r.type);
  } else {
    xmpp::Jid room = rooms_.RoomAddress(r.id, r.type);
    if (!room.IsValid()) return false;
    message.SetAttribute(xmpp::kQnId, stanza_id);
    message.SetAttribute(xmpp::kQnTo, room.ToString());
    message.SetAttribute(xmpp::kQnType, "groupchat");
  }
  auto text = std::make_unique<XmlElement>(xmpp::kQnBody);
  text->SetText(body);
  message.AppendChild(std::move(text));
  return sender_.Send(message) == xmpp::XmppReturn::Ok;
}

}  // namespace arx::chat
