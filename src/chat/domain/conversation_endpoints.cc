// The endpoints under /arx-chat/v1/conversations.
#include "binding/native_conversion.h"
#include "chat/core/scrub_xml_text.h"
#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/conversations.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/sanitizer_client.h"
#include "runtime/log.h"
#include "runtime/time_text.h"

namespace arx::chat {

using Orvo::Client::ResultToResponse;
using runtime::EndpointResult;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;
using Scope = ChatStorage::EditScope;

namespace {

constexpr char kNotConnected[] = "Player not connected";
constexpr char kNotFound[] = "Conversation not found";
// Reading or updating a single conversation answers with this text; the other 404 answers for an
// unknown conversation use different wording.
constexpr char kIdNotFound[] = "Conversation ID not found";
constexpr char kNoActive[] = "No active conversation set";
constexpr char kTimeout[] = "Request timeout";
constexpr char kCreateFailed[] = "Failed to create conversation";

// The answer of endpoints that have nothing to return: an empty structure rather than no value.
EndpointResult Success() { return EndpointResult::Value(binding::BindingProperty::Structure()); }
EndpointResult NotConnected() { return EndpointResult::Error(409, kNotConnected); }

}  // namespace

// Converts a native resource with the type registry. A failed conversion becomes an internal error
// response, so handlers can return the result directly.
template <class T>
EndpointResult Conversations::ValueOf(const T& native) const {
  binding::BindingResult value = binding::ToBindingProperty(native, registry_);
  if (!value.ok()) return EndpointResult::InternalError(value.error());
  return EndpointResult::Value(value.TakeValue());
}

// SanitizeConversations edits a list in place, so a single resource is wrapped in a list of one
// and taken out again. This relies on the call leaving that element in the list. Storage is not
// written, so the result serves only as an answer.
Conversations::ConversationResource Conversations::Sanitized(ConversationResource conversation) {
  std::vector<ConversationResource> one{std::move(conversation)};
  SanitizeConversations(services_, one);
  return std::move(one.front());
}

EndpointResult Conversations::HandleGetConversations() {
  if (!services_.IsConnected()) return NotConnected();
  std::vector<ConversationResource> list = storage_->ConversationResources();
  SanitizeConversations(services_, list);
  return ValueOf(list);
}

EndpointResult Conversations::HandlePostConversation(ConversationResource conversation) {
  if (!services_.IsConnected()) return NotConnected();
  // Ids are unique across types: a room named like a stored conversation of
  // another type would otherwise replace it.
  if (storage_->FindConversation(conversation.id))
    return EndpointResult::Error(409, "Conversation already exists");
  // Runs for both kinds before the split below, so an id that was closed earlier no longer counts
  // as closed when the conversation is created again.
  storage_->ClearClosed(conversation.id);
  if (conversation.type != "chat") return CreateGroup(std::move(conversation));
  switch (CreateOneToOne(conversation.id, conversation.unreadMessageCount)) {
    case CreateOutcome::kExists:
      return EndpointResult::Error(409, "Conversation already exists");
    case CreateOutcome::kNotFriend:
      return EndpointResult::Error(409, "Not valid friend");
    case CreateOutcome::kCreated:
      break;
  }
  // CreateOneToOne reports only an outcome, so the answer is built from the entry now in storage
  // and not from the caller's resource.
  std::optional<ConversationEntry> stored = storage_->FindConversation(conversation.id);
  if (!stored) return EndpointResult::Error(500, kCreateFailed);
  return ValueOf(Sanitized(stored->resource));
}

// Builds a room entry from the request, joins the room and waits for the result. The entry is
// never stored here, so the lookup after the wait succeeds only if the conversation was put in
// storage while the join ran.
EndpointResult Conversations::CreateGroup(ConversationResource conversation) {
  ConversationEntry entry;
  entry.resource = conversation;
  // The mute mark is kept by id in storage and wins over whatever the request says; unread count
  // and last message from the request are dropped as well.
  entry.resource.isMuted = storage_->IsMuted(conversation.id);
  entry.resource.unreadMessageCount = 0;
  entry.resource.lastMessage.reset();
  entry.address = RoomAddress(conversation.id, conversation.type).ToString();
  // Join fills in the key of its pending request. It is needed after a timeout to settle that
  // request, and an empty key means there is nothing to settle.
  std::string key;
  std::future<Result> joined = Join(entry, &key);
  runtime::Outcome<Result> outcome = services_.AwaitResultDefault(joined);
  if (!outcome.ok) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred creating/joining conversation: %s",
                 conversation.id.c_str());
    // The wait is over: a late answer finds nothing to settle.
    if (!key.empty()) pending_.Settle(key, Result());
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value.success) {
    // A refused join must leave no conversation behind, so the local one goes before the service's
    // error is passed on.
    DeleteLocally(conversation.id);
    return ResultToResponse(outcome.value);
  }
  std::optional<ConversationEntry> stored = storage_->FindConversation(conversation.id);
  // A silenced chat gets the same error as a missing entry, and history is requested only once
  // both checks have passed.
  if (!stored || services_.IsChatSilenced()) return EndpointResult::Error(500, kCreateFailed);
  FetchHistory(*stored);
  return ValueOf(Sanitized(stored->resource));
}

