#include "chat/domain/privacy.h"

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/roster.h"
#include "runtime/log.h"
#include "xmpp/engine/stanza_error_condition.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using xmpp::QualifiedName;
using xmpp::XmlElement;

namespace {

constexpr char kListName[] = "ARX";

QualifiedName PrivacyName(const char* local) { return QualifiedName(xmpp::kNsPrivacy, local); }

}  // namespace

Privacy::Privacy(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                 ChatModelServices& services, Roster& roster)
    : sender_(sender), storage_(std::move(storage)), services_(services), roster_(roster) {}

void Privacy::RequestPrivacyList() {
  if (!sender_.IsOpen()) return;
  std::string id = "priv_req_" + sender_.NextId();
  XmlElement iq(QualifiedName(xmpp::kNsClient, "iq"));
  iq.SetAttribute(xmpp::kQnType, "get");
  iq.SetAttribute(xmpp::kQnId, id);
  iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Bare().ToString());
  auto query = std::make_unique<XmlElement>(PrivacyName("query"), true);
  auto list = std::make_unique<XmlElement>(PrivacyName("list"));
  list->SetAttribute(xmpp::kQnName, kListName);
  query->AppendChild(std::move(list));
  iq.AppendChild(std::move(query));
  // Nobody waits for the list: its answer replaces the stored one.
  (void)pending_.Register(id);
  if (sender_.SendIq(iq, this, nullptr) != xmpp::XmppReturn::Ok) pending_.Settle(id, Result());
}

std::future<Privacy::Result> Privacy::SendChange(const char* prefix, const char* operation,
                                                 uint64_t id) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  std::string stanza_id = prefix + sender_.NextId();
  XmlElement iq(QualifiedName(xmpp::kNsClient, "iq"));
  iq.SetAttribute(xmpp::kQnType, "set");
  iq.SetAttribute(xmpp::kQnId, stanza_id);
  iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Bare().ToString());
  auto query = std::make_unique<XmlElement>(PrivacyName("query"), true);
  auto change = std::make_unique<XmlElement>(PrivacyName(operation));
  change->SetAttribute(xmpp::kQnName, kListName);
  auto item = std::make_unique<XmlElement>(PrivacyName("item"));
  item->SetAttribute(QualifiedName("", "action"), "deny");
  item->SetAttribute(QualifiedName("", "order"), "1");
  item->SetAttribute(xmpp::kQnType, "jid");
  item->SetAttribute(QualifiedName("", "value"), FriendAddress(id).ToString());
  change->AppendChild(std::move(item));
  query->AppendChild(std::move(change));
  iq.AppendChild(std::move(query));
  std::future<Result> answer = pending_.Register(stanza_id);
  xmpp::XmppReturn code = sender_.SendIq(iq, this, nullptr);
  if (code != xmpp::XmppReturn::Ok)
    pending_.Settle(stanza_id, Result::FromReturn(code, "Failed to send privacy IQ"));
  return answer;
}

std::future<Privacy::Result> Privacy::Block(uint64_t id) {
  return SendChange("priv_add_", "add", id);
}

std::future<Privacy::Result> Privacy::Unblock(uint64_t id) {
  return SendChange("priv_rm_", "remove", id);
}

void Privacy::OnIqResponse(xmpp::XmppIqCookie, const XmlElement& response) {
  const std::string& id = response.GetAttribute(xmpp::kQnId);
  const bool list_answer = id.rfind("priv_req_", 0) == 0;
  if (!pending_.SettleResponse(response)) {
    // A server without the list (a standard one, before the first block) says it has no
    // list of that name: then nobody is blocked. Any other error tells nothing.
    const XmlElement* error = response.FindChild(xmpp::kQnError);
    if (list_answer && error != nullptr &&
        error->FindChild(QualifiedName(xmpp::kStanzaErrorNamespace, "item-not-found")) != nullptr) {
      storage_->ReplaceBlockedPlayers({});
    }
    return;
  }
  if (!list_answer) return;
  const XmlElement* query = response.FindChild(PrivacyName("query"));
  const XmlElement* list = query ? query->FindChild(PrivacyName("list")) : nullptr;
  if (!list) return;
  std::vector<BlockedPlayerResource> blocked;
  for (const XmlElement* item = list->FirstChildElement(); item != nullptr;
       item = item->NextSiblingElement()) {
    if (item->Name() != PrivacyName("item")) continue;
    uint64_t player = FriendIdOf(xmpp::Jid(item->GetAttribute(QualifiedName("", "value"))));
    if (player == 0) continue;
    blocked.push_back(BlockedPlayerResource{player, item->GetAttribute(xmpp::kQnName)});
  }
  storage_->ReplaceBlockedPlayers(std::move(blocked));
}

bool Privacy::HandleStanza(const XmlElement& stanza) {
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  if (!from.IsValid()) return false;
  if (stanza.Name() == QualifiedName(xmpp::kNsClient, "iq") &&
      stanza.GetAttribute(xmpp::kQnType) == "set" && stanza.FindChild(PrivacyName("query"))) {
    // Only the player's own account announces changes of the player's list.
    if (!(from.Bare() == storage_->OwnAddress().Bare())) return true;
    RequestPrivacyList();
    return true;
  }
  uint64_t sender = SenderIdOf(from);
  return sender != 0 && storage_->IsBlocked(sender);
}

// Operations ------------------------------------------------------------------------

ChatResult<std::vector<Privacy::BlockedPlayerResource>> Privacy::BlockedPlayers() {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  return storage_->BlockedPlayers();
}

ChatResult<Privacy::BlockedPlayerResource> Privacy::BlockedPlayer(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  for (const BlockedPlayerResource& player : storage_->BlockedPlayers()) {
    if (player.id == id) return player;
  }
  return ChatFailure{ChatError::kNotFound, "Blocked Player Not Found"};
}

ChatResult<> Privacy::AwaitChange(std::future<Result> answer, uint64_t id) {
  ChatResult<> done = AwaitAnswer(services_, std::move(answer));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(runtime::kLogError, runtime::kLogDbg,
                 "timeout occured trying to block player: %llu",
                 static_cast<unsigned long long>(id));
  }
  return done;
}

ChatResult<> Privacy::BlockPlayer(const BlockedPlayerResource& blocked) {
  if (blocked.id == storage_->OwnId()) {
    runtime::Log(runtime::kLogWarn, runtime::kLogDbg, "attempted to block self--denied");
    return ChatFailure{ChatError::kForbidden, "attempting to block self"};
  }
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  ChatResult<> done = AwaitChange(Block(blocked.id), blocked.id);
  if (!done.ok()) return done;
  // The block itself shows with the service's next list. Someone who is no friend is blocked
  // all the same: there is no friendship to end, and the answer says the block was made.
  if (!storage_->FindFriend(blocked.id)) return {};
  return roster_.RemoveFriend(blocked.id);
}

ChatResult<> Privacy::UnblockPlayer(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  ChatResult<> done = AwaitChange(Unblock(id), id);
  if (!done.ok()) return done;
  // The service's next list may have dropped the player already.
  (void)storage_->RemoveBlockedPlayer(id);
  return {};
}

}  // namespace arx::chat
