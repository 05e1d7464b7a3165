#include "chat/domain/roster.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "binding/native_conversion.h"
#include "chat/core/presence_payload.h"
#include "chat/core/presence_stanza.h"
#include "chat/core/scrub_xml_text.h"
#include "chat/core/stanza_sender.h"
#include "chat/core/xmpp_session.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/settings.h"
#include "chat/domain/stanza_reading.h"
#include "runtime/log.h"
#include "xmpp/engine/stanza_error_condition.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using Orvo::Client::Api::FriendRequestDirection;
using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;
using xmpp::QualifiedName;
using xmpp::XmlElement;

namespace {

QualifiedName RosterName(const char* local) { return QualifiedName(kNsOrvoRoster, local); }

// What a standard roster item is in the friends' model: "both" a friend; "pending_out" a
// request the player sent (the player asked, or the contact granted only the player's side
// and has yet to ask back); "remove" when the contact is gone; "none" for any other, which
// is neither friend nor request of the player's.
std::string StandardSubscription(const std::string& subscription, const std::string& ask) {
  if (subscription == "both" || subscription == "remove") return subscription;
  if (ask == "subscribe" || subscription == "to") return "pending_out";
  return "none";
}

// The sizes are compared first because std::equal is given no end for b. tolower is undefined for
// most negative values, hence the casts to unsigned char.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The address is kept prepared, and neither node nor domain may hold a '/': the resource
// is what follows the first one.
std::string ResourceOf(const PresenceInfo& presence) {
  // Cutting at the first slash keeps later ones: "a@b/c/d" has the resource "c/d", and a bare
  // address has an empty one.
  size_t slash = presence.address.find('/');
  return slash == std::string::npos ? std::string() : presence.address.substr(slash + 1);
}

}  // namespace

PresenceInfo ParsePresence(const XmlElement& stanza) {
  PresenceInfo info;
  const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
  xmpp::Jid address(from);
  // Only the sender's own address names the player: an address the stanza carries inside is
  // the sender's word (a room's occupants get theirs from the room, ConversationRooms).
  info.player_id = SenderIdOf(address);
  info.type = stanza.GetAttribute(xmpp::kQnType);
  // One pass over the children, the first of each kind counting (of the statuses, the first in
  // the stanza's language): presences come by the thousand.
  const std::string& language = stanza.GetAttribute(xmpp::kQnXmlLang);
  const XmlElement *show = nullptr, *status = nullptr, *last = nullptr, *priority = nullptr,
                   *game = nullptr;
  bool status_in_language = false;
  for (const XmlElement* child = stanza.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const std::string& ns = child->Name().Namespace();
    const std::string& local = child->Name().LocalPart();
    if (ns == kNsGameStatus) {
      if (local == "game" && game == nullptr) game = child;
      continue;
    }
    if (ns != xmpp::kNsClient) continue;
    if (local == "show") {
      if (show == nullptr) show = child;
    } else if (local == "status") {
      if (status_in_language) continue;
      status_in_language = IsInLanguage(*child, language);
      if (status == nullptr || status_in_language) status = child;
    } else if (local == "priority") {
      if (priority == nullptr) priority = child;
    } else if (local == "last_online") {
      if (last == nullptr) last = child;
    }
  }
  if (show) info.show = show->GetText();
  if (status) {
    std::string text = status->GetText();
    // A status past the bound is not read at all, as a payload or as a text.
    info.game_data_too_large = text.size() > PresenceInfo::kMaxGameDataBytes;
    if (!info.game_data_too_large) info.game_data_read = ParsePresencePayload(text, info.game_data);
    if (info.game_data.size() > PresenceInfo::kMaxGameDataKeys) {
      info.game_data.clear();
      info.game_data_too_large = true;
    }
    if (info.game_data_too_large) {
      info.game_data_read = false;
    } else if (!info.game_data_read || !IsPayloadDocument(text)) {
      // The payload is a document of its own; any other text is what a standard client's
      // user wrote.
      info.status_text = std::move(text);
    }
  }
  auto message = info.game_data.find("statusMsg");
  if (message != info.game_data.end()) info.status_message = message->second;
  if (last) info.last_online = NormalizeLastOnline(last->GetText());
  if (priority)
    info.priority = std::clamp(ParseLeadingInt32(priority->GetText()).value_or(0), -128, 127);
  if (game) {
    std::map<std::string, std::string>& tagged = info.tagged_game_data.emplace();
    size_t bytes = 0;
    for (const XmlElement* child = game->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      if (child->Name().Namespace() != kNsGameStatus) continue;
      std::string value = child->GetText();
      bytes += child->Name().LocalPart().size() + value.size();
      if (!value.empty()) tagged[child->Name().LocalPart()] = std::move(value);
      // Past the bounds the element is not read, as a status text past them is not.
      if (bytes > PresenceInfo::kMaxGameDataBytes ||
          tagged.size() > PresenceInfo::kMaxGameDataKeys) {
        info.tagged_game_data.reset();
        info.game_data_too_large = true;
        break;
      }
    }
  }
  info.address = address.ToString();
  return info;
}

