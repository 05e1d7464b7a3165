// The blocked players: the service's privacy list "ARX", its endpoints, and
// the guard that keeps every stanza of a blocked player away from the rest of
// the chat model.
//
// On a standard server (a session that reads the standard roster) the list is
// kept in a standard form: the blocking command (XEP-0191) when the server's
// service discovery offers it, otherwise privacy lists as XEP-0016 has them,
// the whole list "ARX" in one request, then made the active and the default
// list. Either way the server itself stops the blocked player's stanzas.
//
// Thread contract: requests go out from the plugin thread (endpoints) and the
// session's thread (the session's start, pushes); answers and the guard run on
// the session's thread. The form of the list is read and written under a lock.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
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
  // The session reads the standard roster: the list's standard form is found from the
  // server's service discovery, and the list asked for again in it.
  void OnStandardServer();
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
  // How the session keeps the list.
  enum class Form { kService, kBlockingCommand, kPrivacyList };
  Form CurrentForm() const;
  // Blocks or unblocks `id` in the session's form of the list.
  [[nodiscard]] std::future<Result> SendBlock(uint64_t id, bool blocked);
  [[nodiscard]] std::future<Result> SendChange(const char* prefix, const char* operation,
                                               uint64_t id);
  [[nodiscard]] std::future<Result> SendBlockingCommand(const char* prefix, const char* command,
                                                        uint64_t id);
  // The whole list with `id` blocked or not, as the first of three requests (the list, then
  // it made active, then default) under `prefix` and one id; each next goes out when the
  // one before succeeded, and the promise is kept with the first failure or the last answer.
  [[nodiscard]] std::future<Result> SendStandardList(const char* prefix, uint64_t id, bool blocked);
  void SendListStep(const std::string& id, int step);
  // Sends a change registered under `key`, which a refused send settles.
  void SendChangeIq(const xmpp::XmlElement& iq, const std::string& key);
  // Settles a step of SendStandardList; false when `response` answers none.
  bool OnListStep(const xmpp::XmlElement& response);
  std::vector<BlockedPlayerResource> ReadBlocklist(const xmpp::XmlElement& blocklist) const;
  // The name a blocked player shows when the list carries none.
  std::string NameOf(uint64_t id) const;
  // Answers a push of the player's own account.
  void AcknowledgePush(const xmpp::XmlElement& push);
  ChatResult<> AwaitChange(std::future<Result> answer, uint64_t id);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  Roster& roster_;
  PendingRequests pending_;
  mutable std::mutex form_mutex_;
  bool blocking_command_ = false;
  std::string discovery_id_;
};

}  // namespace arx::chat
