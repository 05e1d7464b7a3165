/*
 * Asks the message archive for history and the recent conversation list, has history cleared and
 * reads acknowledged, and merges the answers into the stored conversations. SendArchiveIq records
 * a request in requests_ under its stanza id; OnIqResponse or HandleArchiveError takes the record
 * out and acts on its kind. History answers go through MergeHistory to MergeArchived, list answers
 * through ProcessRecent. The end of a session leaves bounds in catch_up_since_ that CatchUp uses
 * in the next. mutex_ guards these two maps, and standard_ takes over one-to-one history and the
 * recent list when it is in use.
 */
#include "chat/domain/conversation_history.h"

#include <algorithm>
#include <set>

#include "chat/core/stanza_sender.h"
#include "chat/domain/chat_model_services.h"
#include "chat/domain/chat_names.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/chat_timestamp.h"
#include "chat/domain/conversation_model.h"
#include "chat/domain/conversation_rooms.h"
#include "chat/domain/friend_address.h"
#include "chat/domain/pending_requests.h"
#include "runtime/log.h"
#include "runtime/time_text.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::chat {

using Orvo::Client::Api::ConversationMessageResource;
using Orvo::Client::Api::ConversationResource;
using runtime::kLogDbg;
using runtime::kLogWarn;
using xmpp::QualifiedName;
using xmpp::XmlElement;
using Scope = ChatStorage::EditScope;

namespace {

std::unique_ptr<XmlElement> TextChild(const char* ns, const char* name, const std::string& text) {
  auto child = std::make_unique<XmlElement>(QualifiedName(ns, name));
  child->SetText(text);
  return child;
}

}  // namespace

// standard_ is given the member storage_, because the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so storage_ has to be declared
// before standard_.
ConversationHistory::ConversationHistory(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                                         ChatModelServices& services, ConversationModel& model,
                                         ConversationRooms& rooms, PendingRequests& pending)
    : sender_(sender),
      storage_(std::move(storage)),
      services_(services),
      model_(model),
      rooms_(rooms),
      pending_(pending),
      standard_(sender, storage_, services, model, *this) {}

void ConversationHistory::OnSessionClosed() {
  archive_refused_ = false;
  standard_.OnSessionClosed();
  // From now until the next session knows its friends, no message of a peer
  // is taken: what the newest held one was is where each catch-up starts.
  std::map<std::string, std::string> since;
  uint64_t own = storage_->OwnId();
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    if (conversation.resource.type != "chat") continue;
    const std::string& id = conversation.resource.id;
    // This makes an entry even when no message of the peer is found. CatchUp tells the two cases
    // apart: an empty bound asks without a start time, a missing entry asks for nothing.
    std::string& newest = since[id];
    int64_t newest_ms = 0;
    for (const MessageEntry& message : storage_->MessageEntries(id)) {
      const auto& r = message.resource;
      // The player's own messages set no bound: one sent after a peer's message that never arrived
      // would move the start past the gap.
      if (r.fromId == own || !IsConversationTraffic(r.type)) continue;
      // Times are compared as milliseconds, not as text, and a timestamp that cannot be read sets
      // no bound.
      std::optional<int64_t> ms = TimestampMillis(r.timestamp);
      if (ms && *ms >= newest_ms) {
        newest_ms = *ms;
        newest = r.timestamp;
      }
    }
  }
  // The storage has been read by now, so the lock covers nothing but the change of the two maps.
  std::lock_guard<std::mutex> guard(mutex_);
  // Answers still to come for the old session find no record any more, and its unanswered
  // catch-ups stop counting in CatchingUpLocked.
  requests_.clear();
  // A bound of an earlier close that no catch-up took yet is the older one.
  for (auto& [id, earlier] : catch_up_since_) since[id] = std::move(earlier);
  // With a bound of 10:00 still unanswered and a newest message of 10:30, the loop above has put
  // 10:00 back, so the next catch-up covers the earlier gap as well.
  catch_up_since_ = std::move(since);
}

// Builds the stanza, records the request and returns the future of its result. A failed send
// settles that future at once with the failure, so a caller may wait on it in either case; `sent`
// tells the two apart without waiting.
std::future<ConversationHistory::Result> ConversationHistory::SendArchiveIq(
    const std::string& id, const std::string& type, const std::string& to,
    std::unique_ptr<XmlElement> payload, ArchiveRequest request, const std::string& failure_text,
    bool* sent) {
  XmlElement iq(xmpp::kQnIq);
  iq.SetAttribute(xmpp::kQnType, type);
  iq.SetAttribute(xmpp::kQnId, id);
  iq.SetAttribute(xmpp::kQnTo, to);
  iq.AppendChild(std::move(payload));
  // Recorded first: the answer may arrive before SendIq returns.
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.insert_or_assign(id, std::move(request));
  }
  // Registered before the send for the same reason as the record: the answer settles the future by
  // this id.
  std::future<Result> answer = pending_.Register(id);
  xmpp::XmppReturn code = sender_.SendIq(iq, this, nullptr);
  *sent = code == xmpp::XmppReturn::Ok;
  if (!*sent) {
    // No answer will come to take the record. Left behind, a catch-up that was never sent would
    // keep CatchingUp true until the session closes.
    TakeRequest(id);
    pending_.Settle(id, Result::FromReturn(code, failure_text));
  }
  return answer;
}

