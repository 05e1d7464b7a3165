// The rooms of group conversations: where they live, what the player sends
// them (entering, leaving, invitations) and what they send back (the
// player's own and the occupants' presences, messages, errors, invitations),
// with each room's state by the table of room_codes.h.
//
// Thread contract: joins, exits and invitations come from the plugin thread,
// room stanzas from the session's thread. A join or exit is a request in the
// conversations' pending table under its room key, settled by the room's
// answer on the session's thread.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "chat/core/chat_api_types.h"
#include "chat/core/presence_stanza.h"
#include "chat/core/xmpp_result.h"
#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class ConversationModel;
class PendingRequests;
class StanzaSender;
struct ConversationEntry;

// A room's relay of an invitation or of its decline (XEP-0045): the room's traffic, never a
// one-to-one message, whoever the room is named after.
bool IsMediatedRoomNotice(const xmpp::XmlElement& message);

class ConversationRooms : public xmpp::XmppIqHandler {
 public:
  using Result = Orvo::Client::XmppResult;

  ConversationRooms(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                    ChatModelServices& services, ConversationModel& model,
                    PendingRequests& pending);
  ConversationRooms(const ConversationRooms&) = delete;
  ConversationRooms& operator=(const ConversationRooms&) = delete;

  // The room domain of a conversation type: the configured one at the
  // service's base domain, else the built-in default.
  std::string RoomDomain(const std::string& type) const;
  std::string ClubDomain() const { return RoomDomain("club"); }
  xmpp::Jid RoomAddress(const std::string& id, const std::string& type) const;

  // Stores the conversation as a room being joined and enters the room;
  // promises the room's answer. The join is pending under `*key` (when
  // given), which a caller that stops waiting gives up.
  [[nodiscard]] std::future<Result> Join(const ConversationEntry& conversation,
                                         std::string* key = nullptr);
  // Leaves the room; promises the room's answer, pending under `*key`.
  [[nodiscard]] std::future<Result> Exit(const ConversationEntry& conversation, std::string* key);
  // Invites a player into a joined room; false when nothing went out.
  bool Invite(const ConversationEntry& conversation, uint64_t invitee);

  // Inbound, on the session's thread: true when the stanza is a stored
  // room's (other than an answer to a request of this client), or a room's
  // invitation (the service's form or the standard mediated one) or decline.
  bool HandleStanza(const xmpp::XmlElement& stanza);
  // The player's name in the rooms it joins from now on: the name the service gave with
  // the session, else (a standard server gives none) the player's display name.
  std::string Nickname() const;

  // The answer to the configuration of a room this client's join created (see
  // room_configuration.h), on the session's thread: it settles the join.
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

 private:
  // Accepts the configuration of a room the join has just created; false when nothing went
  // out.
  bool ConfigureNewRoom(const std::string& room, const ConversationEntry& conversation);
  void ShowOwnAddress(const ConversationEntry& room);
  // The nickname the room was joined under.
  std::string NicknameIn(const ConversationEntry& room) const;
  void SetRoomStatus(const std::string& id, int32_t status);
  // The form of the player's presence in rooms: the standard one on a standard server.
  PresenceForm OwnPresenceForm() const;
  bool IsOwnRoomPresence(const xmpp::XmlElement& stanza) const;
  void HandleOwnRoomPresence(const xmpp::XmlElement& stanza, const ConversationEntry& conversation);
  void HandleOccupantPresence(const xmpp::XmlElement& stanza);
  void HandleRoomMessage(const xmpp::XmlElement& stanza);
  void HandleInvitation(const xmpp::XmlElement& stanza);
  // Reports a mediated invitation or decline that is not followed (ReportRefusedStanza).
  void RefuseNotice(const xmpp::XmlElement& stanza, const std::string& why);
  void HandleRoomError(const xmpp::XmlElement& stanza, const ConversationEntry& conversation);
  void AddSystemMessage(const std::string& conversation_id, uint64_t participant_id,
                        const std::string& body);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  ConversationModel& model_;
  PendingRequests& pending_;
};

}  // namespace arx::chat
