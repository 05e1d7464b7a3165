#include "chat/domain/conversations.h"

#include <optional>
#include <utility>

#include "chat/core/scrub_xml_text.h"
#include "chat/core/stanza_limits.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/message_entry.h"
#include "chat/domain/sanitizer_client.h"
#include "runtime/log.h"

namespace arx::chat {

using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;

namespace {

const ChatFailure kNotFound{ChatError::kNotFound, "Conversation not found"};
const ChatFailure kIdNotFound{ChatError::kNotFound, "Conversation ID not found"};
const ChatFailure kNoActive{ChatError::kNotFound, "No active conversation set"};
const ChatFailure kCreateFailed{ChatError::kFailed, "Failed to create conversation"};
const ChatFailure kBadRoomId{ChatError::kInvalid, "Invalid conversation ID"};
const ChatFailure kTooManyRooms{ChatError::kConflict, "Too many group conversations"};

// Picks what DeleteGameConversations removes. "chat" and "club" are not in the list, so friends'
// chats and clubs survive the start of a game.
bool IsGameLobbyType(const std::string& type) {
  return type == "customGame" || type == "rankedTeam" || type == "teamBuilder" ||
         type == "customTeam" || type == "championSelect" || type == "postGame";
}

}  // namespace

// Members are built in the order the header declares them, not the order written here. pending_
// stands before the model and the units there, so it exists when rooms_ and history_ take a
// reference to it; likewise model_ precedes rooms_, and both precede history_ and messages_. The
// clock lambda keeps a reference to services, which therefore has to outlive this object.
Conversations::Conversations(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                             ChatModelServices& services)
    : sender_(sender),
      storage_(storage),
      services_(services),
      model_(storage, [&services] { return services.NowMillis(); }),
      rooms_(sender, storage, services, model_, pending_),
      history_(sender, storage, services, model_, rooms_, pending_),
      messages_(sender, storage, services, model_, rooms_, history_),
      unsent_(sender, storage) {}

// The sanitizer works on a list, so a single conversation is wrapped in a vector of one and moved
// out again. front() needs that element to be still there after the call.
Conversations::ConversationResource Conversations::Sanitized(ConversationResource conversation) {
  std::vector<ConversationResource> one{std::move(conversation)};
  // Unfiltered when the sanitizer does not answer.
  (void)SanitizeConversations(services_, one);
  return std::move(one.front());
}

// Operations ----------------------------------------------------------------------

ChatResult<std::vector<Conversations::ConversationResource>> Conversations::List() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::vector<ConversationResource> list = storage_->ConversationResources();
  // Unfiltered when the sanitizer does not answer.
  (void)SanitizeConversations(services_, list);
  return list;
}

ChatResult<Conversations::ConversationResource> Conversations::Create(
    ConversationResource conversation) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  const ChatFailure exists{ChatError::kConflict, "Conversation already exists"};
  // Ids are unique across types: a room named like a stored conversation of
  // another type would otherwise replace it.
  if (storage_->FindConversation(conversation.id)) return exists;
  if (conversation.type != "chat") {
    // A room's id is the node of its address: one that makes no address (an '@', a '/', too
    // long) is the request's fault, not the service's.
    xmpp::Jid room = rooms_.RoomAddress(conversation.id, conversation.type);
    if (!room.IsValid() || room.Node().empty() ||
        !xmpp::Jid(room.Node(), room.Domain(), storage_->OwnName()).IsValid()) {
      return kBadRoomId;
    }
    if (storage_->GroupConversationCount() >= ChatStorage::kMaxGroupConversations)
      return kTooManyRooms;
  }
  storage_->ClearClosed(conversation.id);
  if (conversation.type != "chat") return CreateGroup(std::move(conversation));
  ChatResult<bool> created =
      model_.CreateOneToOne(conversation.id, conversation.unreadMessageCount);
  if (!created.ok()) return created.failure();
  if (!created.value()) return exists;
  std::optional<ConversationEntry> stored = storage_->FindConversation(conversation.id);
  if (!stored) return kCreateFailed;
  return Sanitized(stored->resource);
}