// Looks up and removes the record in one step under the lock, so a request is acted on once: a
// second answer with the same id gets nullopt.
std::optional<ConversationHistory::ArchiveRequest> ConversationHistory::TakeRequest(
    const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  ArchiveRequest request = std::move(it->second);
  requests_.erase(it);
  return request;
}

void ConversationHistory::FetchHistory(const ConversationEntry& conversation, uint32_t count) {
  // While the standard archive is in use, a one-to-one conversation never falls through to the
  // service's own request, not even when the peer is no friend; then nothing is asked. Clubs go on
  // to SendHistoryRequest in either case.
  if (conversation.resource.type == "chat" && standard_.InUse()) {
    if (storage_->FindFriend(FriendIdOf(xmpp::Jid(conversation.address))))
      standard_.FetchHistory(conversation, count == 0 ? 50 : count);
    return;
  }
  SendHistoryRequest(conversation, count, {}, {});
}

// Sends one history query and returns without waiting. `since` is a client time, or empty for no
// lower bound. `catch_up` is the conversation's id when the request belongs to a catch-up and
// empty otherwise; that field is what CatchingUpLocked looks for. Other types than "chat" and
// "club", a closed connection, or a peer or club that is not held end the call with nothing sent.
void ConversationHistory::SendHistoryRequest(const ConversationEntry& conversation, uint32_t count,
                                             const std::string& since,
                                             const std::string& catch_up) {
  const ConversationResource& r = conversation.resource;
  bool one_to_one = r.type == "chat";
  if (!one_to_one && r.type != "club") return;
  if (!sender_.IsOpen()) return;
  if (count == 0) count = one_to_one ? 50 : 100;
  xmpp::Jid own = storage_->OwnAddress().Bare();
  std::string address;
  std::string to;
  if (one_to_one) {
    xmpp::Jid with(conversation.address);
    if (!storage_->FindFriend(FriendIdOf(with))) return;
    address = with.Bare().ToString();
    // One-to-one history is asked of the player's own account, with the peer named in "with". A
    // club's history is asked of the room itself, so there both addresses are the same.
    to = own.ToString();
  } else {
    if (!storage_->FindConversation(r.id)) return;
    address = rooms_.RoomAddress(r.id, r.type).ToString();
    to = address;
  }
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsArchive, "query"), true);
  query->AppendChild(TextChild(kNsArchive, "with", address));
  // The stored bound is in client form and the service reads its own, hence the conversion.
  // Without a bound the element is left out and the count alone limits the answer.
  if (!since.empty()) query->AppendChild(TextChild(kNsArchive, "since", ServerTimestamp(since)));
  query->AppendChild(TextChild(kNsArchive, "count", std::to_string(count)));
  ArchiveRequest request;
  request.kind = RequestKind::kHistory;
  // HandleArchiveError accepts an error from this address, and MergeHistory later finds the
  // conversation by `address`.
  request.to = to;
  request.address = address;
  request.catch_up = catch_up;
  bool sent = false;
  // Nobody waits: the answer is merged when it comes.
  (void)SendArchiveIq("get_msg_hist_req_" + sender_.NextId(), "get", to, std::move(query),
                      std::move(request), "Failed to request history", &sent);
}

void ConversationHistory::CatchUp(const ConversationEntry& conversation) {
  // A standard archive catches up on every conversation at once.
  if (standard_.Asked()) return;
  const std::string& id = conversation.resource.id;
  std::string since;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = catch_up_since_.find(id);
    // Not held when the last session closed: nothing to catch up on.
    if (it == catch_up_since_.end()) return;
    // The bound is copied, not removed. OnIqResponse erases it when a result arrives, so a request
    // that is refused, lost or never sent leaves it for the next session.
    since = it->second;
  }
  runtime::Log(runtime::kLogAlways, kLogDbg, "catching up on the history of %s since '%s'",
               id.c_str(), since.c_str());
  SendHistoryRequest(conversation, kCatchUpCount, since, id);
}

bool ConversationHistory::CatchingUp() {
  // Asked before mutex_ is taken, so the lock is not held during the call into standard_.
  if (standard_.CatchingUp()) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  return CatchingUpLocked();
}

