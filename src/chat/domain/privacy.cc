/*
 * Tells the chat server whom the player blocks and keeps the stored list of blocked players in
 * step with what the server reports. The server is spoken to in one of three forms, chosen anew
 * for each operation: the service's own single-entry changes, standard privacy lists sent whole,
 * or the blocking command. On a standard server a feature discovery settles the form first, and
 * its answer triggers the first request for the list. A change registers a pending request, sends
 * its stanza and hands back a future, which OnIqResponse or a failed send fulfils. Incoming
 * stanzas pass through HandleStanza, which takes up list changes announced by the server and
 * reports whether a sender is blocked.
 */
#include "chat/domain/privacy.h"

#include <algorithm>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_names.h"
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

// Each list request, change and activation uses this one name, so the list that is filled is also
// the one that is made active and default.
constexpr char kListName[] = "ARX";
// The steps of a standard privacy list change, after the change's id and a dot.
constexpr const char* kListSteps[] = {"list", "active", "default"};

QualifiedName PrivacyName(const char* local) { return QualifiedName(xmpp::kNsPrivacy, local); }
QualifiedName BlockingName(const char* local) { return QualifiedName(kNsBlocking, local); }

XmlElement Iq(const char* type, const std::string& id) {
  XmlElement iq(QualifiedName(xmpp::kNsClient, "iq"));
  iq.SetAttribute(xmpp::kQnType, type);
  iq.SetAttribute(xmpp::kQnId, id);
  return iq;
}

}  // namespace

// Nothing is sent from here: discovery starts when the roster signals that a standard roster has
// started.
Privacy::Privacy(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                 ChatModelServices& services, Roster& roster)
    : sender_(sender), storage_(std::move(storage)), services_(services), roster_(roster) {
  roster_.StandardRosterStarted.Connect(this, [this] { OnStandardServer(); });
}

// Without a standard roster the discovery result is not consulted at all. This takes form_mutex_,
// which is not recursive, so a caller must not hold it.
Privacy::Form Privacy::CurrentForm() const {
  if (!roster_.StandardRosterInUse()) return Form::kService;
  std::lock_guard<std::mutex> guard(form_mutex_);
  return blocking_command_ ? Form::kBlockingCommand : Form::kPrivacyList;
}

void Privacy::OnStandardServer() {
  if (!sender_.IsOpen()) return;
  std::string id = "priv_disco_" + sender_.NextId();
  {
    std::lock_guard<std::mutex> guard(form_mutex_);
    // Privacy lists until the discovery tells otherwise.
    blocking_command_ = false;
    // The id is stored before the request goes out, because the answer may arrive on the session's
    // thread at once and is recognised by this id alone.
    discovery_id_ = id;
  }
  XmlElement iq = Iq("get", id);
  iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Domain());
  iq.AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kQnDiscoInfoQuery), true));
  // With no answer to come, nothing else would trigger the first list request, so it is made here,
  // in the privacy list form set above.
  if (sender_.SendIq(iq, this, nullptr) != xmpp::XmppReturn::Ok) RequestPrivacyList();
}

// Asks for the whole list in the current form. The "priv_req_" prefix is what lets OnIqResponse
// tell this answer from the answer to a block or unblock, so the two places must agree.
void Privacy::RequestPrivacyList() {
  if (!sender_.IsOpen()) return;
  std::string id = "priv_req_" + sender_.NextId();
  XmlElement iq = Iq("get", id);
  if (CurrentForm() == Form::kBlockingCommand) {
    iq.AppendChild(std::make_unique<XmlElement>(BlockingName("blocklist"), true));
  } else {
    iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Bare().ToString());
    auto query = std::make_unique<XmlElement>(PrivacyName("query"), true);
    auto list = std::make_unique<XmlElement>(PrivacyName("list"));
    list->SetAttribute(xmpp::kQnName, kListName);
    query->AppendChild(std::move(list));
    iq.AppendChild(std::move(query));
  }
  // Nobody waits for the list: its answer replaces the stored one.
  (void)pending_.Register(id);
  // Settling drops the entry just registered, which would otherwise stay in the table with no
  // answer to remove it.
  if (sender_.SendIq(iq, this, nullptr) != xmpp::XmppReturn::Ok) pending_.Settle(id, Result());
}