std::string GameDataTooLargeText() {
  return "a game status past " + std::to_string(PresenceInfo::kMaxGameDataBytes) + " bytes or " +
         std::to_string(PresenceInfo::kMaxGameDataKeys) + " keys";
}

std::string StandardAvailability(const std::string& show) {
  if (show == "away" || show == "xa") return "away";
  if (show == "dnd" || show == "offline") return show;
  // "chat", no show, and anything else a server let through: plain available.
  return "chat";
}

void ReadStandardPresence(PresenceInfo& presence) {
  const bool payload = presence.game_data_read && presence.status_text.empty();
  if (!payload) presence.status_message = presence.status_text;
  if (presence.tagged_game_data) {
    presence.game_data = std::move(*presence.tagged_game_data);
    presence.tagged_game_data.reset();
  } else if (!payload) {
    presence.game_data.clear();
  }
  // A standard presence says everything about its resource anew.
  presence.game_data_read = true;
}

bool IsMoreAvailable(const PresenceInfo& a, const PresenceInfo& b) {
  auto rank = [](const std::string& show) {
    if (show == "chat") return 3;
    if (show == "away") return 2;
    if (show == "xa") return 1;
    return show == "dnd" ? 0 : 3;
  };
  if (a.priority != b.priority) return a.priority > b.priority;
  return rank(a.show) > rank(b.show);
}

// Turns "YYYY-MM-DD hh:mm:ss", 19 characters, into "YYYY-MM-DDThh:mm:ssZ". Shorter texts and those
// already ending in Z come back unchanged; the size test also makes index 10 and back() valid.
std::string NormalizeLastOnline(std::string text) {
  if (text.size() > 18 && text.back() != 'Z') {
    text.push_back('Z');
    text[10] = 'T';
  }
  return text;
}

struct Roster::RosterItem {
  std::string name;
  std::string jid;
  std::string subscription;
  std::optional<std::string> group;
  std::optional<int32_t> priority;
  std::optional<std::string> note;
  // A standard contact who is neither friend nor asked: a request it sent stays, since a
  // standard roster does not show requests received.
  bool keeps_request_received = false;
  // A standard contact whose request is pending is no friend (any longer).
  bool ends_friendship = false;
};

Roster::Roster(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
               ChatModelServices& services, Settings& settings)
    : sender_(sender), storage_(std::move(storage)), services_(services), settings_(settings) {}

// Ready means that the first roster merge is done, not merely that the connection is open.
bool Roster::IsSessionReady() const { return storage_->roster_loaded(); }

// IQs ------------------------------------------------------------------------------

std::future<Roster::Result> Roster::SendRosterIq(const std::string& prefix,
                                                 std::unique_ptr<XmlElement> payload,
                                                 const std::string& failure_text) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  auto query = std::make_unique<XmlElement>(RosterName("query"), true);
  if (payload) query->AppendChild(std::move(payload));
  return SendQuery(prefix + sender_.NextId(), std::move(query), true, failure_text);
}

std::future<Roster::Result> Roster::SendQuery(const std::string& id,
                                              std::unique_ptr<XmlElement> query, bool to_own,
                                              const std::string& failure_text) {
  XmlElement iq(QualifiedName(xmpp::kNsClient, "iq"));
  // The payload picks the type: an empty query reads the roster, one with a child changes it. This
  // has to be decided before query is moved into the iq.
  iq.SetAttribute(xmpp::kQnType, query->FirstChildElement() ? "set" : "get");
  iq.SetAttribute(xmpp::kQnId, id);
  if (to_own) iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Bare().ToString());
  iq.AppendChild(std::move(query));
  // Registered first: the answer may arrive before SendIq returns.
  std::future<Result> answer = pending_.Register(id);
  xmpp::XmppReturn code = sender_.SendIq(iq, this, nullptr);
  // An iq that did not go out gets no answer, so the registered future is settled here; otherwise
  // its holder would be left waiting.
  if (code != xmpp::XmppReturn::Ok) {
    pending_.Settle(
        id, Result::FromReturn(code, failure_text.empty() ? "Failed request " + id : failure_text));
  }
  return answer;
}

// Starts a new login: forgets that the standard roster was in use and any earlier login request,
// even when the connection turns out to be closed.
void Roster::RequestRoster() {
  std::unique_lock<std::mutex> guard(standard_mutex_);
  standard_roster_ = false;
  login_request_id_.clear();
  if (!sender_.IsOpen()) return;
  // Known before it goes out: the answer may arrive before SendIq returns.
  login_request_id_ = "rst_req_" + sender_.NextId();
  std::string id = login_request_id_;
  // Released before sending, because an answer that arrives inside SendIq locks the same mutex in
  // TakeLoginRequest, and std::mutex cannot be locked twice by one thread.
  guard.unlock();
  // Nobody waits for this answer: the merge does the work.
  (void)SendQuery(id, std::make_unique<XmlElement>(RosterName("query"), true), true, "");
}

bool Roster::TakeLoginRequest(const std::string& id) {
  std::lock_guard<std::mutex> guard(standard_mutex_);
  // A login id matches once. The empty check keeps a response without an id from matching the
  // cleared login_request_id_.
  if (id.empty() || id != login_request_id_) return false;
  login_request_id_.clear();
  return true;
}

