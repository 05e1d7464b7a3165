/*
 * Reads the player's one-to-one messages back from the server's archive and files them into
 * conversations with friends. Discover asks whether the account has an archive; once it has and
 * the friends are loaded, one session query runs, either back through recent pages or forward from
 * the last archive id read. HandleResult collects the single messages under their query's id, and
 * the closing IQ answer takes the query out and lets OnPage file the page and ask for the next.
 * The mutex guards the offer, the open queries and the mark, and is released before sending or
 * filing.
 */
#include "chat/domain/standard_archive.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_names.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/conversation_history.h"
#include "chat/domain/conversation_model.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/stanza_reading.h"
#include "runtime/log.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogWarn;
using xmpp::QualifiedName;
using xmpp::XmlElement;

namespace {

// Game messages travel as markup in the body and are never shown as chat.
constexpr std::string_view kGameMarkup = "<body><msgType>";

// An XML attribute without a prefix belongs to no namespace, hence the empty first argument.
const QualifiedName kQnQueryId("", "queryid");
const QualifiedName kQnStanzaIdBy("", "by");

// An empty text still yields the element, which SendQuery needs for its empty "before".
std::unique_ptr<XmlElement> TextChild(const char* ns, const char* name, const std::string& text) {
  auto child = std::make_unique<XmlElement>(QualifiedName(ns, name));
  child->SetText(text);
  return child;
}

// One field of a data form with a single value. Only FORM_TYPE is sent as hidden: it names the
// form and is not a filter.
std::unique_ptr<XmlElement> Field(const char* var, const std::string& value, bool hidden = false) {
  auto field = std::make_unique<XmlElement>(QualifiedName(kNsDataForms, "field"));
  field->SetAttribute(xmpp::kQnVar, var);
  if (hidden) field->SetAttribute(xmpp::kQnType, "hidden");
  field->AppendChild(TextChild(kNsDataForms, "value", value));
  return field;
}

// A forwarded message without a namespace of its own inherits the one of the element around it, so
// that form is tried second. Null when neither is there.
const XmlElement* ForwardedMessage(const XmlElement& forwarded) {
  if (const XmlElement* inner = forwarded.FindChild(xmpp::kQnMessage)) return inner;
  return forwarded.FindChild(QualifiedName(kNsForward, "message"));
}

// The XEP-0082 form of a client time ("2024-05-01T00:00:00Z").
std::string StandardTime(const std::string& service_time) {
  return NormalizeTimestamp(service_time);
}

}  // namespace

// A message may carry several stanza-id marks, one for each archive it passed, so all of them are
// walked until one names `archive`. Empty when none does.
std::string ArchiveIdOf(const XmlElement& message, const std::string& archive) {
  const QualifiedName name(kNsStanzaId, "stanza-id");
  for (const XmlElement* id = message.FindChild(name); id != nullptr;
       id = id->NextSiblingNamed(name)) {
    // Only the account's own archive numbers what it keeps; anyone else's mark means nothing.
    if (id->GetAttribute(kQnStanzaIdBy) == archive) return id->GetAttribute(xmpp::kQnId);
  }
  return "";
}

// The sender's origin-id goes first, then the stanza's own id, then the archive's. A message with
// an empty origin-id and the id "m1" gives "m1". The result can still be empty, for which
// ReadResult has its own fallback.
std::string MessageIdentity(const XmlElement& message, const std::string& archive) {
  if (const XmlElement* origin = message.FindChild(QualifiedName(kNsStanzaId, "origin-id"))) {
    const std::string& id = origin->GetAttribute(xmpp::kQnId);
    if (!id.empty()) return id;
  }
  const std::string& id = message.GetAttribute(xmpp::kQnId);
  if (!id.empty()) return id;
  return ArchiveIdOf(message, archive);
}

