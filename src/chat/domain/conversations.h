// The conversations: one-to-one chats with friends and group chats in rooms,
// each with its messages, unread count and read state, plus the active
// conversation and the notify timestamp. Sends and receives messages (with
// carbons of the player's other clients), acknowledges reads and applies the
// service's read marks, fetches and clears the message archive, and serves
// the endpoints under /arx-chat/v1/conversations. The model itself lives in
// the chat storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/xmpp_result.h"
#include "chat/domain/message_entry.h"
#include "chat/domain/pending_requests.h"
#include "net/signal.h"
#include "runtime/endpoint_result.h"
#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::binding {
class BindingRegistry;
}

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class StanzaSender;
struct ConversationEntry;

inline constexpr char kNsArchive[] = "jabber:iq:orvolabs:archive";
inline constexpr char kNsArchiveList[] = "jabber:iq:orvolabs:archive:list";
inline constexpr char kNsArchiveRead[] = "jabber:iq:orvolabs:archive:read";
inline constexpr char kNsCarbons[] = "urn:xmpp:carbons:2";
inline constexpr char kNsForward[] = "urn:xmpp:forward:0";
inline constexpr char kNsMuc[] = "http://jabber.org/protocol/muc";
inline constexpr char kNsMucUser[] = "http://jabber.org/protocol/muc#user";

class Conversations : public net::SignalReceiver, public xmpp::XmppIqHandler {
 public:
  using Result = Orvo::Client::XmppResult;
  using ConversationResource = Orvo::Client::Api::ConversationResource;
  using MessageResource = Orvo::Client::Api::ConversationMessageResource;
  using UserResource = Orvo::Client::Api::UserResource;
  using ActiveConversationResource = Orvo::Client::Api::ActiveConversationResource;
  using Multi = net::LocalMultiThreaded;

  static constexpr char kAckTimer[] = "arx-chat conversation message acknowledge";
  static constexpr double kAckPeriodSeconds = 60;

  Conversations(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                ChatModelServices& services);
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // Needed to turn records into endpoint answers.
  void set_registry(const binding::BindingRegistry* registry) { registry_ = registry; }

  // The repeating timer that sends message acknowledgements.
  void StartAckTimer();
  // Stops that timer and sends what is still pending (at shutdown).
  void StopAckTimerAndSendPending();
  // One run of the acknowledgement job: every conversation read further than
  // the service was told.
  void SendPendingAcknowledgements();
  // Requests to the service still waiting for their answer.
  size_t OutstandingResults() const;

  // The chat session is connected again: rooms are joined again and the
  // active conversation is set again.
  void OnSessionConnected();
  // The connector is about to log out: reads go out while the link is there.
  void OnLogout();
  // The link is gone: nothing still waiting will be answered.
  void OnSessionClosed();
  // Asks the archive for the recent conversations (10 of the last 21 days).
  void RequestRecentConversations();

  // A game started: the conversations of the game's lobbies go.
  void DeleteGameConversations();
  // A game that silenced chat ended: fetch again what was silenced.
  void CatchUpAfterSilence();

  // The player's saved muted and closed conversations, as they load.
  void ApplyMutedConversations(std::set<std::string> muted);
  void ApplyClosedConversations(std::map<std::string, uint64_t> closed);

  // Inbound, on the session's thread. A chat message (or a carbon of one);
  // true when it is taken, which it is even when it is then dropped.
  bool HandleMessage(const xmpp::XmlElement& stanza);
  // Stanzas of the rooms and of the archive that come without a request of
  // this client's engine to match: read marks, and archive errors.
  bool HandleRoomStanza(const xmpp::XmlElement& stanza);
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  // Endpoints.
  runtime::EndpointResult HandleGetConversations();
  runtime::EndpointResult HandlePostConversation(ConversationResource conversation);
  runtime::EndpointResult HandleGetConversation(std::string id);
  runtime::EndpointResult HandlePutConversation(std::string id, ConversationResource updated);
  runtime::EndpointResult HandleDeleteConversation(std::string id);
  runtime::EndpointResult HandleCloseConversation(std::string id);
  runtime::EndpointResult HandleGetMessages(std::string id);
  runtime::EndpointResult HandlePostMessage(std::string id, MessageResource body);
  runtime::EndpointResult HandleDeleteMessages(std::string id);
  runtime::EndpointResult HandleGetParticipants(std::string id);
  runtime::EndpointResult HandlePostParticipant(std::string id, UserResource invitee);
  runtime::EndpointResult HandleGetActive();
  runtime::EndpointResult HandlePutActive(ActiveConversationResource active);
  runtime::EndpointResult HandleDeleteActive();
  runtime::EndpointResult HandleGetNotify();

  std::string notify_timestamp() const;

  // The notify timestamp changed; raised after the storage's edit scope ends.
  net::Signal1<const std::string&, Multi> NotifyChanged;