// The service's own form: the operation element, "add" or "remove", carries just the one player,
// so the rest of the list is neither read nor sent. The item looks the same for both operations,
// "deny" with order 1; only the element around it tells them apart.
std::future<Privacy::Result> Privacy::SendChange(const char* prefix, const char* operation,
                                                 uint64_t id) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  std::string stanza_id = prefix + sender_.NextId();
  XmlElement iq = Iq("set", stanza_id);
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
  // Registered before sending, so that an early answer finds its entry and a failed send has a
  // future to fulfil.
  std::future<Result> answer = pending_.Register(stanza_id);
  SendChangeIq(iq, stanza_id);
  return answer;
}

// Names just the one player, like SendChange, but in the blocking namespace and without a "to"
// address.
std::future<Privacy::Result> Privacy::SendBlockingCommand(const char* prefix, const char* command,
                                                          uint64_t id) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  std::string stanza_id = prefix + sender_.NextId();
  XmlElement iq = Iq("set", stanza_id);
  auto change = std::make_unique<XmlElement>(BlockingName(command), true);
  auto item = std::make_unique<XmlElement>(BlockingName("item"));
  item->SetAttribute(xmpp::kQnJid, FriendAddress(id).ToString());
  change->AppendChild(std::move(item));
  iq.AppendChild(std::move(change));
  std::future<Result> answer = pending_.Register(stanza_id);
  SendChangeIq(iq, stanza_id);
  return answer;
}

// A standard privacy list is replaced as a whole, so the full list is rebuilt from the stored
// players with this one change applied. With 5 and 7 stored, blocking 9 sends denies for 5, 7 and
// 9 as orders 1 to 3 and the closing allow as order 4; unblocking 7 sends 5 as order 1 and the
// allow as order 2. Storage itself is not changed here.
std::future<Privacy::Result> Privacy::SendStandardList(const char* prefix, uint64_t id,
                                                       bool blocked) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  std::vector<uint64_t> ids;
  for (const BlockedPlayerResource& player : storage_->BlockedPlayers()) {
    // The player is left out first in both cases, so blocking someone already stored yields one
    // item and not two.
    if (player.id != id) ids.push_back(player.id);
  }
  if (blocked) ids.push_back(id);
  std::string change_id = prefix + sender_.NextId();
  // The stanza id carries the step while the pending request is keyed by the bare change id:
  // "priv_add_42.list" on the wire, "priv_add_42" in the table. One future thus spans all three
  // steps.
  XmlElement iq = Iq("set", change_id + "." + kListSteps[0]);
  auto query = std::make_unique<XmlElement>(PrivacyName("query"), true);
  auto list = std::make_unique<XmlElement>(PrivacyName("list"));
  list->SetAttribute(xmpp::kQnName, kListName);
  uint32_t order = 0;
  for (uint64_t player : ids) {
    // No child: everything of the player's is denied, messages and presences both ways.
    auto item = std::make_unique<XmlElement>(PrivacyName("item"));
    item->SetAttribute(xmpp::kQnType, "jid");
    item->SetAttribute(QualifiedName("", "value"), FriendAddress(player).ToString());
    item->SetAttribute(QualifiedName("", "action"), "deny");
    item->SetAttribute(QualifiedName("", "order"), std::to_string(++order));
    list->AppendChild(std::move(item));
  }
  // The list stays a list when nobody is left on it: everyone else is let through.
  auto rest = std::make_unique<XmlElement>(PrivacyName("item"));
  rest->SetAttribute(QualifiedName("", "action"), "allow");
  // Items are applied in ascending order, so the catch-all allow needs the highest number; placed
  // earlier, it would let through the players denied after it.
  rest->SetAttribute(QualifiedName("", "order"), std::to_string(++order));
  list->AppendChild(std::move(rest));
  query->AppendChild(std::move(list));
  iq.AppendChild(std::move(query));
  std::future<Result> answer = pending_.Register(change_id);
  SendChangeIq(iq, change_id);
  return answer;
}