StandardArchive::StandardArchive(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                                 ChatModelServices& services, ConversationModel& model,
                                 ConversationHistory& history)
    : sender_(sender),
      storage_(std::move(storage)),
      services_(services),
      model_(model),
      history_(history) {}

// Session ------------------------------------------------------------------------------

bool StandardArchive::Discover() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A refusal holds until OnSessionClosed sets the offer back to kUnknown, so one session does
    // not ask twice.
    if (offer_ == Offer::kNotOffered) return false;
    // Asked already: that answer, or the session's first query, settles the list.
    if (offer_ != Offer::kUnknown) return true;
    // Set under the same lock as the check above, so two callers cannot both send the request.
    offer_ = Offer::kAsking;
  }
  // The account's own features: Prosody lists the archive there only.
  XmlElement iq(xmpp::kQnIq);
  std::string id = "disco_archive_" + sender_.NextId();
  iq.SetAttribute(xmpp::kQnType, "get");
  iq.SetAttribute(xmpp::kQnId, id);
  iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Bare().ToString());
  iq.AppendChild(std::make_unique<XmlElement>(QualifiedName(xmpp::kQnDiscoInfoQuery), true));
  {
    // Entered before the request is sent: an answer that comes at once must find its query, or
    // OnIqResponse drops it.
    std::lock_guard<std::mutex> guard(mutex_);
    Query query;
    query.kind = Kind::kDiscover;
    queries_.insert_or_assign(id, std::move(query));
  }
  if (sender_.SendIq(iq, this, nullptr) == xmpp::XmppReturn::Ok) return true;
  // No answer will come for a request that was not sent, so its entry goes and the session counts
  // as one without an archive.
  TakeQuery(id);
  std::lock_guard<std::mutex> guard(mutex_);
  offer_ = Offer::kNotOffered;
  return false;
}

// True already while the answer is outstanding, unlike InUse, which waits for the server's yes.
bool StandardArchive::Asked() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return offer_ == Offer::kAsking || offer_ == Offer::kOffered;
}

bool StandardArchive::InUse() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return offer_ == Offer::kOffered;
}

// The friends and the server's answer may come in either order. Each calls
// StartSessionQueryIfReady, and the one that comes second starts the query.
void StandardArchive::OnFriendsKnown() { StartSessionQueryIfReady(); }

void StandardArchive::StartSessionQueryIfReady() {
  // Messages are filed only into conversations with friends: the friends come first.
  if (!storage_->roster_loaded()) return;
  {
    // Checked and set under one lock, so the two triggers start a single query. The flag stays set
    // until the session closes.
    std::lock_guard<std::mutex> guard(mutex_);
    if (offer_ != Offer::kOffered || session_query_started_) return;
    session_query_started_ = true;
  }
  ReadOn();
}

// Reads on in the middle of a session, as often as it is called. It does nothing when a recent or
// catch-up query is already registered, since that one reads the same messages.
void StandardArchive::CatchUp() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (offer_ != Offer::kOffered || CatchingUpLocked()) return;
  }
  ReadOn();
}

// An empty mark means there is no position to read on from, so the recent pages are read instead.
// OnSessionClosed keeps the mark, so a later session continues with a catch-up.
void StandardArchive::ReadOn() {
  bool recent;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    recent = last_archive_id_.empty();
  }
  if (recent) {
    StartRecent();
  } else {
    StartCatchUp();
  }
}

void StandardArchive::StartRecent() {
  Query query;
  query.kind = Kind::kRecent;
  std::string start = StandardTime(DaysBefore(model_.NowMillis(), kRecentDays));
  // The empty page asks for the newest messages, and `start` limits how far back they go. When
  // nothing could be sent the query still counts as caught up: with no mark to protect,
  // OnLiveMessage may set the first one.
  if (!SendQuery(std::move(query), "", start, Page{})) FinishSessionQuery(true);
}