// The caller must hold mutex_. Plain history requests have an empty catch_up and do not count.
bool ConversationHistory::CatchingUpLocked() const {
  return std::any_of(requests_.begin(), requests_.end(),
                     [](const auto& entry) { return !entry.second.catch_up.empty(); });
}

// Asks the archive to drop the messages with this peer. The future carries the outcome;
// OnIqResponse does nothing more for this kind, so the messages held in storage are not touched
// here.
std::future<ConversationHistory::Result> ConversationHistory::ClearHistory(
    const ConversationEntry& conversation) {
  if (!sender_.IsOpen()) return ReadyResult(Result::NotConnected());
  std::string own = storage_->OwnAddress().Bare().ToString();
  auto remove = std::make_unique<XmlElement>(QualifiedName(kNsArchive, "remove"), true);
  remove->AppendChild(TextChild(kNsArchive, "with", conversation.address));
  ArchiveRequest request;
  request.kind = RequestKind::kClear;
  request.to = own;
  request.address = conversation.address;
  bool sent = false;
  return SendArchiveIq("clear_msg_hist_req_" + sender_.NextId(), "set", own, std::move(remove),
                       std::move(request), "Failed to clear history", &sent);
}

void ConversationHistory::RequestRecent(uint32_t count, int days) {
  if (!sender_.IsOpen()) return;
  // A standard archive reads on from where this client stopped.
  if (standard_.InUse()) {
    standard_.CatchUp();
    return;
  }
  std::string own = storage_->OwnAddress().Bare().ToString();
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsArchiveList, "query"), true);
  // The start is a UTC midnight, so the window is `days` full days plus the part of today that has
  // passed.
  query->AppendChild(TextChild(kNsArchiveList, "since", DaysBefore(model_.NowMillis(), days)));
  query->AppendChild(TextChild(kNsArchiveList, "count", std::to_string(count)));
  ArchiveRequest request;
  request.kind = RequestKind::kRecent;
  request.to = own;
  bool sent = false;
  // Nobody waits: the answer is processed when it comes.
  (void)SendArchiveIq("recent_conv_req_" + sender_.NextId(), "get", own, std::move(query),
                      std::move(request), "Failed to request recent conversations", &sent);
}

void ConversationHistory::OnIqResponse(xmpp::XmppIqCookie, const XmlElement& response) {
  const std::string& id = response.GetAttribute(xmpp::kQnId);
  const std::string& type = response.GetAttribute(xmpp::kQnType);
  // Taken out before the type is looked at, so an error ends the record as a result does.
  std::optional<ArchiveRequest> request = TakeRequest(id);
  // A refused catch-up keeps its bound for the next session; either way the
  // session no longer waits for it.
  auto catch_up_answered = [&] {
    if (!request || request->catch_up.empty()) return;
    bool done;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Erased on a result alone. After an error the entry stays, and OnSessionClosed prefers it
      // to a newer bound.
      if (type == "result") catch_up_since_.erase(request->catch_up);
      // Worked out under the lock that also covers the erase, but reported after it is released:
      // mutex_ is not recursive, and a CatchUpDone that led back to CatchingUp would lock it a
      // second time.
      done = !CatchingUpLocked();
    }
    if (done) services_.CatchUpDone();
  };
  if (type == "error") {
    pending_.Settle(id, Result::FromStanza(response));
    // The session waits for the conversation list, so a refusal has to end that wait too. The
    // other kinds have nothing to make up for.
    if (request && request->kind == RequestKind::kRecent) SettleFailedRecent();
    catch_up_answered();
    return;
  }
  if (type != "result") return;
  pending_.Settle(id, Result::Success());
  const XmlElement* list = response.FindChild(QualifiedName(kNsArchiveList, "query"));
  // A list without a record, for example one whose record was cleared when a session closed, is
  // still worth taking in, as its items name their conversations. A history answer without one is
  // dropped, because the address to file it under was in the record.
  if (!request) {
    if (list) ProcessRecent(*list);
    return;
  }
  switch (request->kind) {
    case RequestKind::kHistory:
      // Merged before the catch-up is reported as answered, so that CatchUpDone runs with the
      // messages already stored.
      MergeHistory(request->address, response);
      if (!request->catch_up.empty()) {
        LogCatchUpAnswer(request->catch_up, response);
        catch_up_answered();
      }
      break;
    case RequestKind::kAck:
      AcknowledgeSent(*request);
      break;
    case RequestKind::kRecent:
      if (list) ProcessRecent(*list);
      break;
    case RequestKind::kClear:
      break;
  }
}

