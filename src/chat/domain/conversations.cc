#include "chat/domain/conversations.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/friend_address.h"
#include "runtime/log.h"
#include "runtime/time_text.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using runtime::kLogDbg;
using runtime::kLogWarn;
using xmpp::QualifiedName;
using xmpp::XmlElement;
using Scope = ChatStorage::EditScope;

namespace {

// Game messages travel as markup in the body and are never shown as chat.
constexpr std::string_view kGameMarkup = "<body><msgType>";

bool IsGameLobbyType(const std::string& type) {
  return type == "customGame" || type == "rankedTeam" || type == "teamBuilder" ||
         type == "customTeam" || type == "championSelect" || type == "postGame";
}

// The friend id a one-to-one conversation id names, in its one decimal
// spelling; 0 for anything else.
uint64_t FriendIdOfConversation(const std::string& id) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (error != std::errc() || end != id.data() + id.size() || std::to_string(value) != id) return 0;
  return value;
}

const XmlElement* ForwardedMessage(const XmlElement& forwarded) {
  // The copy is in the forward namespace as the service describes it; a
  // stream that keeps it in jabber:client says the same.
  if (const XmlElement* inner = forwarded.FindChild(QualifiedName(kNsForward, "message")))
    return inner;
  return forwarded.FindChild(xmpp::kQnMessage);
}

}  // namespace

struct Conversations::Intake {
  xmpp::Jid sender;
  xmpp::Jid peer;
  std::string stanza_id;
  std::string body;
  std::string timestamp;
  std::string type;
};

Conversations::Conversations(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                             ChatModelServices& services)
    : sender_(sender), storage_(std::move(storage)), services_(services) {}

size_t Conversations::OutstandingResults() const { return pending_.size(); }

std::string Conversations::notify_timestamp() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return notify_timestamp_;
}

// Session ------------------------------------------------------------------------

void Conversations::OnSessionConnected() {
  std::optional<std::string> active = storage_->ActiveConversation();
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    if (conversation.resource.type != "chat") Join(conversation);
  }
  if (!active) return;
  if (std::optional<ConversationEntry> conversation = storage_->FindConversation(*active)) {
    if (conversation->resource.type == "chat") HandlePostConversation(conversation->resource);
  }
  HandlePutActive(ActiveConversationResource{*active});
}

void Conversations::OnLogout() { SendPendingAcknowledgements(); }

void Conversations::OnSessionClosed() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
  }
  pending_.SettleAll(Result::NotConnected());
}

// Game flow ----------------------------------------------------------------------

void Conversations::DeleteGameConversations() {
  if (cleaning_up_) return;
  cleaning_up_ = true;
  // Each deletion may wait for the service while other host calls run, so
  // the walk goes over a copy and looks every conversation up again.
  std::vector<std::string> ids;
  for (const ConversationEntry& conversation : storage_->Conversations())
    ids.push_back(conversation.resource.id);
  for (const std::string& id : ids) {
    std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
    if (conversation && IsGameLobbyType(conversation->resource.type)) HandleDeleteConversation(id);
  }
  cleaning_up_ = false;
}

void Conversations::CatchUpAfterSilence() {
  RequestRecent(10, 21);
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    if (conversation.resource.type == "club") FetchHistory(conversation);
  }
}

// Settings -----------------------------------------------------------------------

void Conversations::ApplyMutedConversations(std::set<std::string> muted) {
  Scope scope(*storage_);
  storage_->LoadMutedConversations(muted);
  // The conversations change first, then their friends.
  std::vector<FriendEntry> friends;
  for (ConversationEntry conversation : storage_->Conversations()) {
    ConversationResource& r = conversation.resource;
    if (muted.count(r.id) == 0 || r.isMuted) continue;
    r.isMuted = true;
    storage_->UpdateConversation(conversation);
    if (r.type != "chat") continue;
    std::optional<FriendEntry> buddy = storage_->FindFriend(FriendIdOfConversation(r.id));
    if (!buddy || buddy->resource.isP2PConversationMuted) continue;
    buddy->resource.isP2PConversationMuted = true;
    friends.push_back(*buddy);
  }
  for (const FriendEntry& buddy : friends) storage_->PutFriend(buddy);
}