void StandardArchive::StartCatchUp() {
  std::string after;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stops OnLiveMessage from moving the mark while older messages are still to be read. With the
    // mark at A and B to D missed, a live E would otherwise become the mark, and a catch-up that
    // then failed would never bring B to D.
    caught_up_ = false;
    after = last_archive_id_;
  }
  runtime::Log(kLogAlways, kLogDbg, "catching up on the archive after '%s'", after.c_str());
  Query query;
  query.kind = Kind::kCatchUp;
  if (!SendQuery(std::move(query), "", "", Page{after, ""})) FinishSessionQuery(false);
}

// Recent and catch-up queries end here when they fail too, because storage and services have to be
// told that no more is coming. The flag is set first, and the lock is released before other
// objects are called.
void StandardArchive::FinishSessionQuery(bool caught_up) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    caught_up_ = caught_up;
  }
  storage_->ConversationListLoaded();
  services_.CatchUpDone();
}

bool StandardArchive::CatchingUp() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return CatchingUpLocked();
}

// The caller holds mutex_. It is a std::mutex, which cannot be locked twice by one thread, so code
// already under the lock uses this form and not CatchingUp.
bool StandardArchive::CatchingUpLocked() const {
  return std::any_of(queries_.begin(), queries_.end(), [](const auto& entry) {
    return entry.second.kind == Kind::kRecent || entry.second.kind == Kind::kCatchUp;
  });
}

std::string StandardArchive::LastArchiveId() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_archive_id_;
}

void StandardArchive::OnSessionClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Answers and results that still arrive find no entry and are dropped. last_archive_id_ is left
  // alone on purpose of the next session, which reads on from it.
  queries_.clear();
  offer_ = Offer::kUnknown;
  session_query_started_ = false;
  // Until the next session has caught up, what comes live may not be all there is.
  caught_up_ = false;
}

void StandardArchive::FetchHistory(const ConversationEntry& conversation, uint32_t count) {
  if (!InUse()) return;
  Query query;
  query.kind = Kind::kHistory;
  query.address = conversation.address;
  // A count of 0 asks for one message, and a count above kPageSize for kPageSize. The empty page
  // below means the conversation's newest messages, whatever is already shown.
  query.max = std::clamp<uint32_t>(count, 1, kPageSize);
  // Nobody waits: the page is filed when it comes.
  (void)SendQuery(std::move(query), conversation.address, "", Page{});
}

// Requests -----------------------------------------------------------------------------

bool StandardArchive::SendQuery(Query query, const std::string& with, const std::string& start,
                                const Page& page) {
  // Returns false with nothing registered. The caller then has to end its session query itself, as
  // no answer will do it.
  if (!sender_.IsOpen()) return false;
  std::string id = "mam_req_" + sender_.NextId();
  XmlElement iq(xmpp::kQnIq);
  iq.SetAttribute(xmpp::kQnType, "set");
  iq.SetAttribute(xmpp::kQnId, id);
  iq.SetAttribute(xmpp::kQnTo, storage_->OwnAddress().Bare().ToString());
  auto payload = std::make_unique<XmlElement>(QualifiedName(kNsMam, "query"), true);
  // The same id goes on the IQ and on the query. The archived messages come as separate stanzas
  // that carry the queryid, the closing answer carries the IQ's id, and both lead to one entry in
  // queries_.
  payload->SetAttribute(kQnQueryId, id);
  // A catch-up has neither filter and sends no form at all: its position alone says what to read.
  if (!with.empty() || !start.empty()) {
    auto form = std::make_unique<XmlElement>(QualifiedName(kNsDataForms, "x"), true);
    form->SetAttribute(xmpp::kQnType, "submit");
    form->AppendChild(Field("FORM_TYPE", kNsMam, true));
    if (!with.empty()) form->AppendChild(Field("with", with));
    if (!start.empty()) form->AppendChild(Field("start", start));
    payload->AppendChild(std::move(form));
  }
  auto set = std::make_unique<XmlElement>(QualifiedName(kNsRsm, "set"), true);
  // HandleResult holds the page to the same limit. It has to be read here, before the query is
  // moved into the map.
  set->AppendChild(TextChild(kNsRsm, "max", std::to_string(query.max)));
  // "after" reads forward from a position and "before" reads backward. Only one is sent, and
  // "after" wins when both are given.
  if (!page.after.empty()) {
    set->AppendChild(TextChild(kNsRsm, "after", page.after));
  } else {
    // An empty "before" asks for the newest page.
    set->AppendChild(TextChild(kNsRsm, "before", page.before));
  }
  payload->AppendChild(std::move(set));
  iq.AppendChild(std::move(payload));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queries_.insert_or_assign(id, std::move(query));
  }
  if (sender_.SendIq(iq, this, nullptr) == xmpp::XmppReturn::Ok) return true;
  // Left in place, the entry would make CatchingUp report a query that was never sent.
  TakeQuery(id);
  return false;
}