bool Roster::StandardRosterInUse() const {
  std::lock_guard<std::mutex> guard(standard_mutex_);
  return standard_roster_;
}

void Roster::RequestStandardRoster() {
  if (!sender_.IsOpen()) return;
  {
    std::lock_guard<std::mutex> guard(standard_mutex_);
    standard_roster_ = true;
  }
  runtime::Log(kLogWarn, kLogDbg, "roster request refused; reading the standard roster");
  (void)SendQuery("rst_std_" + sender_.NextId(),
                  std::make_unique<XmlElement>(QualifiedName(xmpp::kQnRosterQuery), true), false,
                  "");
  StandardRosterStarted();
}

std::future<Roster::Result> Roster::SendSubscription(const xmpp::Jid& contact, const char* type) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  XmlElement presence(xmpp::kQnPresence);
  presence.SetAttribute(xmpp::kQnTo, contact.Bare().ToString());
  presence.SetAttribute(xmpp::kQnType, type);
  xmpp::XmppReturn code = sender_.Send(presence);
  if (code != xmpp::XmppReturn::Ok)
    return ReadyResult(Result::FromReturn(code, std::string("Failed to send ") + type));
  return ReadyResult(Result::Success());
}

std::future<Roster::Result> Roster::AddStandardContact(const xmpp::Jid& contact,
                                                       const std::string& name) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  auto query = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnRosterQuery), true);
  auto item = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnRosterItem));
  item->SetAttribute(xmpp::kQnJid, contact.Bare().ToString());
  if (!name.empty() && name != contact.Node()) item->SetAttribute(xmpp::kQnName, name);
  query->AppendChild(std::move(item));
  return SendQuery("rst_add_" + sender_.NextId(), std::move(query), false, "");
}

xmpp::Jid Roster::StandardAddressOf(const std::string& name) const {
  xmpp::Jid address = name.find('@') != std::string::npos
                          ? xmpp::Jid(name)
                          : xmpp::Jid(name, storage_->OwnAddress().Domain(), "");
  if (!address.IsValid() || !address.IsBare() || FriendIdOf(address) == 0) return xmpp::Jid();
  return address;
}

// Only the name is known here, so the item has no address. Like the other requests it leaves the
// store alone; a change shows up when an answer or push is merged.
std::future<Roster::Result> Roster::AddByName(const std::string& name) {
  auto item = std::make_unique<XmlElement>(RosterName("item"));
  item->SetAttribute(xmpp::kQnName, name);
  item->SetAttribute(xmpp::kQnSubscription, "pending_out");
  return SendRosterIq("rst_add_", std::move(item), "");
}

namespace {
std::future<Orvo::Client::XmppResult> BadSummonerId() {
  Orvo::Client::XmppResult result;
  result.text = "Bad Summoner ID";
  return ReadyResult(std::move(result));
}
}  // namespace

// The note is sent even when empty; an empty group is left out, and its priority with it.
std::future<Roster::Result> Roster::SetFriend(uint64_t id, const std::string& note,
                                              const std::string& group, int32_t priority) {
  xmpp::Jid address = FriendAddress(id);
  if (!address.IsValid()) return BadSummonerId();
  auto item = std::make_unique<XmlElement>(RosterName("item"));
  item->SetAttribute(xmpp::kQnJid, address.ToString());
  auto note_element = std::make_unique<XmlElement>(RosterName("note"));
  note_element->SetText(note);
  item->AppendChild(std::move(note_element));
  if (!group.empty()) {
    auto group_element = std::make_unique<XmlElement>(RosterName("group"));
    group_element->SetAttribute(QualifiedName("", "priority"), std::to_string(priority));
    group_element->SetText(group);
    item->AppendChild(std::move(group_element));
  }
  return SendRosterIq("rst_set_", std::move(item), "");
}

std::future<Roster::Result> Roster::Remove(uint64_t id) {
  xmpp::Jid address = FriendAddress(id);
  if (!address.IsValid()) return BadSummonerId();
  if (StandardRosterInUse()) {
    // Removing a standard contact also ends the subscriptions both ways (RFC 6121).
    if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
    auto query = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnRosterQuery), true);
    auto item = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnRosterItem));
    item->SetAttribute(xmpp::kQnJid, address.ToString());
    item->SetAttribute(xmpp::kQnSubscription, "remove");
    query->AppendChild(std::move(item));
    return SendQuery("rst_rm_" + sender_.NextId(), std::move(query), false, "");
  }
  auto item = std::make_unique<XmlElement>(RosterName("item"));
  item->SetAttribute(xmpp::kQnJid, address.ToString());
  item->SetAttribute(xmpp::kQnSubscription, "remove");
  return SendRosterIq("rst_rm_", std::move(item), "");
}

std::future<Roster::Result> Roster::RenameGroup(const std::string& old_name,
                                                const std::string& new_name) {
  // A group element directly under the query addresses the group itself; inside an item it names
  // the friend's group.
  auto group = std::make_unique<XmlElement>(RosterName("group"));
  group->SetAttribute(QualifiedName("", "old"), old_name);
  group->SetAttribute(QualifiedName("", "new"), new_name);
  return SendRosterIq("grp_name_", std::move(group), "Failed roster group rename request");
}