void Conversations::ApplyClosedConversations(std::map<std::string, uint64_t> closed) {
  storage_->LoadClosedConversations(closed);
  std::optional<std::string> active = storage_->ActiveConversation();
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    const ConversationResource& r = conversation.resource;
    auto entry = closed.find(r.id);
    if (entry == closed.end() || r.id == active || !r.lastMessage) continue;
    std::optional<int64_t> last = TimestampMillis(r.lastMessage->timestamp);
    if (last && static_cast<int64_t>(entry->second) > *last) DeleteLocally(r.id, false);
  }
}

// Conversations --------------------------------------------------------------------

Conversations::CreateOutcome Conversations::CreateOneToOne(const std::string& id, uint64_t unread) {
  uint64_t friend_id = FriendIdOfConversation(id);
  xmpp::Jid address = FriendAddress(friend_id);
  if (!address.IsValid()) return CreateOutcome::kNotFriend;
  Scope scope(*storage_);
  if (storage_->FindConversation(id)) return CreateOutcome::kExists;
  std::optional<FriendEntry> buddy = storage_->FindFriend(friend_id);
  if (!buddy) return CreateOutcome::kNotFriend;
  ConversationEntry entry;
  ConversationResource& r = entry.resource;
  r.id = id;
  r.name = buddy->resource.name;
  r.type = "chat";
  r.isMuted = storage_->IsMuted(id);
  r.unreadMessageCount = unread;
  entry.address = address.ToString();
  if (!storage_->HasMessageList(id)) storage_->StoreMessagesQuietly(id, {});
  UserResource player = storage_->GetMe();
  player.id = storage_->OwnId();
  if (player.name.empty()) player.name = storage_->OwnName();
  storage_->StoreParticipantsQuietly(id, {player, ChatStorage::ParticipantOf(buddy->resource)});
  storage_->PutConversation(entry);
  return CreateOutcome::kCreated;
}

bool Conversations::Close(const ConversationEntry& conversation) {
  const std::string& id = conversation.resource.id;
  const std::string& type = conversation.resource.type;
  if (type == "chat" || type == "club") {
    storage_->SetClosed(id, static_cast<uint64_t>(runtime::TimeText::NowUnixMillis()));
    return true;
  }
  if (storage_->ClosedConversations().count(id) == 0) return false;
  storage_->ClearClosed(id);
  return true;
}

void Conversations::DeleteLocally(const std::string& id, bool close) {
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return;
  if (close) Close(*conversation);
  storage_->RemoveConversation(id);
  storage_->ClearActiveConversation(id);
}

// Messages -----------------------------------------------------------------------

bool Conversations::HandleMessage(const XmlElement& stanza) {
  if (!(stanza.Name() == xmpp::kQnMessage)) return false;
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  if (!type.empty() && type != "chat" && type != "normal") return false;
  const XmlElement* carbon = nullptr;
  bool received = false;
  for (const XmlElement* child = stanza.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string& local = child->Name().LocalPart();
    if (child->Name().Namespace() != kNsCarbons || (local != "sent" && local != "received"))
      continue;
    received = local == "received";
    if (const XmlElement* forwarded = child->FindChild(QualifiedName(kNsForward, "forwarded")))
      carbon = ForwardedMessage(*forwarded);
    if (carbon == nullptr) return false;
    break;
  }
  const XmlElement* body =
      carbon ? carbon->FindChild(QualifiedName(carbon->Name().Namespace(), "body"))
             : stanza.FindChild(xmpp::kQnBody);
  if (body == nullptr) return false;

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
  intake.stanza_id = source->GetAttribute(xmpp::kQnId);
  intake.body = body->GetText();
  static const QualifiedName kStamp("", "stamp");
  // The service stamps what it relays; a message without a stamp is as new
  // as its arrival.
  intake.timestamp = source->HasAttribute(kStamp) ? source->GetAttribute(kStamp) : NowTimestamp();
  Receive(intake);
  return true;
}