// Joins the room, waits for its answer and reads the conversation back from the store, because the
// room's answer may have changed the entry meanwhile. The entry built here only seeds the join.
ChatResult<Conversations::ConversationResource> Conversations::CreateGroup(
    ConversationResource conversation) {
  ConversationEntry entry;
  entry.resource = conversation;
  // The muted flag comes from the store, and the unread count and last message start empty,
  // whatever the caller put into those fields.
  entry.resource.isMuted = storage_->IsMuted(conversation.id);
  entry.resource.unreadMessageCount = 0;
  entry.resource.lastMessage.reset();
  entry.address = rooms_.RoomAddress(conversation.id, conversation.type).ToString();
  std::string key;
  ChatResult<> joined = AwaitAnswer(services_, rooms_.Join(entry, &key));
  if (joined.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred creating/joining conversation: %s",
                 conversation.id.c_str());
    // The wait is over: a late answer finds nothing to settle.
    if (!key.empty()) pending_.Settle(key, Orvo::Client::XmppResult());
    return joined.failure();
  }
  // Join has already stored the room, so a join that fails takes it out again. A timeout has
  // returned above and does not come through here.
  if (!joined.ok()) {
    model_.DeleteLocally(conversation.id);
    return joined.failure();
  }
  std::optional<ConversationEntry> stored = storage_->FindConversation(conversation.id);
  // Silenced chat is answered as a failed creation even after a successful join, and the history
  // is then not fetched.
  if (!stored || services_.IsChatSilenced()) return kCreateFailed;
  history_.FetchHistory(*stored);
  return Sanitized(stored->resource);
}

ChatResult<Conversations::ConversationResource> Conversations::Get(const std::string& id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return kIdNotFound;
  return Sanitized(conversation->resource);
}

ChatResult<Conversations::ConversationResource> Conversations::Update(
    const std::string& id, const ConversationResource& updated) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> before = storage_->FindConversation(id);
  if (!before) return kIdNotFound;
  // The model is called only when the flag really changes, so sending the current value again has
  // no effect.
  if (updated.isMuted != before->resource.isMuted) model_.SetMuted(id, updated.isMuted);
  return Sanitized(before->resource);
}

// A one-to-one chat is acknowledged and dropped without waiting. A room is left first, and its
// conversation goes only once the room has answered or the wait has timed out.
ChatResult<> Conversations::Delete(const std::string& id) {
  // Without a session nothing can be told to the service: the conversation
  // just goes.
  if (!services_.IsConnected()) {
    // No lookup comes first, so an unknown id is answered with success here, while with a session
    // it is kNotFound.
    model_.DeleteLocally(id);
    return {};
  }
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return kNotFound;
  // Refers into the local copy, so it stays valid after DeleteLocally has removed the stored
  // entry.
  const ConversationResource& r = conversation->resource;
  // With a last read at 500 and a last acknowledgement at 300 one is due; with both at 500 nothing
  // is sent.
  bool unacknowledged = conversation->last_ack_timestamp < conversation->last_read_timestamp;
  if (r.type == "chat") {
    if (unacknowledged)
      history_.SendP2PAck(conversation->address, conversation->last_read_timestamp);
    model_.DeleteLocally(id);
    return {};
  }
  xmpp::Jid room = rooms_.RoomAddress(r.id, r.type);
  // Among rooms only clubs are acknowledged, and this has to happen before the exit below.
  if (unacknowledged && r.type == "club")
    history_.SendMUCAck(room.ToString(), conversation->last_read_timestamp);
  std::string key;
  ChatResult<> left = AwaitAnswer(services_, rooms_.Exit(*conversation, &key));
  // Unlike a refusal, a missing answer counts as having left: the request is given up, the
  // conversation goes and the caller sees success.
  if (left.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred leaving group chat: %s, %s", id.c_str(),
                 room.Domain().c_str());
    if (!key.empty()) pending_.Settle(key, Orvo::Client::XmppResult());
    model_.DeleteLocally(id);
    return {};
  }
  // A room that refuses the exit keeps its conversation.
  if (!left.ok()) return left;
  model_.DeleteLocally(id);
  return {};
}

ChatResult<> Conversations::Close(const std::string& id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return kNotFound;
  // The model reports only true or false, so both reasons for a refusal share one error text.
  if (!model_.Close(*conversation)) {
    return ChatFailure{ChatError::kInvalid,
                       "conversation already open or not of correct type to close"};
  }
  return {};
}