// Finding and removing happen under one lock, so a query is handed out once. A repeated answer, or
// one from a closed session, gets nullopt.
std::optional<StandardArchive::Query> StandardArchive::TakeQuery(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = queries_.find(id);
  if (it == queries_.end()) return std::nullopt;
  Query query = std::move(it->second);
  queries_.erase(it);
  return query;
}

// Answers ------------------------------------------------------------------------------

void StandardArchive::OnIqResponse(xmpp::XmppIqCookie, const XmlElement& response) {
  std::optional<Query> query = TakeQuery(response.GetAttribute(xmpp::kQnId));
  if (!query) return;
  const std::string& type = response.GetAttribute(xmpp::kQnType);
  if (query->kind == Kind::kDiscover) {
    if (type == "result") {
      OnDiscovered(response);
    } else {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // No session query will follow, so the conversation list is reported as loaded right here.
        offer_ = Offer::kNotOffered;
      }
      storage_->ConversationListLoaded();
    }
    return;
  }
  if (type == "result") {
    OnPage(std::move(*query), response);
  } else if (type == "error") {
    OnQueryFailed(*query, response);
  }
}

void StandardArchive::OnDiscovered(const XmlElement& response) {
  bool offered = false;
  if (const XmlElement* features = response.FindChild(xmpp::kQnDiscoInfoQuery)) {
    for (const XmlElement* feature = features->FindChild(xmpp::kQnDiscoFeature); feature != nullptr;
         feature = feature->NextSiblingNamed(xmpp::kQnDiscoFeature)) {
      // The namespace must match exactly: a server that lists only another version of the protocol
      // counts as having no archive.
      offered |= feature->GetAttribute(xmpp::kQnVar) == kNsMam;
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The offer has changed since the question was sent, as when the session closed meanwhile, so
    // this answer no longer counts.
    if (offer_ != Offer::kAsking) return;
    offer_ = offered ? Offer::kOffered : Offer::kNotOffered;
  }
  if (!offered) {
    storage_->ConversationListLoaded();
    return;
  }
  runtime::Log(kLogAlways, kLogDbg,
               "the server keeps a message archive (%s): history comes from it", kNsMam);
  StartSessionQueryIfReady();
}

void StandardArchive::OnQueryFailed(const Query& query, const XmlElement& response) {
  Orvo::Client::XmppResult error = Orvo::Client::XmppResult::FromStanza(response);
  runtime::Log(kLogWarn, kLogDbg, "the archive refused a query: %s %s", error.condition.c_str(),
               error.text.c_str());
  switch (query.kind) {
    case Kind::kCatchUp:
      if (error.condition == "item-not-found") {
        // The archive no longer knows where this client stopped (expired, or a new archive):
        // its newest pages are read as on a first session.
        {
          std::lock_guard<std::mutex> guard(mutex_);
          // Without this, a failure of the recent query would leave the lost position in place,
          // and the next session would ask for it again.
          last_archive_id_.clear();
        }
        StartRecent();
        return;
      }
      // The mark stays for the next session.
      FinishSessionQuery(false);
      return;
    case Kind::kRecent:
      FinishSessionQuery(true);
      return;
    case Kind::kHistory:
    case Kind::kDiscover:
      return;
  }
}

void StandardArchive::OnPage(Query query, const XmlElement& response) {
  // An answer without these elements leaves both positions empty and counts as incomplete.
  const XmlElement* fin = response.FindChild(QualifiedName(kNsMam, "fin"));
  const XmlElement* set = fin ? fin->FindChild(QualifiedName(kNsRsm, "set")) : nullptr;
  std::string first = set ? set->ChildText(QualifiedName(kNsRsm, "first")) : "";
  std::string last = set ? set->ChildText(QualifiedName(kNsRsm, "last")) : "";
  // The messages arrive in the archive's order, so their ends stand in for positions the server
  // left out: results a7, a8 and a9 give a7 as first and a9 as last.
  if (!query.results.empty()) {
    if (first.empty()) first = query.results.front().archive_id;
    if (last.empty()) last = query.results.back().archive_id;
  }
  const bool complete =
      fin != nullptr && fin->GetAttribute(QualifiedName("", "complete")) == "true";
  const bool empty = query.results.empty();
  const Kind kind = query.kind;
  const int page = query.page;
  // Collects the different conversations seen over all pages so far. The list travels with the
  // query, and enough of them end the recent pages early.
  for (const Archived& archived : query.results) {
    if (std::find(query.peers.begin(), query.peers.end(), archived.peer) == query.peers.end())
      query.peers.push_back(archived.peer);
  }
  size_t count = query.results.size();
  // Filed before the mark moves below, so an interruption in between leads to a second reading and
  // not to a gap. This moves the results away, which is why the count and the empty flag are taken
  // first.
  File(kind, query.address, std::move(query.results));
  // A history page says nothing about how far the archive has been read, so the mark stays.
  if (kind == Kind::kHistory) return;

  if (kind == Kind::kRecent) {
    // The newest page ends where the next catch-up reads on.
    bool more = !complete && !empty && !first.empty() && page < kMaxRecentPages &&
                query.peers.size() < kRecentConversations;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Later pages are older. If page 1 holds m51 to m100 and page 2 holds m1 to m50, taking the
      // last id of page 2 would pull the mark back from m100 to m50.
      if (page == 1 && !last.empty()) last_archive_id_ = last;
    }
    runtime::Log(kLogAlways, kLogDbg, "read %zu messages of the archive's recent ones (page %d)",
                 count, page);
    if (more) {
      Query next;
      next.kind = Kind::kRecent;
      next.page = page + 1;
      next.peers = std::move(query.peers);
      std::string start = StandardTime(DaysBefore(model_.NowMillis(), kRecentDays));
      // Reads the page just before this one's first message. If it cannot be sent, what has been
      // read so far has to do.
      if (SendQuery(std::move(next), "", start, Page{"", first})) return;
    }
    FinishSessionQuery(true);
    return;
  }

  // A catch-up: the mark moves past what this page filed.
  std::string after;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    after = last_archive_id_;
    if (!last.empty()) last_archive_id_ = last;
  }
  runtime::Log(kLogAlways, kLogDbg, "caught up on %zu messages of the archive (page %d)%s", count,
               page, complete ? ", complete" : "");
  // A page that brought nothing new, or named no position, ends it as well.
  bool more = !complete && !empty && !last.empty() && last != after;
  if (more && page < kMaxCatchUpPages) {
    Query next;
    next.kind = Kind::kCatchUp;
    next.page = page + 1;
    if (SendQuery(std::move(next), "", "", Page{last, ""})) return;
    // The mark already stands at the end of the page just filed, so the next catch-up continues
    // from there.
    FinishSessionQuery(false);
    return;
  }
  if (more) {
    runtime::Log(kLogWarn, kLogDbg,
                 "the catch-up on the archive stopped after %d pages: the next session reads on",
                 page);
  }
  // False when the page limit left messages unread. Live messages then leave the mark alone, and
  // the next catch-up starts where this one stopped.
  FinishSessionQuery(!more);
}

