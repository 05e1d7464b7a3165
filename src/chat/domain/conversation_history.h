// The message archive of the chat service and the read state it keeps: the
// history of one conversation, clearing it, the list of recent
// conversations, the read marks the service sends and the acknowledgements
// of what the player has read.
//
// Thread contract: requests go out from the plugin thread (endpoints, the
// acknowledgement timer) and the session's thread (the first requests of a
// session, the fetches an answer starts); answers, read marks and archive
// errors come on the session's thread. The table of requests in flight is
// guarded by the unit's mutex, and a request is recorded before it is sent,
// so its answer always finds it. Awaited requests are pending in the
// conversations' table under their stanza id.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/core/xmpp_result.h"
#include "chat/domain/message_entry.h"
#include "chat/domain/standard_archive.h"
#include "xmpp/engine/xmpp_iq_handler.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class ConversationModel;
class ConversationRooms;
class PendingRequests;
class StanzaSender;
struct ConversationEntry;

class ConversationHistory : public xmpp::XmppIqHandler {
 public:
  using Result = Orvo::Client::XmppResult;

  static constexpr char kAckTimer[] = "arx-chat conversation message acknowledge";
  static constexpr double kAckPeriodSeconds = 60;

  ConversationHistory(StanzaSender& sender, std::shared_ptr<ChatStorage> storage,
                      ChatModelServices& services, ConversationModel& model,
                      ConversationRooms& rooms, PendingRequests& pending);
  ConversationHistory(const ConversationHistory&) = delete;
  ConversationHistory& operator=(const ConversationHistory&) = delete;

  // How many messages a catch-up asks for at most.
  static constexpr uint32_t kCatchUpCount = 1000;

  // Asks for the history of a "chat" or "club" conversation (50 or 100
  // messages unless `count` says otherwise); merged when the answer comes.
  void FetchHistory(const ConversationEntry& conversation, uint32_t count = 0);
  // On a fresh session after an earlier one, once the friends are known:
  // what came for a one-to-one conversation while the player had no session,
  // or before its friends were known. The service files a message to a
  // player who is not online in the history only (the sender gets no error),
  // so everything since the newest message of the peer held when the last
  // session closed is asked for, up to kCatchUpCount; the merge files each
  // message once. The bound stays until an answer is merged: a session that
  // ends first leaves it to the next.
  void CatchUp(const ConversationEntry& conversation);
  // A catch-up of this session waits for its answer. The archive answers
  // with the newest messages only, so one that is not taken in before the
  // session ends leaves a wider gap to the next, which may be more than an
  // answer holds: the session reads "loaded" once these are in.
  bool CatchingUp();
  // Asks the service to forget a conversation's history; promises its answer.
  [[nodiscard]] std::future<Result> ClearHistory(const ConversationEntry& conversation);
  // Asks for the recent conversations: `count` of the last `days` days.
  void RequestRecent(uint32_t count, int days);

  // The repeating timer that sends acknowledgements.
  void StartAckTimer();
  // Stops that timer and sends what is still pending (at shutdown).
  void StopAckTimerAndSendPending();
  // Tells the service of every conversation read further than it knows.
  void SendPendingAcknowledgements();
  // Acknowledges one conversation read up to `read`, at once.
  void SendP2PAck(const std::string& address, const std::string& read);
  void SendMUCAck(const std::string& room, const std::string& read);

  // Inbound, on the session's thread. A read mark of the service: true when
  // the stanza is one (taken even when it is then dropped).
  bool HandleReadMark(const xmpp::XmlElement& stanza);
  // An archive error that no request of the engine matched: true when it is
  // one; it fails the request it names only when it comes from the service
  // or from the room that was asked.
  bool HandleArchiveError(const xmpp::XmlElement& stanza);
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  // How archived messages are filed.
  struct MergeOptions {
    // A read time of the player's that the archive gave; empty without one.
    std::string read;
    // The conversation's own history: it counts as loaded.
    bool history = true;
    // Messages that came while the player had no session: unread as if they had come then.
    bool count_unread = false;
    // The archive's time of a message stands over that of a copy held: a live copy was timed
    // by its arrival, one from offline storage by when that took it, and only the archive's
    // times all come from one clock in the order it kept them.
    bool archive_times = false;
  };
  // Files archived messages (in the archive's order) into the conversation at `address`:
  // the archived copy of a message this client sent takes the local copy's place, another
  // copy of a message held is dropped (its time taken over with archive_times), the rest are
  // added, and the list is sorted by time; nothing when the conversation is gone. Its Update
  // and that of its messages follow.
  void MergeArchived(const std::string& address, std::vector<MessageEntry> archived,
                     const MergeOptions& options);

  // The link is gone: no answer will come for what is in flight, and the
  // catch-up of each one-to-one conversation starts where it stands now.
  void OnSessionClosed();
  // Whether the service refused this session's recent conversations, the
  // sign that it keeps no archive of ours to catch up from.
  bool ArchiveRefused() const { return archive_refused_.load(); }

  // The standard archive a server without ours may keep, which then serves
  // the history, the recent conversations and the catch-up of one-to-one
  // conversations.
  StandardArchive& standard() { return standard_; }

 private:
  enum class RequestKind { kHistory, kClear, kRecent, kAck };
  // What an archive request asked, until its answer comes.
  struct ArchiveRequest {
    RequestKind kind = RequestKind::kHistory;
    // Who the request went to: only the service itself, or that room, may
    // fail it.
    std::string to;
    // History: the conversation's address.
    std::string address;
    // Acknowledgements: each conversation address with the read time sent.
    std::vector<std::pair<std::string, std::string>> reads;
    // A catch-up: the conversation id whose bound goes once this is merged.
    std::string catch_up;
  };

  // FetchHistory, of the messages stamped at or after `since` only when it is
  // given (client form); `catch_up` as in ArchiveRequest.
  void SendHistoryRequest(const ConversationEntry& conversation, uint32_t count,
                          const std::string& since, const std::string& catch_up);

  // Records the request, then sends it; a send that fails settles its
  // promise with `failure_text` and the code at once. `sent` tells which.
  [[nodiscard]] std::future<Result> SendArchiveIq(const std::string& id, const std::string& type,
                                                  const std::string& to,
                                                  std::unique_ptr<xmpp::XmlElement> payload,
                                                  ArchiveRequest request,
                                                  const std::string& failure_text, bool* sent);
  std::optional<ArchiveRequest> TakeRequest(const std::string& id);
  void MergeHistory(const std::string& address, const xmpp::XmlElement& answer);
  void LogCatchUpAnswer(const std::string& id, const xmpp::XmlElement& answer);
  // Guarded by mutex_.
  bool CatchingUpLocked() const;
  void ProcessRecent(const xmpp::XmlElement& query);
  void SettleFailedRecent();
  void SendP2PAcks(const std::map<std::string, std::string>& reads);
  void AcknowledgeSent(const ArchiveRequest& request);
  bool IsPlayer(const std::string& address) const;

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  ConversationModel& model_;
  ConversationRooms& rooms_;
  PendingRequests& pending_;
  bool ack_timer_running_ = false;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, ArchiveRequest> requests_;
  // By one-to-one conversation id held when the last session closed: the
  // newest message of the peer then (client form; empty without one), where
  // the next session's catch-up starts. Guarded by mutex_.
  std::map<std::string, std::string> catch_up_since_;
  // Set by a refused recent-conversations request, cleared by an answered one
  // and when the session ends.
  std::atomic<bool> archive_refused_{false};
  StandardArchive standard_;
};

}  // namespace arx::chat