ChatResult<std::vector<Conversations::MessageResource>> Conversations::Messages(
    const std::string& id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  // Asking for the list itself tells an unknown id from a conversation without messages, which is
  // answered with an empty list.
  if (!storage_->HasMessageList(id)) return kNotFound;
  std::vector<MessageResource> messages = storage_->Messages(id);
  // Unfiltered when the sanitizer does not answer.
  (void)SanitizeMessages(services_, messages);
  return messages;
}

ChatResult<> Conversations::WriteMessages(const std::string& id, MessageListWriter& list) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  if (!storage_->VisitMessages(
          id, [&](size_t count) { list.Start(count); },
          [&](const MessageResource& message) { list.Add(message); })) {
    return kNotFound;
  }
  // Unfiltered when the sanitizer does not answer.
  (void)SanitizeNativeMessages(services_, list);
  return {};
}

ChatResult<Conversations::MessageResource> Conversations::Send(const std::string& id,
                                                               MessageResource body) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return kNotFound;
  std::string text = body.body;
  // What cannot go into a stanza goes as blanks, here as on the wire.
  (void)ScrubXmlText(text);
  // Refused before anything changes: the service would end the stream for it.
  if (!BodyFitsInStanza(text)) return ChatFailure{ChatError::kTooLarge, "Message too large"};
  storage_->ClearClosed(id);
  std::string stanza_id = NewStanzaId();
  std::string type = body.type.empty() ? "chat" : body.type;
  // Conversation traffic leaves as the conversation's own kind of stanza, whichever of the two
  // names the caller used (a room's console posts "groupchat"); other types are only stored.
  bool traffic = type == "chat" || type == "groupchat";
  if (traffic && !messages_.Send(*conversation, stanza_id, text)) {
    runtime::Log(kLogWarn, kLogDbg,
                 conversation->resource.type == "chat" ? "failed sending a chat message"
                                                       : "failed sending group chat message");
    return ChatFailure{ChatError::kFailed, "Error sending chat message"};
  }
  MessageEntry message =
      BuildMessage(storage_->OwnAddress(), stanza_id, model_.NowTimestamp(), text, type, false);
  message.resource.id = stanza_id;
  MessageResource answer = message.resource;
  model_.AddMessage(id, std::move(message), true);
  std::vector<MessageResource> one{std::move(answer)};
  // Unfiltered when the sanitizer does not answer.
  (void)SanitizeMessages(services_, one);
  return std::move(one.front());
}

// The service clears first. On any failure, a timeout included, the local messages stay, so the
// two sides do not drift apart through a request that was refused.
ChatResult<> Conversations::ClearMessages(const std::string& id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return kNotFound;
  if (conversation->resource.type != "chat")
    return ChatFailure{ChatError::kConflict, "Group conversations cannot be cleared"};
  ChatResult<> cleared = AwaitAnswer(services_, history_.ClearHistory(*conversation));
  // A timeout only adds a log line; it then returns through the same check as every other failure.
  if (cleared.Is(ChatError::kTimeout)) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred deleting conversation messages: %s",
                 id.c_str());
  }
  if (!cleared.ok()) return cleared;
  storage_->ClearClosed(id);
  model_.ClearMessages(id);
  return {};
}

ChatResult<std::vector<Conversations::UserResource>> Conversations::Participants(
    const std::string& id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  if (!storage_->HasParticipantList(id)) return kNotFound;
  return storage_->Participants(id);
}

ChatResult<> Conversations::Invite(const std::string& id, const UserResource& invitee) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return kNotFound;
  // An invitation goes out only from a room the player is in.
  if (!rooms_.Invite(*conversation, invitee.id))
    return ChatFailure{ChatError::kConflict, "Invitation could not be sent"};
  return {};
}

ChatResult<Conversations::ActiveConversationResource> Conversations::Active() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<std::string> active = storage_->ActiveConversation();
  if (!active) return kNoActive;
  return ActiveConversationResource{*active};
}