EndpointResult Conversations::HandleGetConversation(std::string id) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return EndpointResult::Error(404, kIdNotFound);
  return ValueOf(Sanitized(conversation->resource));
}

// Only isMuted is taken from the request; other changed fields are ignored. Sending the value
// already in force writes nothing.
EndpointResult Conversations::HandlePutConversation(std::string id, ConversationResource updated) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> before = storage_->FindConversation(id);
  if (!before) return EndpointResult::Error(404, kIdNotFound);
  bool muted = updated.isMuted;
  if (muted != before->resource.isMuted) {
    // The scope lasts to the end of this block, so it spans the mute mark, the conversation and
    // the friend entry.
    Scope scope(*storage_);
    storage_->SetMuted(id, muted);
    // The entry is read again inside the scope, so the update writes back the current one and not
    // the copy read before the scope began.
    if (std::optional<ConversationEntry> conversation = storage_->FindConversation(id)) {
      conversation->resource.isMuted = muted;
      storage_->UpdateConversation(*conversation);
      // A one-to-one mute is also held on the friend entry, and both flags have to agree. An
      // address with no matching friend is simply skipped.
      if (conversation->resource.type == "chat") {
        std::optional<FriendEntry> buddy =
            storage_->FindFriend(FriendIdOf(xmpp::Jid(conversation->address)));
        if (buddy) {
          buddy->resource.isP2PConversationMuted = muted;
          storage_->PutFriend(*buddy);
        }
      }
    }
  }
  return ValueOf(Sanitized(before->resource));
}

// Sends any outstanding acknowledgement, leaves the room if it is one, and then removes the
// conversation locally. The acknowledgement goes first because it needs the read time held in the
// entry.
EndpointResult Conversations::HandleDeleteConversation(std::string id) {
  // Without a session nothing can be told to the service: the conversation
  // just goes.
  if (!services_.IsConnected()) {
    DeleteLocally(id);
    return Success();
  }
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return EndpointResult::Error(404, kNotFound);
  const ConversationResource& r = conversation->resource;
  // An acknowledgement is due only when reading has gone past the last one: read at 10:20:30 and
  // acknowledged at 10:15:00 sends one, equal times send none.
  bool unacknowledged = conversation->last_ack_timestamp < conversation->last_read_timestamp;
  if (r.type == "chat") {
    if (unacknowledged) SendP2PAcks({{conversation->address, conversation->last_read_timestamp}});
    DeleteLocally(id);
    return Success();
  }
  xmpp::Jid room = RoomAddress(r.id, r.type);
  // Among the room types only a club gets an acknowledgement on leaving; the others go straight to
  // Exit.
  if (unacknowledged && r.type == "club")
    SendMUCAck(room.ToString(), conversation->last_read_timestamp);
  std::string key;
  std::future<Result> left = Exit(*conversation, &key);
  runtime::Outcome<Result> outcome = services_.AwaitResultDefault(left);
  if (!outcome.ok) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred leaving group chat: %s, %s", id.c_str(),
                 room.Domain().c_str());
    // As in CreateGroup, the pending request is settled with an empty result. Here, though, a
    // timeout still removes the conversation and counts as success, so a silent service cannot
    // keep it in the player's list.
    if (!key.empty()) pending_.Settle(key, Result());
    DeleteLocally(id);
    return Success();
  }
  // An explicit refusal differs from a timeout: the conversation stays, because the service has
  // answered that the player did not leave.
  if (!outcome.value.success) return ResultToResponse(outcome.value);
  DeleteLocally(id);
  return Success();
}

EndpointResult Conversations::HandleCloseConversation(std::string id) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return EndpointResult::Error(404, kNotFound);
  // Close itself decides whether the conversation can be closed; a false result becomes a 400 and
  // not a 404, since the id is known.
  if (!Close(*conversation)) {
    return EndpointResult::Error(400, "conversation already open or not of correct type to close");
  }
  return Success();
}

EndpointResult Conversations::HandleGetMessages(std::string id) {
  if (!services_.IsConnected()) return NotConnected();
  // Tests for the list and not for its content, so a known conversation without messages answers
  // with an empty list instead of 404.
  if (!storage_->HasMessageList(id)) return EndpointResult::Error(404, kNotFound);
  std::vector<MessageResource> messages = storage_->Messages(id);
  SanitizeMessages(services_, messages);
  return ValueOf(messages);
}

