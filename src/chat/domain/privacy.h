// The blocked players: the service's privacy list "ARX", its endpoints, and
// the guard that keeps every stanza of a blocked player away from the rest of
// the chat model.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "chat/core/chat_api_types.h"
#include "chat/core/chat_result.h"
#include "chat/core/xmpp_result.h"
#include "chat/domain/pending_requests.h"
#include "net/signal.h"
#include "xmpp/engine/xmpp_iq_handler.h"

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class Roster;
class StanzaSender;

class Privacy : public net::SignalReceiver, public xmpp::XmppIqHandler {
 public:
  using Result = Orvo::Client::XmppResult;
  using BlockedPlayerResource = Orvo::Client::Api::BlockedPlayerResource;

  // A blocked player stops being a friend through the roster.
  Privacy(StanzaSender& sender, std::shared_ptr<ChatStorage> storage, ChatModelServices& services,
          Roster& roster);
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  // The session opened, or the service announced a change: ask for the list.
  void RequestPrivacyList();
  [[nodiscard]] std::future<Result> Block(uint64_t id);
  [[nodiscard]] std::future<Result> Unblock(uint64_t id);

  // Offered every inbound stanza ahead of the other receivers; true when it
  // is taken (a list change, or anything from a blocked player).
  bool HandleStanza(const xmpp::XmlElement& stanza);
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  // What the client asks of the blocked players; each fails with
  // kNotConnected without a chat session.
  [[nodiscard]] ChatResult<std::vector<BlockedPlayerResource>> BlockedPlayers();
  [[nodiscard]] ChatResult<BlockedPlayerResource> BlockedPlayer(uint64_t id);
  // Blocks a player other than the player (kForbidden), who stops being a
  // friend; the block shows with the service's next list.
  [[nodiscard]] ChatResult<> BlockPlayer(const BlockedPlayerResource& blocked);
  [[nodiscard]] ChatResult<> UnblockPlayer(uint64_t id);

 private:
  [[nodiscard]] std::future<Result> SendChange(const char* prefix, const char* operation,
                                               uint64_t id);
  ChatResult<> AwaitChange(std::future<Result> answer, uint64_t id);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  Roster& roster_;
  PendingRequests pending_;
};

}  // namespace arx::chat