// Sends "active" (step 1) or "default" (step 2), where the step's word is both the id suffix and
// the element name. Step 0 needs the items and is built by SendStandardList.
void Privacy::SendListStep(const std::string& change_id, int step) {
  XmlElement iq = Iq("set", change_id + "." + kListSteps[step]);
  auto query = std::make_unique<XmlElement>(PrivacyName("query"), true);
  auto choice = std::make_unique<XmlElement>(PrivacyName(kListSteps[step]));
  choice->SetAttribute(xmpp::kQnName, kListName);
  query->AppendChild(std::move(choice));
  iq.AppendChild(std::move(query));
  SendChangeIq(iq, change_id);
}

// The key can differ from the stanza's id, as it does for list steps, and must already be
// registered: a send that fails at any step then reaches the caller through the future it already
// holds.
void Privacy::SendChangeIq(const XmlElement& iq, const std::string& key) {
  xmpp::XmppReturn code = sender_.SendIq(iq, this, nullptr);
  if (code != xmpp::XmppReturn::Ok)
    pending_.Settle(key, Result::FromReturn(code, "Failed to send privacy IQ"));
}

// Moves a standard list change forward and returns whether the answer belonged to one. A result
// for "priv_add_42.list" sends "priv_add_42.active", whose result sends "priv_add_42.default", and
// the result of that one fulfils "priv_add_42" with success.
bool Privacy::OnListStep(const XmlElement& response) {
  const std::string& id = response.GetAttribute(xmpp::kQnId);
  size_t dot = id.rfind('.');
  if (dot == std::string::npos || (id.rfind("priv_add_", 0) != 0 && id.rfind("priv_rm_", 0) != 0))
    return false;
  std::string change_id = id.substr(0, dot);
  std::string_view step_name = std::string_view(id).substr(dot + 1);
  auto step = std::find(std::begin(kListSteps), std::end(kListSteps), step_name);
  if (step == std::end(kListSteps)) return false;
  // An error at any step ends the change with that failure; steps that already succeeded are not
  // taken back.
  if (response.GetAttribute(xmpp::kQnType) != "result") {
    pending_.Settle(change_id, Result::FromStanza(response));
  } else if (step + 1 == std::end(kListSteps)) {
    pending_.Settle(change_id, Result::Success());
  } else if (sender_.IsOpen()) {
    SendListStep(change_id, static_cast<int>(step - std::begin(kListSteps)) + 1);
  }
  return true;
}

std::future<Privacy::Result> Privacy::Block(uint64_t id) { return SendBlock(id, true); }

std::future<Privacy::Result> Privacy::Unblock(uint64_t id) { return SendBlock(id, false); }

// The prefixes are part of the protocol with OnListStep, which accepts only ids beginning with one
// of these two.
std::future<Privacy::Result> Privacy::SendBlock(uint64_t id, bool blocked) {
  const char* prefix = blocked ? "priv_add_" : "priv_rm_";
  switch (CurrentForm()) {
    case Form::kBlockingCommand:
      return SendBlockingCommand(prefix, blocked ? "block" : "unblock", id);
    case Form::kPrivacyList:
      return SendStandardList(prefix, id, blocked);
    case Form::kService:
      break;
  }
  return SendChange(prefix, blocked ? "add" : "remove", id);
}

// Falls back to the node part of the player's address for someone who is not a stored friend.
std::string Privacy::NameOf(uint64_t id) const {
  if (std::optional<FriendEntry> entry = storage_->FindFriend(id)) return entry->resource.name;
  return FriendAddress(id).Node();
}

// Reads the items directly under the given element, so it serves a full blocklist as well as block
// and unblock pushes. Items whose address yields no player id are skipped.
std::vector<Privacy::BlockedPlayerResource> Privacy::ReadBlocklist(
    const XmlElement& blocklist) const {
  std::vector<BlockedPlayerResource> blocked;
  for (const XmlElement* item = blocklist.FirstChildElement(); item != nullptr;
       item = item->NextSiblingElement()) {
    if (item->Name() != BlockingName("item")) continue;
    uint64_t player = FriendIdOf(xmpp::Jid(item->GetAttribute(xmpp::kQnJid)));
    if (player != 0) blocked.push_back(BlockedPlayerResource{player, NameOf(player)});
  }
  return blocked;
}