std::future<Roster::Result> Roster::SetGroupPriority(const std::string& name, int32_t priority) {
  auto group = std::make_unique<XmlElement>(RosterName("group"));
  group->SetAttribute(xmpp::kQnName, name);
  group->SetAttribute(QualifiedName("", "priority"), std::to_string(priority));
  return SendRosterIq("grp_pri_", std::move(group), "Failed roster group set priority request");
}

void Roster::OnIqResponse(xmpp::XmppIqCookie, const XmlElement& response) {
  const bool login_answer = TakeLoginRequest(response.GetAttribute(xmpp::kQnId));
  const bool answered = pending_.SettleResponse(response);
  // The answer to the service's own roster tells for sure what kind of server this is; the
  // player's presence went out before it, as the session suggested, and goes again in the
  // other form when that was wrong.
  if (login_answer && storage_->standard_server() == answered) {
    storage_->set_standard_server(!answered);
    runtime::Log(kLogWarn, kLogDbg, "the server is %s; the player's presence goes out again",
                 answered ? "the chat service" : "a standard one");
    (void)SendOwnPresence();
  }
  if (!answered) {
    // Whatever the error, a server that refuses the service's own roster has
    // none of ours; the standard one is what it may have.
    if (login_answer) RequestStandardRoster();
    return;
  }
  if (const XmlElement* standard = response.FindChild(QualifiedName(xmpp::kQnRosterQuery))) {
    if (StandardRosterInUse()) MergeStandard(*standard);
    return;
  }
  if (login_answer) {
    // The service's own roster: subscription requests held meanwhile are not its form.
    std::lock_guard<std::mutex> guard(standard_mutex_);
    held_subscriptions_.clear();
  }
  Merge(response);
}

// Inbound ---------------------------------------------------------------------------

bool Roster::FromOwnAccount(const XmlElement& stanza) const {
  // No sender means the user's own account, as XMPP defines it for roster pushes. A sender with a
  // resource is refused below even when its bare part is the user's own.
  if (!stanza.HasAttribute(xmpp::kQnFrom)) return true;
  xmpp::Jid from(stanza.GetAttribute(xmpp::kQnFrom));
  return from.IsValid() && from.IsBare() && from == storage_->OwnAddress().Bare();
}

// Returns whether the stanza was taken, which includes pushes that were refused; false leaves it
// to other handlers.
bool Roster::HandleRosterPush(const XmlElement& stanza) {
  if (stanza.Name() != QualifiedName(xmpp::kNsClient, "iq") ||
      stanza.GetAttribute(xmpp::kQnType) != "set") {
    return false;
  }
  if (const XmlElement* standard = stanza.FindChild(QualifiedName(xmpp::kQnRosterQuery))) {
    // Without the standard roster in use the push is left to whoever else takes it.
    if (!StandardRosterInUse()) return false;
    XmlElement answer(QualifiedName(xmpp::kNsClient, "iq"));
    answer.SetAttribute(xmpp::kQnId, stanza.GetAttribute(xmpp::kQnId));
    if (stanza.HasAttribute(xmpp::kQnFrom))
      answer.SetAttribute(xmpp::kQnTo, stanza.GetAttribute(xmpp::kQnFrom));
    const bool own = FromOwnAccount(stanza);
    if (own) {
      answer.SetAttribute(xmpp::kQnType, "result");
    } else {
      runtime::Log(kLogWarn, kLogDbg, "roster push from a foreign address refused");
      answer.SetAttribute(xmpp::kQnType, "error");
      auto error = std::make_unique<XmlElement>(QualifiedName(xmpp::kQnError));
      error->SetAttribute(xmpp::kQnType, "cancel");
      error->AppendChild(std::make_unique<XmlElement>(
          QualifiedName(xmpp::kStanzaErrorNamespace, "service-unavailable"), true));
      answer.AppendChild(std::move(error));
    }
    // An answer that cannot go out changes nothing about the push.
    (void)sender_.Send(answer);
    if (own) MergeStandard(*standard);
    return true;
  }
  if (!stanza.FindChild(RosterName("query"))) return false;
  // A push of the service's own roster from anyone else is taken and dropped.
  if (!FromOwnAccount(stanza)) {
    runtime::Log(kLogWarn, kLogDbg, "roster push from a foreign address ignored");
    return true;
  }
  Merge(stanza);
  return true;
}