// Results ------------------------------------------------------------------------------

bool StandardArchive::HandleResult(const XmlElement& stanza) {
  // True means the stanza was an archive result and is used up, even when its content is dropped
  // below; false leaves it to the caller.
  if (!(stanza.Name() == xmpp::kQnMessage)) return false;
  const XmlElement* result = stanza.FindChild(QualifiedName(kNsMam, "result"));
  if (result == nullptr) return false;
  // Only the account's own archive answers its queries.
  const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
  // A stanza without a sender counts as coming from the player's own account.
  if (!from.empty() && !(xmpp::Jid(from) == storage_->OwnAddress().Bare())) return true;
  // Read before the lock is taken, because ReadResult calls into storage and the model.
  std::optional<Archived> archived = ReadResult(*result);
  std::lock_guard<std::mutex> guard(mutex_);
  auto query = queries_.find(result->GetAttribute(kQnQueryId));
  if (query == queries_.end() || query->second.kind == Kind::kDiscover) return true;
  // A page holds what it asked for, no more.
  if (archived && query->second.results.size() < query->second.max)
    query->second.results.push_back(std::move(*archived));
  return true;
}

std::optional<StandardArchive::Archived> StandardArchive::ReadResult(
    const XmlElement& result) const {
  const std::string& archive_id = result.GetAttribute(xmpp::kQnId);
  const XmlElement* forwarded = result.FindChild(QualifiedName(kNsForward, "forwarded"));
  const XmlElement* message = forwarded ? ForwardedMessage(*forwarded) : nullptr;
  if (archive_id.empty() || message == nullptr) return std::nullopt;
  const std::string& type = message->GetAttribute(xmpp::kQnType);
  // One-to-one traffic only: a room's messages are the room's archive's.
  if (!type.empty() && type != "chat" && type != "normal") return std::nullopt;
  // The body is looked up in the message's own namespace, since ForwardedMessage accepts two.
  const XmlElement* body =
      ChildInLanguage(*message, QualifiedName(message->Name().Namespace(), "body"));
  if (body == nullptr) return std::nullopt;
  std::string text = body->GetText();
  if (text.size() > kGameMarkup.size() && text.starts_with(kGameMarkup)) return std::nullopt;
  xmpp::Jid sender(message->GetAttribute(xmpp::kQnFrom));
  if (!sender.IsValid()) return std::nullopt;
  xmpp::Jid own = storage_->OwnAddress().Bare();
  Archived archived;
  archived.archive_id = archive_id;
  // The peer is the other side, whoever wrote: the player's message to a friend and the friend's
  // reply both get the friend as peer. Bare addresses are compared, so the device it was sent from
  // does not matter.
  if (sender.BareEquals(own)) {
    xmpp::Jid to(message->GetAttribute(xmpp::kQnTo));
    if (!to.IsValid()) return std::nullopt;
    archived.peer = to.Bare().ToString();
  } else {
    archived.peer = sender.Bare().ToString();
  }
  std::string timestamp;
  // The forwarding delay is preferred, then the message's own stamp. With neither, the message
  // gets the current time.
  if (std::optional<std::string> delayed = DelayStamp(*forwarded)) {
    timestamp = std::move(*delayed);
  } else if (message->HasAttribute(kQnStamp)) {
    timestamp = message->GetAttribute(kQnStamp);
  } else {
    timestamp = model_.NowTimestamp();
  }
  std::string identity = MessageIdentity(*message, own.ToString());
  // The archive id stays the same however often the message is read, so a message without any
  // other id still has a steady identity.
  if (identity.empty()) identity = archive_id;
  archived.message = BuildMessage(sender, std::move(identity), std::move(timestamp),
                                  std::move(text), "chat", false);
  // Compared as text, which follows time only while both sides have the same form:
  // "2024-05-01T00:00:00Z" sorts before "2024-05-01T00:00:01Z".
  archived.message.resource.isHistorical =
      archived.message.resource.timestamp < model_.NowTimestamp();
  return archived;
}