ChatResult<> Conversations::Activate(const ActiveConversationResource& active) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(active.id);
  if (!conversation) return ChatFailure{ChatError::kNotFound, "Conversation does not exist"};
  model_.Activate(active.id);
  const ConversationResource& r = conversation->resource;
  // history_loaded comes from the copy taken before the activation. A conversation whose history
  // is already loaded is not fetched again, nor is one whose sender is to be silenced.
  if (!conversation->history_loaded && !services_.ShouldSilenceSender(r.name, r.type))
    history_.FetchHistory(*conversation);
  return {};
}

ChatResult<> Conversations::Deactivate() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  if (!storage_->ActiveConversation()) return kNoActive;
  storage_->ClearActiveConversation();
  return {};
}

// Session ------------------------------------------------------------------------

void Conversations::OnSessionConnected() {
  // Read before the rooms are joined, so the conversation set again below is the one that was
  // active at this point.
  std::optional<std::string> active = storage_->ActiveConversation();
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    // Nobody waits: the room's answer moves its state.
    if (conversation.resource.type != "chat") (void)rooms_.Join(conversation);
  }
  if (!active) return;
  // Both go again as the client would ask; what they answer changes nothing here.
  if (std::optional<ConversationEntry> conversation = storage_->FindConversation(*active)) {
    if (conversation->resource.type == "chat") (void)Create(conversation->resource);
  }
  (void)Activate(ActiveConversationResource{*active});
}

void Conversations::OnLogout() { history_.SendPendingAcknowledgements(); }

void Conversations::OnSessionClosed() {
  history_.OnSessionClosed();
  messages_.OnSessionClosed();
  // Ends the waits in CreateGroup and Delete at once with a failure, instead of letting them run
  // into their timeout.
  pending_.SettleAll(Orvo::Client::XmppResult::NotConnected());
}

void Conversations::RequestRecentConversations() { history_.RequestRecent(10, 21); }

void Conversations::CatchUp() {
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    // Rooms are left out here; OnSessionConnected joins them again instead.
    if (conversation.resource.type == "chat") history_.CatchUp(conversation);
  }
}

// Game flow ----------------------------------------------------------------------

void Conversations::DeleteGameConversations() {
  // A call that comes in while a Delete below is waiting returns at once and leaves the work to
  // the walk already running. That walk covers only the ids it collected at its start.
  if (cleaning_up_) return;
  cleaning_up_ = true;
  // Each deletion may wait for the service while other host calls run, so
  // the walk goes over a copy and looks every conversation up again.
  std::vector<std::string> ids;
  for (const ConversationEntry& conversation : storage_->Conversations())
    ids.push_back(conversation.resource.id);
  for (const std::string& id : ids) {
    std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
    // A room that refuses the exit stays; the next game start tries again.
    if (conversation && IsGameLobbyType(conversation->resource.type)) (void)Delete(id);
  }
  cleaning_up_ = false;
}

void Conversations::CatchUpAfterSilence() {
  messages_.OnSilenceEnded();
  history_.RequestRecent(10, 21);
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    // Of the rooms only clubs fetch their history again; the rooms of game lobbies are passed
    // over.
    if (conversation.resource.type == "club") history_.FetchHistory(conversation);
  }
}

// Inbound ------------------------------------------------------------------------

bool Conversations::HandleMessage(const xmpp::XmlElement& stanza) {
  if (!messages_.HandleMessage(stanza)) return false;
  // Taken: the archive's mark may move past it.
  history_.standard().OnLiveMessage(stanza);
  return true;
}

void Conversations::OnFriendsKnown() {
  messages_.OnFriendsKnown();
  history_.standard().OnFriendsKnown();
}

bool Conversations::HandleRoomStanza(const xmpp::XmlElement& stanza) {
  if (history_.standard().HandleResult(stanza)) return true;
  if (history_.HandleReadMark(stanza)) return true;
  if (rooms_.HandleStanza(stanza)) return true;
  if (messages_.HandleRefusal(stanza)) return true;
  return history_.HandleArchiveError(stanza);
}

void Conversations::OnIqResponse(const xmpp::XmlElement& response) {
  // No cookie is passed on, so the history has to recognise its request from the response alone.
  history_.OnIqResponse(nullptr, response);
}

}  // namespace arx::chat