void Roster::MergeStandard(const XmlElement& query) {
  std::vector<RosterItem> items;
  for (const XmlElement* child = query.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name() != QualifiedName(xmpp::kQnRosterItem)) continue;
    xmpp::Jid jid(child->GetAttribute(xmpp::kQnJid));
    if (!jid.IsValid() || !jid.IsBare() || FriendIdOf(jid) == 0) continue;
    RosterItem item;
    // A standard roster may hold no name for the contact: the account's stands in.
    item.name = child->GetAttribute(xmpp::kQnName);
    if (item.name.empty()) item.name = jid.Node();
    item.jid = jid.ToString();
    item.subscription = StandardSubscription(child->GetAttribute(xmpp::kQnSubscription),
                                             child->GetAttribute(QualifiedName("", "ask")));
    item.keeps_request_received = item.subscription == "none";
    if (item.keeps_request_received) item.subscription = "remove";
    item.ends_friendship = item.subscription == "pending_out";
    if (const XmlElement* group = child->FindChild(QualifiedName(xmpp::kQnRosterGroup)))
      item.group = group->GetText();
    items.push_back(std::move(item));
  }
  const bool first_load = !storage_->roster_loaded();
  MergeItems(items);
  if (!first_load) return;
  // The requests that came before the roster, now that it tells whom the player asked.
  std::deque<std::unique_ptr<XmlElement>> held;
  {
    std::lock_guard<std::mutex> guard(standard_mutex_);
    held.swap(held_subscriptions_);
  }
  for (const auto& stanza : held) ApplySubscription(*stanza);
}

void Roster::Merge(const XmlElement& stanza) {
  const XmlElement* query = stanza.FindChild(RosterName("query"));
  if (!query) return;
  std::vector<RosterItem> items;
  for (const XmlElement* child = query->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name() != RosterName("item")) continue;
    if (!child->HasAttribute(xmpp::kQnJid) || !child->HasAttribute(xmpp::kQnSubscription)) continue;
    xmpp::Jid jid(child->GetAttribute(xmpp::kQnJid));
    if (!jid.IsValid() || FriendIdOf(jid) == 0) continue;
    RosterItem item;
    item.name = child->GetAttribute(xmpp::kQnName);
    item.jid = child->GetAttribute(xmpp::kQnJid);
    item.subscription = child->GetAttribute(xmpp::kQnSubscription);
    if (const XmlElement* group = child->FindChild(RosterName("group"))) {
      item.group = group->GetText();
      if (group->HasAttribute(QualifiedName("", "priority")))
        item.priority = ParseInt32(group->GetAttribute(QualifiedName("", "priority")));
    }
    if (const XmlElement* note = child->FindChild(RosterName("note"))) item.note = note->GetText();
    // An error element belongs to the item right before it, as its sibling. It is recorded under
    // the item's name, and the item is merged all the same. A code of "404" is recorded as 404,
    // "-5" as 0.
    const XmlElement* next = child->NextSiblingElement();
    if (next != nullptr && next->Name().LocalPart() == "error") {
      // A code that is not a small positive number counts as absent.
      std::optional<int32_t> code = ParseInt32(next->GetAttribute(xmpp::kQnCode));
      storage_->RecordStanzaError(item.name, code && *code > 0 ? static_cast<uint64_t>(*code) : 0,
                                  *next);
    }
    items.push_back(std::move(item));
  }
  MergeItems(items);
}

int32_t Roster::DefaultPriority() const {
  std::optional<GroupResource> fallback = storage_->FindGroup(kDefaultGroupName);
  return fallback ? fallback->priority : -1;
}

uint32_t Roster::NewGroupId() {
  // 0 is the default group's and the meta groups own theirs.
  for (;;) {
    uint32_t id = storage_->NextGroupId();
    if (id != 0 && id != kOfflineGroupId && id != kMobileGroupId) return id;
  }
}

// Both switches are read within one scope, so they belong to the same moment. MergeItems and
// HandlePresence reach this with their own scope open, so EditScope has to allow nesting.
uint32_t Roster::DisplayGroupOf(const FriendResource& resource) const {
  ChatStorage::EditScope scope(*storage_);
  return DisplayGroupOf(resource, storage_->offline_group_enabled(),
                        storage_->mobile_group_enabled());
}

// A friend is shown in a meta group only while that group is switched on: with the offline group
// off, an offline friend with groupId 3 is shown in group 3.
uint32_t Roster::DisplayGroupOf(const FriendResource& resource, bool offline_group,
                                bool mobile_group) {
  if (resource.availability == "offline" && offline_group) return kOfflineGroupId;
  if (resource.availability == "mobile" && mobile_group) return kMobileGroupId;
  return resource.groupId;
}