void ConversationHistory::LogCatchUpAnswer(const std::string& id, const XmlElement& answer) {
  // What a catch-up brought, so that a gap in a conversation can be traced to it.
  size_t count = 0;
  std::string first, last;
  for (const XmlElement* child = answer.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (!(child->Name() == xmpp::kQnMessage)) continue;
    const std::string& stamp = child->GetAttribute(kQnStamp);
    // The first stamp is kept and the last overwritten at each message, so the log shows the range
    // in the order of the answer. With no messages both stay empty.
    if (count++ == 0) first = stamp;
    last = stamp;
  }
  runtime::Log(runtime::kLogAlways, kLogDbg,
               "caught up on the history of %s: %zu messages, '%s' to '%s'", id.c_str(), count,
               first.c_str(), last.c_str());
  if (count >= kCatchUpCount) {
    // The archive gives the newest messages of the window: older ones did not fit.
    runtime::Log(kLogWarn, kLogDbg,
                 "the catch-up on the history of %s was full: messages before '%s' may be missing",
                 id.c_str(), first.c_str());
  }
}

// Turns the message children of an archive answer into entries and hands them to MergeArchived in
// one batch. A "reader" child among them gives the read time. Messages are filtered by type and
// sender here; whether a sender belongs in this very conversation is checked in MergeArchived.
void ConversationHistory::MergeHistory(const std::string& address, const XmlElement& answer) {
  // Messages older than the merge are history; the answer's own children
  // carry them, or its query does.
  std::string reference = model_.NowTimestamp();
  std::vector<const XmlElement*> parents{&answer};
  if (const XmlElement* query = answer.FindChild(QualifiedName(kNsArchive, "query")))
    parents.push_back(query);
  std::vector<MessageEntry> archived;
  std::string reader_jid;
  std::string read;
  std::string club = rooms_.ClubDomain();
  for (const XmlElement* parent : parents) {
    for (const XmlElement* child = parent->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      if (child->Name() == QualifiedName(xmpp::kNsClient, "reader")) {
        reader_jid = child->GetAttribute(xmpp::kQnJid);
        read = child->GetAttribute(QualifiedName("", "read"));
        continue;
      }
      if (!(child->Name() == xmpp::kQnMessage)) continue;
      xmpp::Jid sender(child->GetAttribute(xmpp::kQnFrom));
      const std::string& type = child->GetAttribute(xmpp::kQnType);
      // A message without a type passes; one with a type outside these three is skipped, as is one
      // without a valid sender.
      if (!sender.IsValid() ||
          (!type.empty() && type != "chat" && type != "normal" && type != "groupchat")) {
        continue;
      }
      uint64_t sender_id = SenderIdOf(sender);
      // Taken are the player's own messages from whichever device, those of friends, and group
      // messages from the club domain. The domain test needs the "groupchat" type, so a direct
      // message from a room address does not get in by it.
      bool accepted = sender.BareEquals(storage_->OwnAddress()) ||
                      (sender_id != 0 && storage_->FindFriend(sender_id)) ||
                      (type == "groupchat" && sender.Domain() == club);
      if (!accepted) continue;
      MessageEntry entry =
          BuildMessage(sender, child->GetAttribute(xmpp::kQnId), child->GetAttribute(kQnStamp),
                       child->ChildText(xmpp::kQnBody), "chat", false);
      entry.resource.isHistorical = entry.resource.timestamp < reference;
      archived.push_back(std::move(entry));
    }
  }
  MergeOptions options;
  // The read time of another reader says nothing about the player. It is left out, and
  // MergeArchived then does not raise the read time.
  if (IsPlayer(reader_jid)) options.read = read;
  MergeArchived(address, std::move(archived), options);
}