// Scrubs the text, sends it if it is a chat message, stores it and answers with a sanitized copy.
// The scrubbed text is both sent and stored, so the two do not differ.
EndpointResult Conversations::HandlePostMessage(std::string id, MessageResource body) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return EndpointResult::Error(404, kNotFound);
  std::string text = body.body;
  ScrubXmlText(text);
  storage_->ClearClosed(id);
  std::string stanza_id = NewStanzaId();
  std::string type = body.type.empty() ? "chat" : body.type;
  // Only type "chat", which is also the default for an empty type, goes to the service. A message
  // of another type is just added locally. A failed send returns before AddMessage, so it leaves
  // no message in the list.
  if (type == "chat" && !SendChatMessage(*conversation, stanza_id, text)) {
    runtime::Log(kLogWarn, kLogDbg,
                 conversation->resource.type == "chat" ? "failed sending a chat message"
                                                       : "failed sending group chat message");
    return EndpointResult::Error(500, "Error sending chat message");
  }
  MessageEntry message =
      BuildMessage(storage_->OwnAddress(), stanza_id, NowTimestamp(), text, type, false);
  // The stanza id doubles as the message id, so the stored message and the sent stanza can be
  // matched.
  message.resource.id = stanza_id;
  // Copied now because the message is moved into AddMessage below.
  MessageResource answer = message.resource;
  AddMessage(id, std::move(message), true);
  std::vector<MessageResource> one{std::move(answer)};
  SanitizeMessages(services_, one);
  return ValueOf(one.front());
}

EndpointResult Conversations::HandleDeleteMessages(std::string id) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return EndpointResult::Error(404, kNotFound);
  if (conversation->resource.type != "chat")
    return EndpointResult::Error(409, "Group conversations cannot be cleared");
  // The service clears its history first; local messages are touched only after it reports
  // success, so a timeout or refusal leaves them as they were.
  std::future<Result> cleared = ClearHistory(*conversation);
  runtime::Outcome<Result> outcome = services_.AwaitResultDefault(cleared);
  if (!outcome.ok) {
    runtime::Log(kLogError, kLogDbg, "timeout occurred deleting conversation messages: %s",
                 id.c_str());
    return EndpointResult::Error(408, kTimeout);
  }
  if (!outcome.value.success) return ResultToResponse(outcome.value);
  storage_->ClearClosed(id);
  Scope scope(*storage_);
  // Looked up again because the entry may have changed or gone during the wait. If it is gone
  // there is nothing left to clear, which counts as success.
  conversation = storage_->FindConversation(id);
  if (!conversation) return Success();
  // Nothing is left to show as the last message or to count as unread.
  conversation->resource.lastMessage.reset();
  conversation->resource.unreadMessageCount = 0;
  storage_->UpdateConversation(*conversation);
  storage_->ReplaceMessages(id, {});
  return Success();
}

EndpointResult Conversations::HandleGetParticipants(std::string id) {
  if (!services_.IsConnected()) return NotConnected();
  if (!storage_->HasParticipantList(id)) return EndpointResult::Error(404, kNotFound);
  return ValueOf(storage_->Participants(id));
}

// Only the invitee's id is used from the request body.
EndpointResult Conversations::HandlePostParticipant(std::string id, UserResource invitee) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
  if (!conversation) return EndpointResult::Error(404, kNotFound);
  // An invitation goes out only from a room the player is in.
  if (!Invite(*conversation, invitee.id))
    return EndpointResult::Error(409, "Invitation could not be sent");
  return Success();
}

EndpointResult Conversations::HandleGetActive() {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<std::string> active = storage_->ActiveConversation();
  if (!active) return EndpointResult::Error(404, kNoActive);
  return ValueOf(ActiveConversationResource{*active});
}

// Makes the conversation active, marks it read and loads its history if that has not been done.
// Marking as read runs on each call, even when the conversation was already active.
EndpointResult Conversations::HandlePutActive(ActiveConversationResource active) {
  if (!services_.IsConnected()) return NotConnected();
  std::optional<ConversationEntry> conversation = storage_->FindConversation(active.id);
  if (!conversation) return EndpointResult::Error(404, "Conversation does not exist");
  // With no active conversation the optional is empty and compares unequal to any id, so this
  // covers both the first choice and a switch.
  if (storage_->ActiveConversation() != active.id) storage_->SetActiveConversation(active.id);
  MarkReadAndPublish(active.id);
  const ConversationResource& r = conversation->resource;
  // Tests the entry read at the start of the call. Loaded history is not fetched again, and a
  // silenced sender's history is not fetched at all.
  if (!conversation->history_loaded && !services_.ShouldSilenceSender(r.name, r.type))
    FetchHistory(*conversation);
  return Success();
}

EndpointResult Conversations::HandleDeleteActive() {
  if (!services_.IsConnected()) return NotConnected();
  // Clearing twice in a row answers 404 the second time, since no active conversation remains.
  if (!storage_->ActiveConversation()) return EndpointResult::Error(404, kNoActive);
  storage_->ClearActiveConversation();
  return Success();
}

// Unlike the other GET handlers here, this one has no connection check, so it also answers without
// a session.
EndpointResult Conversations::HandleGetNotify() { return ValueOf(notify_timestamp()); }

}  // namespace arx::chat