void Roster::MergeItems(const std::vector<RosterItem>& items) {
  // One change of the store: readers see the merge whole, and its signals
  // go out once it is done.
  std::optional<ChatStorage::EditScope> scope(std::in_place, *storage_);
  bool collapsed_dirty = false;
  std::vector<std::string> stale_collapsed;
  if (storage_->Groups().empty()) {
    storage_->PutGroup(GroupResource{0, kDefaultGroupName, false, -1, false});
    collapsed_dirty = true;
  }
  bool first_load = !storage_->roster_loaded();
  bool requests_empty = storage_->FriendRequests().empty();
  std::vector<FriendEntry> fresh;
  if (first_load) fresh = storage_->Friends();
  // Where each friend of `fresh` is: a first roster of thousands of friends would otherwise
  // search the list once for each of them.
  std::unordered_map<uint64_t, size_t> fresh_index;
  auto index_fresh = [&] {
    fresh_index.clear();
    for (size_t i = 0; i < fresh.size(); ++i) fresh_index[fresh[i].resource.id] = i;
  };
  auto find_fresh = [&](uint64_t id) {
    auto at = fresh_index.find(id);
    return at == fresh_index.end() ? fresh.end() : fresh.begin() + at->second;
  };
  index_fresh();
  std::vector<FriendRequestResource> batch;
  std::set<std::string> muted = storage_->MutedConversations();

  for (const RosterItem& item : items) {
    uint64_t id = FriendIdOf(xmpp::Jid(item.jid));
    if (item.subscription == "both") {
      uint32_t group_id = 0;
      if (item.group && !item.group->empty()) {
        std::optional<GroupResource> group = storage_->FindGroup(*item.group);
        if (group) {
          if (item.priority && group->priority != *item.priority) {
            group->priority = *item.priority;
            storage_->PutGroup(*group);
          }
        } else {
          group = GroupResource{NewGroupId(), *item.group, false,
                                item.priority.value_or(DefaultPriority()), false};
          storage_->PutGroup(*group);
          collapsed_dirty = true;
        }
        group_id = group->id;
      }
      bool is_muted = muted.count(std::to_string(id)) != 0;
      auto in_fresh = find_fresh(id);
      std::optional<FriendEntry> existing;
      if (first_load) {
        if (in_fresh != fresh.end()) existing = *in_fresh;
      } else {
        existing = storage_->FindFriend(id);
      }
      if (existing) {
        FriendResource& r = existing->resource;
        bool changed = false;
        if (item.note && *item.note != r.note) {
          r.note = *item.note;
          changed = true;
        }
        if (group_id != r.groupId) {
          if (r.displayGroupId == r.groupId) r.displayGroupId = group_id;
          r.groupId = group_id;
          changed = true;
        }
        if (!item.name.empty() && item.name != r.name) {
          r.name = item.name;
          changed = true;
        }
        if (is_muted != r.isP2PConversationMuted) {
          r.isP2PConversationMuted = is_muted;
          changed = true;
        }
        if (first_load) {
          *in_fresh = *existing;
        } else if (changed) {
          storage_->PutFriend(*existing);
        }
      } else {
        FriendEntry entry;
        FriendResource& r = entry.resource;
        r.id = id;
        r.name = item.name;
        r.icon = 1;
        r.availability = "offline";
        r.note = item.note.value_or("");
        r.groupId = group_id;
        r.displayGroupId = storage_->offline_group_enabled() ? kOfflineGroupId : group_id;
        r.isP2PConversationMuted = is_muted;
        if (first_load) {
          fresh_index[id] = fresh.size();
          fresh.push_back(std::move(entry));
        } else {
          runtime::Log(kLogAlways, kLogDbg, "new friend created in roster!");
          storage_->PutFriend(entry);
        }
        storage_->RemoveFriendRequest(id);
        batch.erase(std::remove_if(batch.begin(), batch.end(),
                                   [id](const FriendRequestResource& q) { return q.id == id; }),
                    batch.end());
      }
    } else if (item.subscription == "remove") {
      bool removed = false;
      if (first_load) {
        auto it = find_fresh(id);
        if (it != fresh.end()) {
          fresh.erase(it);
          index_fresh();
          removed = true;
        }
      } else {
        removed = storage_->RemoveFriend(id);
      }
      std::optional<FriendRequestResource> request = storage_->FindFriendRequest(id);
      bool keep = item.keeps_request_received && request &&
                  request->direction == FriendRequestDirection::in;
      if (!removed && !keep) {
        storage_->RemoveFriendRequest(id);
        batch.erase(std::remove_if(batch.begin(), batch.end(),
                                   [id](const FriendRequestResource& q) { return q.id == id; }),
                    batch.end());
      }
    } else if (item.subscription == "pending_in" || item.subscription == "pending_out") {
      if (item.ends_friendship) {
        if (first_load) {
          fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                                     [id](const FriendEntry& e) { return e.resource.id == id; }),
                      fresh.end());
        } else {
          (void)storage_->RemoveFriend(id);
        }
      }
      FriendRequestDirection direction = item.subscription == "pending_in"
                                             ? FriendRequestDirection::in
                                             : FriendRequestDirection::out;
      auto queued = std::find_if(batch.begin(), batch.end(),
                                 [id](const FriendRequestResource& q) { return q.id == id; });
      if (queued != batch.end()) {
        if (!item.name.empty()) queued->name = item.name;
        queued->direction = direction;
      } else if (std::optional<FriendRequestResource> request = storage_->FindFriendRequest(id)) {
        bool changed = false;
        if (!item.name.empty() && item.name != request->name) {
          request->name = item.name;
          changed = true;
        }
        if (direction != request->direction) {
          request->direction = direction;
          changed = true;
        }
        if (changed) storage_->PutFriendRequest(*request);
      } else if (requests_empty) {
        batch.push_back(FriendRequestResource{id, item.name, direction});
      } else {
        storage_->PutFriendRequest(FriendRequestResource{id, item.name, direction});
      }
    }
  }

  if (first_load) {
    for (const PresenceInfo& presence : storage_->TakeQueuedPresences()) {
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const FriendEntry& e) {
        return e.resource.id == presence.player_id;
      });
      if (it != fresh.end()) ApplyPresence(*it, presence, storage_->standard_server());
    }
    storage_->set_roster_loaded(true);
    stale_collapsed = ApplyCollapsedMap();
    if (!fresh.empty()) {
      runtime::Log(kLogAlways, kLogDbg, "friend(s) recognized for your roster");
      storage_->ReplaceFriends(std::move(fresh));
    }
  }
  if (!batch.empty()) storage_->ReplaceFriendRequests(std::move(batch));
  scope.reset();
  // Merges run on the connection's thread; the settings save through the host, on the
  // plugin's thread, with the flags as they stand then.
  if (!stale_collapsed.empty() || collapsed_dirty) {
    services_.QueueJob("arx-chat.roster.collapsed-groups", 0,
                       [this, stale = std::move(stale_collapsed), collapsed_dirty] {
                         ForgetCollapsedFlags(stale);
                         if (collapsed_dirty) SaveCollapsedMap();
                       });
  }
}