// Merges archived messages into a copy of the conversation's list, sorts it, works out the last
// message and the unread count anew, and writes both back. A message already held is matched, not
// filed twice: first as the local copy of one sent from here, then as the same message or a copy
// of it. An address without a conversation drops the batch.
void ConversationHistory::MergeArchived(const std::string& address,
                                        std::vector<MessageEntry> archived,
                                        const MergeOptions& options) {
  // Held from the first read to the write at the end. The conversation and the list are copies
  // that replace the stored ones, so a change stored in between would be lost.
  Scope scope(*storage_);
  std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(address);
  if (!conversation) return;
  const std::string& id = conversation->resource.id;
  std::vector<MessageEntry> list = storage_->MessageEntries(id);
  uint64_t own = storage_->OwnId();
  // The ids of the messages this merge added.
  std::set<std::string> added;
  // Only the two sides write in a one-to-one conversation: another player's message in its
  // archive answer is filed nowhere.
  const uint64_t peer =
      conversation->resource.type == "chat" ? FriendIdOf(xmpp::Jid(conversation->address)) : 0;
  for (MessageEntry& message : archived) {
    // For a club peer is 0, which lets every sender through.
    if (peer != 0 && message.resource.fromId != peer && message.resource.fromId != own) continue;
    // With nothing held there is nothing to match or to clash with, so the first message goes
    // straight in.
    if (list.empty()) {
      if (options.count_unread) added.insert(message.resource.id);
      list.push_back(std::move(message));
      continue;
    }
    // The archived copy of a message sent from this client takes over the
    // local copy's place.
    auto local = std::find_if(list.begin(), list.end(), [&](const MessageEntry& stored) {
      const auto& s = stored.resource;
      const auto& a = message.resource;
      // The second test catches an own message that already has the archive's time: same body and
      // same timestamp are enough.
      return IsLocalCopyOf(stored, message, own) ||
             (s.fromId == own && a.fromId == own && s.body == a.body && s.timestamp == a.timestamp);
    });
    if (local != list.end()) {
      // Run before the copy below, because the id taken over is the one it leaves in `message`.
      // The body stays the one held; id, key and time become the archive's.
      MakeIdUnique(message, list, &*local);
      local->resource.id = message.resource.id;
      local->message_key = message.message_key;
      local->resource.timestamp = message.resource.timestamp;
      local->resource.isHistorical = message.resource.isHistorical;
      // Neither this branch nor the next puts an id into `added`, so a message that was already
      // held is not counted as unread again.
      continue;
    }
    // The archive keeps a message sent again after a lost link twice; it is filed once.
    auto held = std::find_if(list.begin(), list.end(), [&](const MessageEntry& stored) {
      return SameMessage(stored, message) || IsCopyOf(stored, message);
    });
    if (held != list.end()) {
      // Without archive_times the held copy stays exactly as it is and the archived one is
      // dropped.
      if (options.archive_times && held->resource.timestamp != message.resource.timestamp) {
        MakeIdUnique(message, list, &*held);
        held->resource.id = message.resource.id;
        held->message_key = message.message_key;
        held->resource.timestamp = message.resource.timestamp;
      }
      continue;
    }
    MakeIdUnique(message, list);
    // Noted after MakeIdUnique, since the count below looks messages up by the id they have in the
    // list.
    if (options.count_unread) added.insert(message.resource.id);
    list.push_back(std::move(message));
  }
  // Needed even when nothing was added, as times may have changed above. A stable sort keeps
  // messages of equal time in their present order, the held ones before the new.
  std::stable_sort(list.begin(), list.end(), [](const MessageEntry& a, const MessageEntry& b) {
    return a.resource.timestamp < b.resource.timestamp;
  });
  ConversationResource& r = conversation->resource;
  if (options.history) conversation->history_loaded = true;
  // Set anew from the back of the sorted list, passing over entries that are not conversation
  // traffic. If none is found, the conversation is left without a last message.
  r.lastMessage.reset();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!IsConversationTraffic(it->resource.type)) continue;
    r.lastMessage = it->resource;
    break;
  }
  const bool active = storage_->ActiveConversation() == id;
  // A known read time allows a full recount over the list. Without one, count_unread adjusts the
  // present count by the added messages; with neither, the count stays. The open conversation's
  // count is not recounted in the first case.
  if (!options.read.empty()) {
    // The count follows whether or not the times moved.
    (void)ConversationModel::RaiseReadTime(*conversation, options.read);
    if (!active) r.unreadMessageCount = ConversationModel::CountUnread(*conversation, list, own,
                                                            storage_->DroppedTrafficOf(id));
  } else if (options.count_unread) {
    // As if they had come while the player was here: the open conversation has read them,
    // another counts each of the peer's and starts again at the player's own.
    if (active) {
      (void)ConversationModel::MarkRead(*conversation, list);
    } else {
      for (const MessageEntry& message : list) {
        const auto& m = message.resource;
        if (added.count(m.id) == 0 || !IsConversationTraffic(m.type) ||
            m.timestamp <= conversation->last_read_timestamp) {
          continue;
        }
        // The list is in time order, so an own message clears what came before it. Starting at 4,
        // three added messages of the peer give 7, an own one gives 0, and two more of the peer
        // give 2.
        r.unreadMessageCount = m.fromId == own ? 0 : r.unreadMessageCount + 1;
      }
    }
  }
  storage_->UpdateConversation(*conversation);
  storage_->ReplaceMessages(id, std::move(list));
}

