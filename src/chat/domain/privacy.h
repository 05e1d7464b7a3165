// The blocked players: the service's privacy list "ARX", its endpoints, and
// the guard that keeps every stanza of a blocked player away from the rest of
// the chat model.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "chat/core/chat_api_types.h"
#include "chat/core/xmpp_result.h"
#include "chat/domain/pending_requests.h"
#include "net/signal.h"
#include "runtime/endpoint_result.h"
#include "xmpp/engine/xmpp_iq_handler.h"

namespace arx::binding {
class BindingRegistry;
}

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

  void set_registry(const binding::BindingRegistry* registry) { registry_ = registry; }

  // The session opened, or the service announced a change: ask for the list.
  void RequestPrivacyList();
  std::future<Result> Block(uint64_t id);
  std::future<Result> Unblock(uint64_t id);

  // Offered every inbound stanza ahead of the other receivers; true when it
  // is taken (a list change, or anything from a blocked player).
  bool HandleStanza(const xmpp::XmlElement& stanza);
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  runtime::EndpointResult HandleGetBlockedPlayers();
  runtime::EndpointResult HandleGetBlockedPlayer(uint64_t id);
  runtime::EndpointResult HandlePostBlockedPlayer(BlockedPlayerResource blocked);
  runtime::EndpointResult HandleDeleteBlockedPlayer(uint64_t id);

 private:
  std::future<Result> SendChange(const char* prefix, const char* operation, uint64_t id);
  runtime::EndpointResult AwaitChange(std::future<Result> answer, uint64_t id, bool unblock);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  Roster& roster_;
  const binding::BindingRegistry* registry_ = nullptr;
  PendingRequests pending_;
};

}  // namespace arx::chat