void Conversations::Receive(const Intake& intake) {
  const xmpp::Jid& sender = intake.sender;
  if (!sender.IsValid()) return;
  uint64_t sender_id = FriendIdOf(sender);
  bool accepted = sender.BareEquals(storage_->OwnAddress()) ||
                  (sender_id != 0 && storage_->FindFriend(sender_id)) ||
                  (intake.type == "groupchat" && sender.Domain() == ClubDomain());
  if (!accepted) return;
  if (sender_id != 0 && storage_->IsBlocked(sender_id)) return;
  MessageEntry message =
      BuildMessage(sender, intake.stanza_id, intake.timestamp, intake.body, intake.type, false);
  uint64_t peer_id = FriendIdOf(intake.peer);
  std::string id = peer_id != 0 ? std::to_string(peer_id) : std::string();
  ConversationResource probe;
  probe.id = id;
  probe.type = message.resource.type;
  if (services_.ShouldSilenceConversation(probe)) return;
  if (intake.body.size() > kGameMarkup.size() && intake.body.starts_with(kGameMarkup)) return;
  if (id.empty()) return;
  storage_->ClearClosed(id);
  if (!storage_->FindConversation(id) && CreateOneToOne(id, 0) == CreateOutcome::kNotFriend) return;
  AddMessage(id, std::move(message), true);
}