// Takes in the list of recent one-to-one conversations. For each item it opens the conversation if
// needed, adds its last message, raises the read time and recounts the unread messages. Then it
// reports the list as loaded and asks for the history of conversations with unread messages.
void ConversationHistory::ProcessRecent(const XmlElement& query) {
  archive_refused_ = false;
  QualifiedName item_name(kNsArchiveList, "item");
  QualifiedName message_name(kNsArchiveList, "message");
  QualifiedName body_name(kNsArchiveList, "body");
  QualifiedName reader_name(kNsArchiveList, "reader");
  QualifiedName with_name("", "with");
  QualifiedName last_name("", "last");
  QualifiedName read_name("", "read");
  std::vector<std::string> unread;
  for (const XmlElement* item = query.FirstChildElement(); item != nullptr;
       item = item->NextSiblingElement()) {
    if (!(item->Name() == item_name)) continue;
    uint64_t friend_id = FriendIdOf(xmpp::Jid(item->GetAttribute(with_name)));
    // An address that yields no friend id has no conversation to file under.
    if (friend_id == 0) continue;
    std::string id = std::to_string(friend_id);
    const std::string& last = item->GetAttribute(last_name);
    std::map<std::string, uint64_t> closed = storage_->ClosedConversations();
    auto closed_at = closed.find(id);
    if (closed_at != closed.end()) {
      // A conversation closed after its last message stays closed; one
      // whose last message cannot be read stays closed too.
      std::optional<int64_t> last_ms = TimestampMillis(last);
      // Both sides are milliseconds: closed at 5000 with a last message at 4000 or 5000 stays
      // closed, while one at 6000 opens it again.
      if (!last_ms || static_cast<int64_t>(closed_at->second) >= *last_ms) continue;
    }
    if (!storage_->FindConversation(id) && !model_.CreateOneToOne(id, 0).ok()) continue;
    if (const XmlElement* message = item->FindChild(message_name)) {
      xmpp::Jid sender(message->GetAttribute(xmpp::kQnFrom));
      uint64_t sender_id = SenderIdOf(sender);
      // Only the two sides of the conversation write in it.
      bool from_a_side = sender_id == friend_id || sender.BareEquals(storage_->OwnAddress());
      if (message->GetAttribute(xmpp::kQnType) == "chat" && sender.IsValid() && from_a_side) {
        // The time comes from the item's "last" attribute, not from the message element.
        model_.AddMessage(id,
                          BuildMessage(sender, message->GetAttribute(xmpp::kQnId), last,
                                       message->ChildText(body_name), "chat", true),
                          false);
      }
    }
    Scope scope(*storage_);
    // Read after AddMessage and inside the scope: a copy taken earlier would write the state from
    // before that message back over it.
    std::optional<ConversationEntry> conversation = storage_->FindConversation(id);
    if (!conversation) continue;
    if (const XmlElement* reader = item->FindChild(reader_name)) {
      const std::string& read = reader->GetAttribute(read_name);
      if (!read.empty()) (void)ConversationModel::RaiseReadTime(*conversation, read);
    }
    // The open conversation keeps its count; the others are recounted from the messages and read
    // time now held.
    if (storage_->ActiveConversation() != id) {
      conversation->resource.unreadMessageCount =
          ConversationModel::CountUnread(*conversation, storage_->MessageEntries(id),
                                         storage_->OwnId(), storage_->DroppedTrafficOf(id));
    }
    storage_->StoreConversationQuietly(*conversation);
    if (conversation->resource.unreadMessageCount != 0) unread.push_back(id);
  }
  storage_->ConversationListLoaded();
  // Asked after the list is reported, so loading does not wait for these answers. An item brings
  // one message at most, while more may be unread. Each conversation is looked up again, since
  // only its id was kept.
  for (const std::string& id : unread) {
    if (std::optional<ConversationEntry> conversation = storage_->FindConversation(id))
      FetchHistory(*conversation, 50);
  }
}

// Read marks and archive errors ---------------------------------------------------

bool ConversationHistory::IsPlayer(const std::string& address) const {
  // Compared without the resource, so any device of the player's account matches. An empty or
  // malformed address gives false.
  xmpp::Jid jid(address);
  return jid.IsValid() && jid.BareEquals(storage_->OwnAddress());
}