// Presence intake ------------------------------------------------------------------

void Roster::ApplyPresence(FriendEntry& entry, PresenceInfo presence, bool standard) {
  std::string resource = ResourceOf(presence);
  const std::string friend_id = std::to_string(entry.resource.id);
  if (presence.game_data_too_large) {
    storage_->ReportNotHeld("game-data:" + friend_id, presence.address, "game-data-not-read",
                            GameDataTooLargeText() + " from friend " + friend_id);
  }
  if (standard) ReadStandardPresence(presence);
  if (presence.type == "unavailable") {
    entry.presences.erase(resource);
  } else {
    auto earlier = entry.presences.find(resource);
    if (earlier == entry.presences.end() && entry.presences.size() >= PresenceInfo::kMaxResources) {
      // A friend's presences past the bound are not kept; the chosen one stays as it was.
      storage_->ReportNotHeld("resources:" + friend_id, presence.address, "resource-not-held",
                              "presences past the " + std::to_string(PresenceInfo::kMaxResources) +
                                  " resources held of friend " + friend_id);
      return;
    }
    if (presence.game_data_read || earlier == entry.presences.end()) {
      entry.presences.insert_or_assign(resource, std::move(presence));
    } else {
      presence.game_data = std::move(earlier->second.game_data);
      presence.status_message = std::move(earlier->second.status_message);
      earlier->second = std::move(presence);
    }
  }
  const PresenceInfo* chosen = nullptr;
  if (standard) {
    // A contact of a standard server is online on whichever client it is available: the
    // most available one speaks for it.
    for (const auto& [name, info] : entry.presences) {
      if (chosen == nullptr || IsMoreAvailable(info, *chosen)) chosen = &info;
    }
  }
  for (const auto& [name, info] : entry.presences) {
    if (chosen) break;
    if (EqualsIgnoringCase(name, XmppSession::kResource) || EqualsIgnoringCase(name, "xiff")) {
      chosen = &info;
      break;
    }
  }
  if (!chosen) {
    for (const auto& [name, info] : entry.presences) {
      if (info.show == "mobile") {
        chosen = &info;
        break;
      }
    }
  }
  PresenceInfo offline;
  offline.show = "offline";
  if (!chosen) chosen = &offline;
  FriendResource& r = entry.resource;
  r.icon = 1;
  auto icon = chosen->game_data.find("profileIcon");
  if (icon != chosen->game_data.end()) r.icon = ParseLeadingInt32(icon->second).value_or(1);
  r.availability = standard ? StandardAvailability(chosen->show) : chosen->show;
  r.statusMessage = chosen->status_message;
  r.lastSeenOnlineTimestamp = chosen->last_online;
  r.arx = chosen->game_data;
  r.displayGroupId = DisplayGroupOf(r);
}

bool Roster::Publishing() const {
  // Only in potato mode, and then only the game status of the own record is read.
  ChatStorage::EditScope scope(*storage_);
  if (!storage_->potato_mode()) return true;
  return storage_->OwnGameData("gameStatus") != "inGame";
}

void Roster::HandlePresence(const XmlElement& stanza) {
  const std::string& type = stanza.GetAttribute(xmpp::kQnType);
  if (type == "subscribe" || type == "unsubscribe") return HandleSubscription(stanza);
  PresenceInfo presence = ParsePresence(stanza);
  if (presence.player_id == 0) return;
  // Subscription traffic and probes say nothing about availability.
  if (!presence.type.empty() && presence.type != "unavailable") return;
  ChatStorage::EditScope scope(*storage_);
  if (!storage_->roster_loaded()) {
    if (presence.player_id != storage_->OwnId()) storage_->QueuePresence(presence);
    return;
  }
  // Held back updates go out as one list from RecheckSuppression.
  const bool publish = Publishing();
  const bool standard = storage_->standard_server();
  // The one-to-one conversation with the friend shows the same presence.
  const std::string conversation_id = std::to_string(presence.player_id);
  std::optional<ChatStorage::UserResource> participant;
  const bool known = storage_->UpdateFriend(
      presence.player_id,
      [&](FriendEntry& entry) {
        ApplyPresence(entry, std::move(presence), standard);
        if (storage_->HasParticipantList(conversation_id))
          participant = ChatStorage::ParticipantOf(entry.resource);
        return true;  // every presence is announced, changed or not
      },
      publish);
  if (!known) return;
  if (!publish) held_back_ = true;
  if (participant) storage_->RefreshParticipant(conversation_id, *participant, publish);
}