 private:
  enum class RequestKind { kHistory, kClear, kRecent, kAck };
  // What an archive request asked, until its answer comes.
  struct ArchiveRequest {
    RequestKind kind = RequestKind::kHistory;
    // Who the request went to: only the service itself, or that room, may
    // fail it.
    std::string to;
    // History: the conversation's address.
    std::string address;
    // Acknowledgements: each conversation address with the read time sent.
    std::vector<std::pair<std::string, std::string>> reads;
  };
  // A message as the intake found it on the wire.
  struct Intake;

  // Conversations and rooms.
  std::string RoomDomain(const std::string& type) const;
  std::string ClubDomain() const { return RoomDomain("club"); }
  xmpp::Jid RoomAddress(const std::string& id, const std::string& type) const;
  // Registers the join under `key` (when given), which a timed-out caller
  // gives up.
  std::future<Result> Join(const ConversationEntry& conversation, std::string* key = nullptr);
  void SetRoomStatus(const std::string& id, int32_t status);
  // Room traffic: true when the stanza is a room's or an invitation.
  bool DispatchRoomStanza(const xmpp::XmlElement& stanza);
  bool IsOwnRoomPresence(const xmpp::XmlElement& stanza) const;
  void HandleOwnRoomPresence(const xmpp::XmlElement& stanza, const ConversationEntry& conversation);
  void HandleOccupantPresence(const xmpp::XmlElement& stanza);
  void HandleRoomMessage(const xmpp::XmlElement& stanza);
  void HandleInvitation(const xmpp::XmlElement& stanza);
  void HandleRoomError(const xmpp::XmlElement& stanza, const ConversationEntry& conversation);
  void AddSystemMessage(const std::string& conversation_id, uint64_t participant_id,
                        const std::string& body);
  // Registers the exit under `key`, which a timed-out caller gives up.
  std::future<Result> Exit(const ConversationEntry& conversation, std::string* key);
  bool Invite(const ConversationEntry& conversation, uint64_t invitee);
  enum class CreateOutcome { kCreated, kExists, kNotFriend };
  CreateOutcome CreateOneToOne(const std::string& id, uint64_t unread);
  runtime::EndpointResult CreateGroup(ConversationResource conversation);
  // Without `close` the closed table is left as it is (it is being loaded).
  void DeleteLocally(const std::string& id, bool close = true);
  // The closed table's rule: a "chat" or "club" conversation closes with the
  // current time, any other is opened.
  bool Close(const ConversationEntry& conversation);

  // Messages.
  void Receive(const Intake& intake);
  bool SendChatMessage(const ConversationEntry& conversation, const std::string& stanza_id,
                       const std::string& body);
  // Adds in one change of the storage; with `publish` the conversation's
  // Update, the message's Create and any notification follow.
  void AddMessage(const std::string& conversation_id, MessageEntry message, bool publish);
  bool MarkRead(ConversationEntry& conversation, const std::vector<MessageEntry>& list) const;
  uint64_t CountUnread(const ConversationEntry& conversation,
                       const std::vector<MessageEntry>& list) const;
  bool RaiseReadTime(ConversationEntry& conversation, const std::string& read) const;
  std::string NotifyFor(const ConversationEntry& conversation, const MessageEntry& message);
  void MarkReadAndPublish(const std::string& id);

  // Read state.
  void HandleReadMark(const xmpp::XmlElement& stanza);
  void ApplyReadMark(const std::string& address, const std::string& type, const std::string& read);
  bool IsPlayer(const std::string& address) const;
  void SendP2PAcks(const std::map<std::string, std::string>& reads);
  void SendMUCAck(const std::string& room, const std::string& read);
  void AcknowledgeSent(const ArchiveRequest& request);

  // Archive.
  // Records the request, then sends it; a send that fails settles its
  // promise with `failure_text` and the code at once.
  std::future<Result> SendArchiveIq(const std::string& id, const std::string& type,
                                    const std::string& to,
                                    std::unique_ptr<xmpp::XmlElement> payload,
                                    ArchiveRequest request, const std::string& failure_text,
                                    bool* sent);
  void FetchHistory(const ConversationEntry& conversation, uint32_t count = 0);
  std::future<Result> ClearHistory(const ConversationEntry& conversation);
  void RequestRecent(uint32_t count, int days);
  void MergeHistory(const std::string& address, const xmpp::XmlElement& answer);
  void ProcessRecent(const xmpp::XmlElement& query);
  std::optional<ArchiveRequest> TakeRequest(const std::string& id);

  template <class T>
  runtime::EndpointResult ValueOf(const T& native) const;
  ConversationResource Sanitized(ConversationResource conversation);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  const binding::BindingRegistry* registry_ = nullptr;
  PendingRequests pending_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, ArchiveRequest> requests_;
  std::string notify_timestamp_;
  std::set<std::string> notified_;

  bool ack_timer_running_ = false;
  // Deleting awaits the service, and the host may deliver the next game-flow
  // change meanwhile.
  bool cleaning_up_ = false;
};

}  // namespace arx::chat