// Applies read marks the service pushes, such as those made on another device. False means the
// stanza is no read mark and someone else may handle it; true means it is dealt with, also when
// its content was ignored.
bool ConversationHistory::HandleReadMark(const XmlElement& stanza) {
  if (!(stanza.Name() == xmpp::kQnIq) || stanza.GetAttribute(xmpp::kQnType) != "set") return false;
  const XmlElement* query = stanza.FindChild(QualifiedName(kNsArchiveRead, "query"));
  if (query == nullptr) return false;
  const std::string& type = query->GetAttribute(xmpp::kQnType);
  const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
  QualifiedName reader_name(kNsArchiveRead, "reader");
  static const QualifiedName kRead("", "read");
  static const QualifiedName kWith("", "with");
  if (type == "chat") {
    // The player's own read state comes from the player's own account.
    if (!from.empty() && !(xmpp::Jid(from) == storage_->OwnAddress().Bare())) return true;
    for (const XmlElement* item = query->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
      if (item->Name() != QualifiedName(kNsArchiveRead, "item")) continue;
      const XmlElement* reader = item->FindChild(reader_name);
      if (reader == nullptr || !IsPlayer(reader->GetAttribute(xmpp::kQnJid))) continue;
      xmpp::Jid with(item->GetAttribute(kWith));
      if (!with.IsValid()) continue;
      model_.ApplyReadTime(with.Bare().ToString(), "chat", reader->GetAttribute(kRead));
    }
  } else if (type == "groupchat") {
    xmpp::Jid room(from);
    std::optional<ConversationEntry> club = storage_->FindConversationByAddress(room.ToString());
    // The mark must come from the room's bare address, not from an occupant in it, and the room
    // must be a club held here.
    if (!room.IsValid() || !room.IsBare() || !club || club->resource.type != "club") return true;
    const XmlElement* reader = query->FindChild(reader_name);
    if (reader == nullptr || !IsPlayer(reader->GetAttribute(xmpp::kQnJid))) return true;
    model_.ApplyReadTime(room.ToString(), "club", reader->GetAttribute(kRead));
  } else {
    runtime::Log(kLogWarn, kLogDbg, "unsupported chat type for message acknowledgement: %s",
                 type.c_str());
  }
  return true;
}

// Handles an error that carries one of the archive payloads. It returns true for these even when
// no request matches or the sender may not answer, so they go no further. If OnIqResponse has
// already taken the record, none is found here and nothing is settled twice.
bool ConversationHistory::HandleArchiveError(const XmlElement& stanza) {
  if (stanza.GetAttribute(xmpp::kQnType) != "error") return false;
  if (!stanza.FindChild(QualifiedName(kNsArchive, "query")) &&
      !stanza.FindChild(QualifiedName(kNsArchive, "remove")) &&
      !stanza.FindChild(QualifiedName(kNsArchiveRead, "query")) &&
      !stanza.FindChild(QualifiedName(kNsArchiveList, "query"))) {
    return false;
  }
  const std::string& id = stanza.GetAttribute(xmpp::kQnId);
  xmpp::Jid own = storage_->OwnAddress();
  bool may_answer = false;
  bool recent = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto request = requests_.find(id);
    if (request != requests_.end()) {
      // Only the service, or the room that was asked, fails a request; an
      // error from anyone else would end a request it never saw.
      const std::string& from = stanza.GetAttribute(xmpp::kQnFrom);
      xmpp::Jid sender(from);
      may_answer = from.empty() || sender == own.Bare() ||
                   sender == xmpp::Jid("", own.Domain(), "") ||
                   sender == xmpp::Jid(request->second.to);
      if (may_answer) {
        // Remembered here because the next line destroys the record, while the follow-up waits
        // until mutex_ is released.
        recent = request->second.kind == RequestKind::kRecent;
        requests_.erase(request);
      }
    }
  }
  if (may_answer) pending_.Settle(id, Result::FromStanza(stanza));
  if (recent) SettleFailedRecent();
  return true;
}

// A list the service cannot give is a list received without conversations: the session does
// not wait for it, and those already stored stay.
void ConversationHistory::SettleFailedRecent() {
  // Stays set until a list arrives in ProcessRecent or the session closes.
  archive_refused_ = true;
  // A standard archive, when the server keeps one, loads the list instead.
  if (standard_.Discover()) return;
  storage_->ConversationListLoaded();
}

// Acknowledgements ----------------------------------------------------------------

void ConversationHistory::StartAckTimer() {
  ack_timer_running_ = true;
  services_.StartTimer(kAckTimer, kAckPeriodSeconds, [this] { SendPendingAcknowledgements(); });
}

void ConversationHistory::StopAckTimerAndSendPending() {
  // Makes a second stop do nothing, so the final send happens once per start.
  if (!ack_timer_running_) return;
  ack_timer_running_ = false;
  services_.CancelTimer(kAckTimer);
  // Reads made since the timer last ran go out now instead of waiting for another start.
  SendPendingAcknowledgements();
}

// Sends the reads the service has not confirmed. Nothing is marked as sent here:
// last_ack_timestamp moves in AcknowledgeSent, when the answer comes, so a lost or refused
// acknowledgement is picked up again by the next run.
void ConversationHistory::SendPendingAcknowledgements() {
  std::map<std::string, std::string> reads;
  for (const ConversationEntry& conversation : storage_->Conversations()) {
    if (conversation.last_ack_timestamp < conversation.last_read_timestamp)
      reads[conversation.address] = conversation.last_read_timestamp;
  }
  std::map<std::string, std::string> batch;
  std::string club = rooms_.ClubDomain();
  for (const auto& [address, read] : reads) {
    std::string domain = xmpp::Jid(address).Domain();
    // One-to-one reads share a single stanza to the player's own account, whereas a club's goes to
    // its room and needs one of its own. Addresses in other domains are passed over.
    if (domain == kBaseDomain) {
      batch.emplace(address, read);
    } else if (domain == club) {
      SendMUCAck(address, read);
    }
  }
  if (!batch.empty()) SendP2PAcks(batch);
}

