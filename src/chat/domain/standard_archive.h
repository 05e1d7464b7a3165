// The message archive of a standard server (XEP-0313, message archive management), which the
// conversations read when the service refuses its own archive and the account's service
// discovery lists "urn:xmpp:mam:2": a conversation's history, the recent conversations of a
// first session, and the catch-up of a later one.
//
// The catch-up reads on from the archive id of the last message this client took (RSM
// "after"), never from a time, page by page until the archive says it is complete. A live
// message's stanza-id (XEP-0359, given by the account's archive) moves that mark only once the
// session has caught up and while chat is not silenced, so that whatever a session held back
// or had not filed yet is read again by the next catch-up. Each message is filed once: a copy
// that also came live, from offline storage or in an earlier page is known by the identity of
// MessageIdentity.
//
// Thread contract: requests go out from the plugin thread (history on activation, the catch-up
// after a silence) and from the session's thread (discovery, the session's first query, the
// next page); results, answers and live messages come on the session's thread. The unit's
// state is under its mutex; a query is recorded before it is sent, and nothing is sent or
// filed while the mutex is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/domain/message_entry.h"
#include "xmpp/engine/xmpp_iq_handler.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class ConversationHistory;
class ConversationModel;
class StanzaSender;
struct ConversationEntry;

inline constexpr char kNsMam[] = "urn:xmpp:mam:2";
inline constexpr char kNsRsm[] = "http://jabber.org/protocol/rsm";
inline constexpr char kNsStanzaId[] = "urn:xmpp:sid:0";

// The id that tells copies of one message from other messages of its sender: its origin-id
// (XEP-0359), else the sender's id of the stanza, else the stanza-id that the account's
// archive at `archive` (the account's bare address) gave it; empty without any.
std::string MessageIdentity(const xmpp::XmlElement& message, const std::string& archive);
// The stanza-id that the account's archive at `archive` gave a message it delivered; empty
// without one.
std::string ArchiveIdOf(const xmpp::XmlElement& message, const std::string& archive);

class StandardArchive : public xmpp::XmppIqHandler {
 public:
  // Messages a page asks for; a server may send fewer (Prosody sends 50 at most).
  static constexpr uint32_t kPageSize = 100;
  // Pages a catch-up reads at most; past them the next session reads on.
  static constexpr int kMaxCatchUpPages = 20;
  // The recent conversations of a first session: the newest pages of the last days, until
  // this many conversations are found.
  static constexpr int kMaxRecentPages = 5;
  static constexpr size_t kRecentConversations = 10;
  static constexpr int kRecentDays = 21;

  StandardArchive(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                  ChatModelServices& services, ConversationModel& model,
                  ConversationHistory& history);
  StandardArchive(const StandardArchive&) = delete;
  StandardArchive& operator=(const StandardArchive&) = delete;

  // The service refused its own archive: asks the account whether its server keeps a
  // standard one, once a session. True when this unit settles the conversation list (once the
  // answer says no, or once the session's first query is in); false when the server keeps
  // none or the question could not go, and the caller settles it.
  bool Discover();
  // Whether this session asked, or reads its history here.
  bool Asked() const;
  bool InUse() const;
  // The session's friends are known: its first query may go (the recent conversations on a
  // first session, else the catch-up).
  void OnFriendsKnown();
  // Reads on from the last archive id (the recent conversations when none is held), as after
  // a silence; nothing while a catch-up runs.
  void CatchUp();
  // The newest `count` messages of a one-to-one conversation.
  void FetchHistory(const ConversationEntry& conversation, uint32_t count);
  // A catch-up (or the first session's recent conversations) waits for its pages.
  bool CatchingUp() const;
  // The archive id the next catch-up reads on from; empty when none is held.
  std::string LastArchiveId() const;

  // Inbound, on the session's thread. A message carrying an archive's result: true when it is
  // one (taken even when it is dropped: only the account's own archive answers, and only a
  // query in flight).
  bool HandleResult(const xmpp::XmlElement& stanza);
  // A message that came live, once the conversations took it.
  void OnLiveMessage(const xmpp::XmlElement& stanza);
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  // The session ended: what was in flight will not be answered; the last archive id stays.
  void OnSessionClosed();

 private:
  enum class Offer { kUnknown, kAsking, kOffered, kNotOffered };
  enum class Kind { kDiscover, kHistory, kRecent, kCatchUp };
  // One archived message as a page brought it.
  struct Archived {
    std::string archive_id;
    // The bare address of the other side of the conversation.
    std::string peer;
    MessageEntry message;
  };
  // A request in flight, by its id (which is also a query's queryid).
  struct Query {
    Kind kind = Kind::kHistory;
    // History: the conversation's address.
    std::string address;
    int page = 1;
    uint32_t max = kPageSize;
    std::vector<Archived> results;
    // Recent conversations: the peers found so far.
    std::vector<std::string> peers;
  };
  // Where a page starts: after an archive id, before one, or the newest page.
  struct Page {
    std::string after;
    std::string before;
  };

  // Records the query, then sends it; false when it did not go out.
  bool SendQuery(Query query, const std::string& with, const std::string& start, const Page& page);
  void StartSessionQueryIfReady();
  // From the last archive id, or the newest pages when none is held.
  void ReadOn();
  // Guarded by mutex_.
  bool CatchingUpLocked() const;
  void StartRecent();
  void StartCatchUp();
  std::optional<Query> TakeQuery(const std::string& id);
  void OnDiscovered(const xmpp::XmlElement& response);
  void OnPage(Query query, const xmpp::XmlElement& response);
  void OnQueryFailed(const Query& query, const xmpp::XmlElement& response);
  // A session query is over: the conversation list counts as loaded.
  void FinishSessionQuery(bool caught_up);
  std::optional<Archived> ReadResult(const xmpp::XmlElement& result) const;
  void File(Kind kind, const std::string& address, std::vector<Archived> results);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  ConversationModel& model_;
  ConversationHistory& history_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  Offer offer_ = Offer::kUnknown;
  bool session_query_started_ = false;
  // The last archive id taken, across sessions.
  std::string last_archive_id_;
  // Whether this session has caught up: only then do live messages move last_archive_id_.
  bool caught_up_ = false;
  std::map<std::string, Query> queries_;
};

}  // namespace arx::chat