bool Conversations::SendChatMessage(const ConversationEntry& conversation,
                                    const std::string& stanza_id, const std::string& body) {
  if (!sender_.IsOpen()) return false;
  XmlElement message(xmpp::kQnMessage);
  const ConversationResource& r = conversation.resource;
  if (r.type == "chat") {
    message.SetAttribute(xmpp::kQnTo, conversation.address);
    message.SetAttribute(xmpp::kQnId, stanza_id);
    message.SetAttribute(xmpp::kQnType, r.type);
  } else {
    xmpp::Jid room = RoomAddress(r.id, r.type);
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

void Conversations::AddMessage(const std::string& conversation_id, MessageEntry message,
                               bool publish) {
  Scope scope(*storage_);
  const uint64_t own = storage_->OwnId();
  const bool active = storage_->ActiveConversation() == conversation_id;
  std::optional<MessageEntry> added = storage_->AddMessage(
      conversation_id, std::move(message),
      [&](ConversationEntry& conversation, const std::vector<MessageEntry>& list, bool replaced) {
        const MessageResource& m = list.back().resource;
        ConversationResource& r = conversation.resource;
        bool traffic = IsConversationTraffic(m.type);
        if (traffic) r.lastMessage = m;
        if (active || m.fromId == own) {
          r.unreadMessageCount = 0;
          MarkRead(conversation, list);
        } else if (traffic && !replaced) {
          // A copy delivered again was counted when it first came (or read since).
          r.unreadMessageCount += 1;
        }
      },
      publish);
  if (!added || !publish) return;
  std::optional<ConversationEntry> conversation = storage_->FindConversation(conversation_id);
  std::string notify = conversation ? NotifyFor(*conversation, *added) : std::string();
  if (!notify.empty()) storage_->AfterRelease([this, notify] { NotifyChanged(notify); });
}

bool Conversations::MarkRead(ConversationEntry& conversation,
                             const std::vector<MessageEntry>& list) const {
  // The newest message is the one with the latest stamp, wherever it was
  // filed; read state only moves forward, since a read mark of another
  // client may be ahead of what this one holds.
  for (const MessageEntry& entry : list) {
    const auto& m = entry.resource;
    if (!IsConversationTraffic(m.type) || m.timestamp.empty()) continue;
    if (conversation.last_read_timestamp < m.timestamp)
      conversation.last_read_timestamp = m.timestamp;
  }
  if (conversation.resource.unreadMessageCount == 0) return false;
  conversation.resource.unreadMessageCount = 0;
  return true;
}

uint64_t Conversations::CountUnread(const ConversationEntry& conversation,
                                    const std::vector<MessageEntry>& list) const {
  uint64_t own = storage_->OwnId();
  uint64_t count = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto& m = it->resource;
    if (m.timestamp <= conversation.last_read_timestamp) break;
    bool traffic = IsConversationTraffic(m.type);
    if (traffic && m.fromId == own) break;
    if (traffic) ++count;
  }
  return count;
}

bool Conversations::RaiseReadTime(ConversationEntry& conversation, const std::string& read) const {
  std::string normal = NormalizeTimestamp(read);
  bool raised = false;
  if (conversation.last_ack_timestamp < normal) {
    conversation.last_ack_timestamp = normal;
    raised = true;
  }
  if (conversation.last_read_timestamp < normal) {
    conversation.last_read_timestamp = normal;
    raised = true;
  }
  return raised;
}

std::string Conversations::NotifyFor(const ConversationEntry& conversation,
                                     const MessageEntry& message) {
  const ConversationResource& r = conversation.resource;
  if (!IsConversationTraffic(message.resource.type) ||
      message.resource.fromId == storage_->OwnId() || r.isMuted) {
    return {};
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // A one-to-one conversation notifies once per run of the plugin.
  if (r.type == "chat" && !notified_.insert(r.id).second) return {};
  notify_timestamp_ = NowTimestamp();
  return notify_timestamp_;
}

void Conversations::MarkReadAndPublish(const std::string& id) {
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return;
  if (MarkRead(*conversation, storage_->MessageEntries(id))) {
    storage_->UpdateConversation(*conversation);
  } else {
    storage_->StoreConversationQuietly(*conversation);
  }
}

// Read marks and acknowledgements ---------------------------------------------------

bool Conversations::IsPlayer(const std::string& address) const {
  xmpp::Jid jid(address);
  return jid.IsValid() && jid.BareEquals(storage_->OwnAddress());
}

bool Conversations::HandleRoomStanza(const XmlElement& stanza) {
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  if (stanza.Name() == xmpp::kQnIq && type == "set" &&
      stanza.FindChild(QualifiedName(kNsArchiveRead, "query"))) {
    HandleReadMark(stanza);
    return true;
  }
  if (DispatchRoomStanza(stanza)) return true;
  if (type != "error") return false;
  if (!stanza.FindChild(QualifiedName(kNsArchive, "query")) &&
      !stanza.FindChild(QualifiedName(kNsArchive, "remove")) &&
      !stanza.FindChild(QualifiedName(kNsArchiveRead, "query"))) {
    return false;
  }
  const std::string& id = stanza.GetAttribute(xmpp::kQnId);
  xmpp::Jid own = storage_->OwnAddress();
  bool may_answer = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto request = requests_.find(id);
    if (request != requests_.end()) {
      // Only the service, or the room that was asked, fails a request; an
      // error from anyone else would end a request it never saw.
      const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
      xmpp::Jid sender(from);
      may_answer = from.empty() || sender == own.Bare() ||
                   sender == xmpp::Jid("", own.Domain(), "") ||
                   sender == xmpp::Jid(request->second.to);
      if (may_answer) requests_.erase(request);
    }
  }
  if (may_answer) pending_.Settle(id, Result::FromStanza(stanza));
  return true;
}

void Conversations::HandleReadMark(const XmlElement& stanza) {
  const XmlElement* query = stanza.FindChild(QualifiedName(kNsArchiveRead, "query"));
  const std::string& type = query->GetAttribute(xmpp::kQnType);
  const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
  QualifiedName reader_name(kNsArchiveRead, "reader");
  static const QualifiedName kRead("", "read");
  static const QualifiedName kWith("", "with");
  if (type == "chat") {
    // The player's own read state comes from the player's own account.
    if (!from.empty() && !(xmpp::Jid(from) == storage_->OwnAddress().Bare())) return;
    for (const XmlElement* item = query->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
      if (item->Name() != QualifiedName(kNsArchiveRead, "item")) continue;
      const XmlElement* reader = item->FindChild(reader_name);
      if (reader == nullptr || !IsPlayer(reader->GetAttribute(xmpp::kQnJid))) continue;
      xmpp::Jid with(item->GetAttribute(kWith));
      if (!with.IsValid()) continue;
      ApplyReadMark(with.Bare().ToString(), "chat", reader->GetAttribute(kRead));
    }
  } else if (type == "groupchat") {
    xmpp::Jid room(from);
    std::optional<ConversationEntry> club = storage_->FindConversationByAddress(room.ToString());
    if (!room.IsValid() || !room.IsBare() || !club || club->resource.type != "club") return;
    const XmlElement* reader = query->FindChild(reader_name);
    if (reader == nullptr || !IsPlayer(reader->GetAttribute(xmpp::kQnJid))) return;
    ApplyReadMark(room.ToString(), "club", reader->GetAttribute(kRead));
  } else {
    runtime::Log(kLogWarn, kLogDbg, "unsupported chat type for message acknowledgement: %s",
                 type.c_str());
  }
}

void Conversations::ApplyReadMark(const std::string& address, const std::string& type,
                                  const std::string& read) {
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(address);
  if (!conversation || conversation->resource.type != type) return;
  const std::string& id = conversation->resource.id;
  if (storage_->ActiveConversation() == id) return;
  RaiseReadTime(*conversation, read);
  conversation->resource.unreadMessageCount =
      CountUnread(*conversation, storage_->MessageEntries(id));
  storage_->UpdateConversation(*conversation);
}

void Conversations::StartAckTimer() {
  ack_timer_running_ = true;
  services_.StartTimer(kAckTimer, kAckPeriodSeconds, [this] { SendPendingAcknowledgements(); });
}

void Conversations::StopAckTimerAndSendPending() {
  if (!ack_timer_running_) return;
  ack_timer_running_ = false;
  services_.CancelTimer(kAckTimer);
  SendPendingAcknowledgements();
}

void Conversations::SendPendingAcknowledgements() {
  std::map<std::string, std::string> reads;
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    if (conversation.last_ack_timestamp < conversation.last_read_timestamp)
      reads[conversation.address] = conversation.last_read_timestamp;
  }
  std::map<std::string, std::string> batch;
  std::string club = ClubDomain();
  for (const auto& [address, read] : reads) {
    std::string domain = xmpp::Jid(address).Domain();
    if (domain == kBaseDomain) {
      batch.emplace(address, read);
    } else if (domain == club) {
      SendMUCAck(address, read);
    }
  }
  if (!batch.empty()) SendP2PAcks(batch);
}