namespace {

// `with` names the peer in a one-to-one acknowledgement. It is null for a club, where the stanza's
// addressee already tells the conversation.
std::unique_ptr<XmlElement> Acknowledge(const std::string& read, const std::string* with) {
  auto acknowledge = std::make_unique<XmlElement>(QualifiedName(kNsArchiveRead, "acknowledge"));
  acknowledge->SetAttribute(QualifiedName("", "read"), ServerTimestamp(read));
  if (with) acknowledge->SetAttribute(QualifiedName("", "with"), *with);
  return acknowledge;
}

}  // namespace

void ConversationHistory::SendP2PAcks(const std::map<std::string, std::string>& reads) {
  if (!sender_.IsOpen()) return;
  if (reads.empty()) {
    runtime::Log(kLogWarn, kLogDbg,
                 "SendP2PAcks given an empty set of conversations to acknowledge!");
    return;
  }
  ArchiveRequest request;
  request.kind = RequestKind::kAck;
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsArchiveRead, "query"), true);
  for (const auto& [address, read] : reads) {
    // One address outside the base domain gives up the whole batch: the stanza is sent after the
    // loop, so none of the reads goes out.
    if (xmpp::Jid(address).Domain() != kBaseDomain) {
      runtime::Log(kLogWarn, kLogDbg, "SendP2PAcks given a non P2P conversation to acknowledge: %s",
                   address.c_str());
      return;
    }
    query->AppendChild(Acknowledge(read, &address));
    // The record keeps the read time in client form, although the stanza carries the service form,
    // because AcknowledgeSent compares it with last_ack_timestamp and stores it there.
    request.reads.emplace_back(address, read);
  }
  std::string id = "msg_ack_req_" + sender_.NextId();
  std::string own = storage_->OwnAddress().Bare().ToString();
  request.to = own;
  bool sent = false;
  // Nobody waits: a confirmed read stops being sent, a refused one goes again.
  (void)SendArchiveIq(id, "set", own, std::move(query), std::move(request),
                      "failed to send all P2P chat message acknowledges", &sent);
  if (!sent) {
    runtime::Log(kLogWarn, kLogDbg,
                 "failed to send all P2P chat message acknowledges, request ID: %s", id.c_str());
  }
}

void ConversationHistory::SendMUCAck(const std::string& room, const std::string& read) {
  if (xmpp::Jid(room).Domain() != rooms_.ClubDomain()) {
    runtime::Log(kLogWarn, kLogDbg, "SendMUCAck given a non club conversation to acknowledge: %s",
                 room.c_str());
    return;
  }
  // Dropped without a log entry; the read stays unconfirmed and is found again by
  // SendPendingAcknowledgements.
  if (!sender_.IsOpen()) return;
  auto query = std::make_unique<XmlElement>(QualifiedName(kNsArchiveRead, "query"), true);
  query->AppendChild(Acknowledge(read, nullptr));
  ArchiveRequest request;
  request.kind = RequestKind::kAck;
  request.to = room;
  // The room address doubles as the key by which AcknowledgeSent finds the conversation.
  request.reads.emplace_back(room, read);
  bool sent = false;
  // As for the one-to-one acknowledgements.
  (void)SendArchiveIq("msg_ack_req_" + sender_.NextId(), "set", room, std::move(query),
                      std::move(request), "failed to send club group chat message acknowledge",
                      &sent);
  if (!sent) {
    runtime::Log(kLogWarn, kLogDbg, "failed to send club group chat message acknowledge: %s",
                 room.c_str());
  }
}

// The service now knows of these reads; the job stops sending them.
void ConversationHistory::AcknowledgeSent(const ArchiveRequest& request) {
  Scope scope(*storage_);
  for (const auto& [address, read] : request.reads) {
    std::optional<ConversationEntry> conversation = storage_->FindConversationByAddress(address);
    // Answers may come out of order: a confirmation for 10:05 arriving after one for 10:10 must
    // not move the time back. A conversation removed in the meantime is skipped.
    if (!conversation || !(conversation->last_ack_timestamp < read)) continue;
    // Set to the time that was sent, not to the present last_read_timestamp. If the player has
    // read on since, the later read still counts as unconfirmed and is sent in turn.
    conversation->last_ack_timestamp = read;
    storage_->StoreConversationQuietly(*conversation);
  }
}

// A batch of one, so the domain check and the recording of the read are those of SendP2PAcks.
void ConversationHistory::SendP2PAck(const std::string& address, const std::string& read) {
  SendP2PAcks({{address, read}});
}

}  // namespace arx::chat
