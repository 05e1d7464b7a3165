// The conversations: one-to-one chats with friends and group chats in rooms.
// This manager owns the units that keep them (the model, the rooms, the
// archive and read state, direct messages) and the table of requests they
// still wait for, and carries out what the client asks of
// /arx-chat/v1/conversations: each operation answers with a ChatResult,
// which the plugin's endpoints turn into the API's answers.
//
// Thread contract: operations, the session hooks and the game flow run on
// the plugin thread and may wait for the service (yielding to the host,
// which can call in again meanwhile); stanzas come on the session's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binding/native_list_writer.h"
#include "chat/core/chat_api_types.h"
#include "chat/core/chat_result.h"
#include "chat/domain/conversation_history.h"
#include "chat/domain/conversation_model.h"
#include "chat/domain/conversation_rooms.h"
#include "chat/domain/direct_messages.h"
#include "chat/domain/pending_requests.h"
#include "chat/domain/unsent_messages.h"
#include "net/signal.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class StanzaSender;

class Conversations : public net::SignalReceiver {
 public:
  using ConversationResource = Orvo::Client::Api::ConversationResource;
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;
  using UserResource = Orvo::Client::Api::UserResource;
  using ActiveConversationResource = Orvo::Client::Api::ActiveConversationResource;

  Conversations(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                ChatModelServices& services);
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // The units, for the plugin's wiring and for tests.
  ConversationModel& model() { return model_; }
  ConversationRooms& rooms() { return rooms_; }
  ConversationHistory& history() { return history_; }
  // What a lost session may not have delivered: sent again or reported.
  UnsentMessages& unsent() { return unsent_; }

  // Every operation but Delete and notify_timestamp fails with kNotConnected
  // without a chat session. Texts shown to the player come filtered.
  [[nodiscard]] ChatResult<std::vector<ConversationResource>> List();
  // A one-to-one conversation with a friend, or a room that is joined.
  [[nodiscard]] ChatResult<ConversationResource> Create(ConversationResource conversation);
  [[nodiscard]] ChatResult<ConversationResource> Get(const std::string& id);
  // Takes only the muted flag; answers the conversation as it was before.
  [[nodiscard]] ChatResult<ConversationResource> Update(const std::string& id,
                                                        const ConversationResource& updated);
  // Acknowledges what was read, leaves a room and forgets the conversation;
  // without a session it only forgets it.
  [[nodiscard]] ChatResult<> Delete(const std::string& id);
  [[nodiscard]] ChatResult<> Close(const std::string& id);
  [[nodiscard]] ChatResult<std::vector<MessageResource>> Messages(const std::string& id);
  // The same list written into `list` straight from the store, filtered there.
  using MessageListWriter = binding::NativeListWriter<MessageResource>;
  [[nodiscard]] ChatResult<> WriteMessages(const std::string& id, MessageListWriter& list);
  [[nodiscard]] ChatResult<MessageResource> Send(const std::string& id, MessageResource body);
  // Clears a one-to-one conversation's history at the service, then here.
  [[nodiscard]] ChatResult<> ClearMessages(const std::string& id);
  [[nodiscard]] ChatResult<std::vector<UserResource>> Participants(const std::string& id);
  [[nodiscard]] ChatResult<> Invite(const std::string& id, const UserResource& invitee);
  [[nodiscard]] ChatResult<ActiveConversationResource> Active();
  [[nodiscard]] ChatResult<> Activate(const ActiveConversationResource& active);
  [[nodiscard]] ChatResult<> Deactivate();
  std::string notify_timestamp() const { return model_.notify_timestamp(); }

  // Requests to the service still waiting for their answer.
  size_t OutstandingResults() const { return pending_.size(); }

  // The chat session is connected again: rooms are joined again and the
  // active conversation is set again.
  void OnSessionConnected();
  // The connector is about to log out: reads go out while the link is there.
  void OnLogout();
  // The link is gone: nothing still waiting will be answered.
  void OnSessionClosed();
  // Asks the archive for the recent conversations (10 of the last 21 days).
  void RequestRecentConversations();
  // A session's data is in (its friends known): each one-to-one conversation
  // held from an earlier session asks the history for what came meanwhile.
  void CatchUp();
  // A catch-up of this session waits for its answer.
  bool CatchingUp() { return history_.CatchingUp(); }

  // A game started: the conversations of the game's lobbies go.
  void DeleteGameConversations();
  // A game that silenced chat ended: fetch again what was silenced.
  void CatchUpAfterSilence();

  // Inbound, on the session's thread. A chat message (or a carbon of one);
  // true when it is taken, which it is even when it is then dropped.
  bool HandleMessage(const xmpp::XmlElement& stanza);
  // The session's friends are known: messages that came before them are taken
  // now, and a standard archive may be read.
  void OnFriendsKnown();
  // Stanzas of the rooms and of the archive that come without a request of
  // this client's engine to match: a standard archive's results, read marks,
  // room traffic, archive errors.
  bool HandleRoomStanza(const xmpp::XmlElement& stanza);
  // An answer to an archive request.
  void OnIqResponse(const xmpp::XmlElement& response);

 private:
  ConversationResource Sanitized(ConversationResource conversation);
  ChatResult<ConversationResource> CreateGroup(ConversationResource conversation);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  PendingRequests pending_;
  ConversationModel model_;
  ConversationRooms rooms_;
  ConversationHistory history_;
  DirectMessages messages_;
  UnsentMessages unsent_;
  // Deleting awaits the service, and the host may deliver the next game-flow
  // change meanwhile.
  bool cleaning_up_ = false;
};

}  // namespace arx::chat