// The order of the checks matters: the discovery answer is not in the pending table, and a list
// step's id carries a suffix the table does not know, so both are picked out before SettleResponse
// looks the id up.
void Privacy::OnIqResponse(xmpp::XmppIqCookie, const XmlElement& response) {
  const std::string& id = response.GetAttribute(xmpp::kQnId);
  {
    std::unique_lock<std::mutex> guard(form_mutex_);
    // discovery_id_ is empty when no discovery is awaited, so without the first test an answer
    // lacking an id would pass for one.
    if (!id.empty() && id == discovery_id_) {
      discovery_id_.clear();
      blocking_command_ = false;
      // An error answer without a query leaves the flag false, and privacy lists stay in use.
      const XmlElement* query = response.FindChild(xmpp::kQnDiscoInfoQuery);
      for (const XmlElement* feature = query ? query->FindChild(xmpp::kQnDiscoFeature) : nullptr;
           feature != nullptr; feature = feature->NextSiblingNamed(xmpp::kQnDiscoFeature)) {
        if (feature->GetAttribute(xmpp::kQnVar) == kNsBlocking) blocking_command_ = true;
      }
      // RequestPrivacyList calls CurrentForm, which locks the same mutex; still holding it here
      // would deadlock.
      guard.unlock();
      RequestPrivacyList();
      return;
    }
  }
  if (OnListStep(response)) return;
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
  // Answers to single block and unblock requests are finished once settled; only a requested list
  // has content to store.
  if (!list_answer) return;
  if (const XmlElement* blocklist = response.FindChild(BlockingName("blocklist"))) {
    storage_->ReplaceBlockedPlayers(ReadBlocklist(*blocklist));
    return;
  }
  const XmlElement* query = response.FindChild(PrivacyName("query"));
  const XmlElement* list = query ? query->FindChild(PrivacyName("list")) : nullptr;
  // A result without a list element leaves the stored players as they are, whereas a list with no
  // usable items empties them.
  if (!list) return;
  // A standard list names nobody: the player's name stands in.
  const bool standard = CurrentForm() != Form::kService;
  std::vector<BlockedPlayerResource> blocked;
  for (const XmlElement* item = list->FirstChildElement(); item != nullptr;
       item = item->NextSiblingElement()) {
    if (item->Name() != PrivacyName("item")) continue;
    // A standard list also holds what it lets through.
    if (standard && item->GetAttribute(QualifiedName("", "action")) != "deny") continue;
    uint64_t player = FriendIdOf(xmpp::Jid(item->GetAttribute(QualifiedName("", "value"))));
    if (player == 0) continue;
    std::string name = item->GetAttribute(xmpp::kQnName);
    // A name the server did send is kept; the lookup only fills an empty one.
    if (standard && name.empty()) name = NameOf(player);
    blocked.push_back(BlockedPlayerResource{player, name});
  }
  storage_->ReplaceBlockedPlayers(std::move(blocked));
}

// The push's id is echoed so that the server can match the answer, and the answer is addressed
// only when the push named a sender.
void Privacy::AcknowledgePush(const XmlElement& push) {
  XmlElement answer = Iq("result", push.GetAttribute(xmpp::kQnId));
  if (push.HasAttribute(xmpp::kQnFrom))
    answer.SetAttribute(xmpp::kQnTo, push.GetAttribute(xmpp::kQnFrom));
  // An answer that cannot go out changes nothing about the push.
  (void)sender_.Send(answer);
}