void StandardArchive::File(Kind kind, const std::string& address, std::vector<Archived> results) {
  // By conversation, in the archive's order; only the two sides of a conversation write in it.
  std::vector<std::pair<uint64_t, std::vector<MessageEntry>>> filed;
  uint64_t own = storage_->OwnId();
  for (Archived& archived : results) {
    uint64_t peer = FriendIdOf(xmpp::Jid(archived.peer));
    uint64_t sender = archived.message.resource.fromId;
    if (peer == 0 || peer == own) continue;
    if (sender != own && sender != peer) continue;
    if (storage_->IsBlocked(peer)) continue;
    // Drops what the answer holds beyond the one conversation that was asked for.
    if (kind == Kind::kHistory && !(xmpp::Jid(archived.peer) == xmpp::Jid(address))) continue;
    auto at = std::find_if(filed.begin(), filed.end(),
                           [&](const auto& entry) { return entry.first == peer; });
    // Inserting may move the vector's storage, so the iterator is taken from the insert's result.
    if (at == filed.end()) at = filed.insert(filed.end(), {peer, {}});
    at->second.push_back(std::move(archived.message));
  }
  for (auto& [peer, messages] : filed) {
    std::string id = std::to_string(peer);
    if (!storage_->FindFriend(peer)) continue;
    if (kind == Kind::kRecent && !storage_->FindConversation(id)) {
      // A conversation closed after its newest message stays closed.
      std::map<std::string, uint64_t> closed = storage_->ClosedConversations();
      auto closed_at = closed.find(id);
      if (closed_at != closed.end()) {
        std::string newest;
        for (const MessageEntry& message : messages)
          newest = std::max(newest, message.resource.timestamp);
        std::optional<int64_t> newest_ms = TimestampMillis(newest);
        // With a close time of 5000, a newest message at 5000 leaves the conversation closed and
        // one at 5001 opens it. It also stays closed when the newest time cannot be read.
        if (!newest_ms || static_cast<int64_t>(closed_at->second) >= *newest_ms) continue;
      }
    }
    // What came while the player was away opens its conversation, as it would have live.
    if (kind == Kind::kCatchUp) storage_->ClearClosed(id);
    // History fills a conversation but does not create one; recent and catch-up pages do.
    if (kind != Kind::kHistory && !storage_->FindConversation(id) &&
        !model_.CreateOneToOne(id, 0).ok()) {
      continue;
    }
    ConversationHistory::MergeOptions options;
    options.history = kind == Kind::kHistory;
    // Only a catch-up brings messages that count as unread; recent and history pages do not.
    options.count_unread = kind == Kind::kCatchUp;
    options.archive_times = true;
    history_.MergeArchived(FriendAddress(peer).ToString(), std::move(messages), options);
  }
}

// Live messages -------------------------------------------------------------------------

void StandardArchive::OnLiveMessage(const XmlElement& stanza) {
  std::string id = ArchiveIdOf(stanza, storage_->OwnAddress().Bare().ToString());
  if (id.empty()) return;
  // While chat is silenced what comes may be held back, and a session that ends takes it
  // along: the catch-up after the silence reads it again.
  if (services_.IsChatSilenced()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // The flag is tested under the lock that also guards the write, so a catch-up that has just
  // begun keeps its starting point.
  if (offer_ == Offer::kOffered && caught_up_) last_archive_id_ = std::move(id);
}

}  // namespace arx::chat