// Replacing the list with itself changes no friend but makes the store announce them all.
// held_back_ stays set while publishing is still off, so a later call catches up.
void Roster::RecheckSuppression() {
  ChatStorage::EditScope scope(*storage_);
  if (!held_back_ || !Publishing()) return;
  held_back_ = false;
  storage_->ReplaceFriends(storage_->Friends());
}

void Roster::HandleSubscription(const XmlElement& stanza) {
  // Read before the lock, under which the store is never taken; the merge that sets it runs
  // on this thread too.
  const bool loaded = storage_->roster_loaded();
  {
    std::lock_guard<std::mutex> guard(standard_mutex_);
    // The service's own roster carries the service's own requests.
    if (!standard_roster_ && login_request_id_.empty()) return;
    if (!standard_roster_ || !loaded) {
      if (held_subscriptions_.size() >= kMaxHeldSubscriptions) held_subscriptions_.pop_front();
      held_subscriptions_.push_back(std::make_unique<XmlElement>(stanza));
      return;
    }
  }
  ApplySubscription(stanza);
}

void Roster::ApplySubscription(const XmlElement& stanza) {
  // A request is the contact's account's: a server stamps it with the bare address.
  xmpp::Jid contact = xmpp::Jid(stanza.GetAttribute(xmpp::kQnFrom)).Bare();
  uint64_t id = contact.IsValid() ? FriendIdOf(contact) : 0;
  if (id == 0 || id == storage_->OwnId()) return;
  bool grant = false;
  {
    ChatStorage::EditScope scope(*storage_);
    std::optional<FriendRequestResource> request = storage_->FindFriendRequest(id);
    if (stanza.GetAttribute(xmpp::kQnType) == "unsubscribe") {
      // The contact withdrew the request.
      if (request && request->direction == FriendRequestDirection::in)
        storage_->RemoveFriendRequest(id);
      return;
    }
    // Asked by the player, or a friend already: the friendship is what both want.
    grant =
        storage_->FindFriend(id) || (request && request->direction == FriendRequestDirection::out);
    if (!grant) {
      std::string name = stanza.ChildText(QualifiedName(kNsNick, "nick"));
      if (name.empty() && request) name = request->name;
      if (name.empty()) name = contact.Node();
      // What cannot go into a stanza goes as blanks, as the request is answered by name.
      (void)ScrubXmlText(name);
      if (!request || request->name != name || request->direction != FriendRequestDirection::in)
        storage_->PutFriendRequest(FriendRequestResource{id, name, FriendRequestDirection::in});
    }
  }
  // A grant that cannot go out leaves the contact asking; the next request asks again.
  if (grant) (void)SendSubscription(contact, "subscribed");
}

void Roster::OnSessionClosed() {
  {
    std::lock_guard<std::mutex> guard(standard_mutex_);
    held_subscriptions_.clear();
  }
  ChatStorage::EditScope scope(*storage_);
  held_back_ = false;
  storage_->ClearSessionTables();
}

bool Roster::SendOwnPresence() {
  std::lock_guard<std::mutex> guard(presence_mutex_);
  if (!sender_.IsOpen()) return false;
  OwnRecord me = storage_->GetMe();
  if (!storage_->standard_server()) {
    return sender_.Send(*BuildPresenceStanza(me)) == xmpp::XmppReturn::Ok;
  }
  // A standard server has no show for "offline": a player who appears offline is unavailable
  // to every contact (RFC 6121), and the next available presence shows the player again.
  if (me.availability == "offline") {
    XmlElement unavailable(xmpp::kQnPresence);
    unavailable.SetAttribute(xmpp::kQnType, "unavailable");
    return sender_.Send(unavailable) == xmpp::XmppReturn::Ok;
  }
  return sender_.Send(*BuildPresenceStanza(me, PresenceForm::kStandard)) == xmpp::XmppReturn::Ok;
}

bool Roster::HandlePresenceError(const XmlElement& stanza) {
  if (stanza.Name() != xmpp::kQnPresence || stanza.GetAttribute(xmpp::kQnType) != "error")
    return false;
  // Only the player's own presence goes to the player's account (rooms answer for the
  // presences sent to them): the server refused it.
  const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
  xmpp::Jid own = storage_->OwnAddress();
  xmpp::Jid sender(from);
  if (!from.empty() &&
      !(sender.IsValid() &&
        (sender.BareEquals(own) || (sender.Node().empty() && sender.Domain() == own.Domain())))) {
    return false;
  }
  Result refused = Result::FromStanza(stanza);
  runtime::Log(kLogWarn, kLogDbg, "the service refused the player's presence: %s %s",
               refused.condition.c_str(), refused.text.c_str());
  storage_->RecordError(own.Bare().ToString(), refused.code, refused.condition, refused.text);
  return true;
}

}  // namespace arx::chat