// Returns true for a list push it has dealt with or ignored, and for a stanza whose sender is
// blocked; false otherwise. Pushes are examined first, since in the standard forms they may lack
// the sender address that the later checks require.
bool Privacy::HandleStanza(const XmlElement& stanza) {
  const bool push = stanza.Name() == QualifiedName(xmpp::kNsClient, "iq") &&
                    stanza.GetAttribute(xmpp::kQnType) == "set";
  // The form matters only for pushes, so other stanzas skip the lookup and its lock.
  const Form form = push ? CurrentForm() : Form::kService;
  if (push && form != Form::kService) {
    // A standard server announces changes of the player's list from the player's own
    // account, which may leave the address out; each is answered.
    const XmlElement* block = stanza.FindChild(BlockingName("block"));
    const XmlElement* unblock = stanza.FindChild(BlockingName("unblock"));
    const bool list_change = stanza.FindChild(PrivacyName("query")) != nullptr;
    if (block != nullptr || unblock != nullptr || list_change) {
      xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
      // A missing sender is accepted, but one that is present must equal the player's bare address
      // exactly. A push from anyone else is neither applied nor answered.
      if (stanza.HasAttribute(xmpp::kQnFrom) &&
          !(from.IsValid() && from == storage_->OwnAddress().Bare())) {
        return true;
      }
      AcknowledgePush(stanza);
      // The push's own content is not read; the whole list is fetched again and replaces the
      // stored one.
      if (list_change) {
        RequestPrivacyList();
      } else if (block != nullptr) {
        for (const BlockedPlayerResource& player : ReadBlocklist(*block))
          (void)storage_->AddBlockedPlayer(player);
      } else if (unblock->FirstChildElement() == nullptr) {
        // An unblock without items unblocks everyone.
        storage_->ReplaceBlockedPlayers({});
      } else {
        for (const BlockedPlayerResource& player : ReadBlocklist(*unblock))
          (void)storage_->RemoveBlockedPlayer(player.id);
      }
      return true;
    }
  }
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  if (!from.IsValid()) return false;
  // Reached with a query only in the service form, as the standard forms have returned above. Here
  // a sender is required, and its resource is disregarded in the comparison.
  if (push && stanza.FindChild(PrivacyName("query"))) {
    // Only the player's own account announces changes of the player's list.
    if (!(from.Bare() == storage_->OwnAddress().Bare())) return true;
    RequestPrivacyList();
    return true;
  }
  uint64_t sender = SenderIdOf(from);
  // An id of 0 means the address belongs to no player, so such a sender is not looked up.
  return sender != 0 && storage_->IsBlocked(sender);
}

// Operations ------------------------------------------------------------------------

ChatResult<std::vector<Privacy::BlockedPlayerResource>> Privacy::BlockedPlayers() {
  // Answers from storage without asking the server, yet still refuses when there is no connection.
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

// Adds only a log entry for a timeout; the outcome is passed on unchanged in every case.
ChatResult<> Privacy::AwaitChange(std::future<Result> answer, uint64_t id) {
  ChatResult<> done = AwaitAnswer(services_, std::move(answer));
  if (done.Is(ChatError::kTimeout)) {
    runtime::Log(runtime::kLogError, runtime::kLogDbg,
                 "timeout occured trying to block player: %llu",
                 static_cast<unsigned long long>(id));
  }
  return done;
}

// The self check comes before the connection check, so blocking oneself is refused as forbidden
// even while offline. The block must succeed before the roster is touched, so a failed block
// leaves a friendship intact.
ChatResult<> Privacy::BlockPlayer(const BlockedPlayerResource& blocked) {
  if (blocked.id == storage_->OwnId()) {
    runtime::Log(runtime::kLogWarn, runtime::kLogDbg, "attempted to block self--denied");
    return ChatFailure{ChatError::kForbidden, "attempting to block self"};
  }
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  ChatResult<> done = AwaitChange(Block(blocked.id), blocked.id);
  if (!done.ok()) return done;
  // The block itself shows with the service's next list. Someone who is neither a friend nor
  // in a friend request is blocked all the same: there is nothing in the roster to end, and
  // the answer says the block was made (a removal would answer that nothing is there).
  if (!storage_->FindFriend(blocked.id) && !storage_->FindFriendRequest(blocked.id)) return {};
  // The caller gets the removal's outcome, so a failure here can be reported although the block
  // has already been made.
  return roster_.RemoveFriend(blocked.id);
}

// The stored entry is removed only after the server has confirmed, so a failed or timed out
// request leaves the player listed as blocked.
ChatResult<> Privacy::UnblockPlayer(uint64_t id) {
  if (!services_.IsConnected()) return ChatFailure::NotConnected();
  ChatResult<> done = AwaitChange(Unblock(id), id);
  if (!done.ok()) return done;
  // The service's next list may have dropped the player already.
  (void)storage_->RemoveBlockedPlayer(id);
  return {};
}

}  // namespace arx::chat