namespace {

std::unique_ptr<XmlElement> Acknowledge(const std::string& read, const std::string* with) {
  auto acknowledge = std::make_unique<XmlElement>(QualifiedName(kNsArchiveRead, "acknowledge"));
  acknowledge->SetAttribute(QualifiedName("", "read"), ServerTimestamp(read));
  if (with) acknowledge->SetAttribute(QualifiedName("", "with"), *with);
  return acknowledge;
}

}  // namespace

void Conversations::SendP2PAcks(const std::map<std::string, std::string>& reads) {
  if (!sender_.IsOpen()) return;
  if (reads.empty()) {
    runtime::Log(kLogWarn, kLogDbg,
                 "SendP2PAcks given an empty set of conversations to acknowledge!");
    return;
  }
  ArchiveRequest request;
  request.kind = RequestKind::kAck;
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsArchiveRead, "query"), true);
  for (const auto& [address, read] : reads) {
    if (xmpp::Jid(address).Domain() != kBaseDomain) {
      runtime::Log(kLogWarn, kLogDbg, "SendP2PAcks given a non P2P conversation to acknowledge: %s",
                   address.c_str());
      return;
    }
    query->AppendChild(Acknowledge(read, &address));
    request.reads.emplace_back(address, read);
  }
  std::string id = "msg_ack_req_" + sender_.NextId();
  std::string own = storage_->OwnAddress().Bare().ToString();
  request.to = own;
  bool sent = false;
  SendArchiveIq(id, "set", own, std::move(query), std::move(request),
                "failed to send all P2P chat message acknowledges", &sent);
  if (!sent) {
    runtime::Log(kLogWarn, kLogDbg,
                 "failed to send all P2P chat message acknowledges, request ID: %s", id.c_str());
  }
}

void Conversations::SendMUCAck(const std::string& room, const std::string& read) {
  if (xmpp::Jid(room).Domain() != ClubDomain()) {
    runtime::Log(kLogWarn, kLogDbg, "SendMUCAck given a non club conversation to acknowledge: %s",
                 room.c_str());
    return;
  }
  if (!sender_.IsOpen()) return;
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsArchiveRead, "query"), true);
  query->AppendChild(Acknowledge(read, nullptr));
  ArchiveRequest request;
  request.kind = RequestKind::kAck;
  request.to = room;
  request.reads.emplace_back(room, read);
  bool sent = false;
  SendArchiveIq("msg_ack_req_" + sender_.NextId(), "set", room, std::move(query),
                std::move(request), "failed to send club group chat message acknowledge", &sent);
  if (!sent) {
    runtime::Log(kLogWarn, kLogDbg, "failed to send club group chat message acknowledge: %s",
                 room.c_str());
  }
}

// The service now knows of these reads; the job stops sending them.
void Conversations::AcknowledgeSent(const ArchiveRequest& request) {
  Scope scope(*storage_);
  for (const auto& [address, read] : request.reads) {
    std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(address);
    if (!conversation || !(conversation->last_ack_timestamp < read)) continue;
    conversation->last_ack_timestamp = read;
    storage_->StoreConversationQuietly(*conversation);
  }
}

}  // namespace arx::chat
