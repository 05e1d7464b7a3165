// The friends list: the roster of the chat service with its friend groups and
// friend requests, the presences of friends, and their endpoints. Created
// with the plugin; works while a session is open. The model itself lives in
// the chat storage.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding/native_list_writer.h"
#include "chat/core/chat_api_types.h"
#include "chat/core/chat_result.h"
#include "chat/core/xmpp_result.h"
#include "chat/domain/chat_names.h"
#include "chat/domain/pending_requests.h"
#include "net/signal.h"
#include "xmpp/engine/xmpp_iq_handler.h"
#include "xmpp/xml/jid.h"

namespace arx::xmpp {
class XmlElement;
}

namespace arx::chat {

class ChatModelServices;
class ChatStorage;
class Settings;
class StanzaSender;
struct FriendEntry;
struct PresenceInfo;

inline constexpr char kDefaultGroupName[] = "**Default";

class Roster : public net::SignalReceiver, public xmpp::XmppIqHandler {
 public:
  using Result = Orvo::Client::XmppResult;
  using FriendResource = Orvo::Client::Api::FriendResource;
  using GroupResource = Orvo::Client::Api::GroupResource;
  using FriendRequestResource = Orvo::Client::Api::FriendRequestResource;

  // The settings keep the friend groups' collapsed flags.
  Roster(StanzaSender& sender, std::shared_ptr<ChatStorage> storage, ChatModelServices& services,
         Settings& settings);
  Roster(const Roster&) = delete;
  Roster& operator=(const Roster&) = delete;

  // The session opened: ask the service for the roster. A service that answers
  // this request with an error (a standard server, which knows only the standard
  // roster) is asked once for the standard roster (RFC 6121), whose result and
  // pushes then stand in for the service's own for the rest of the session:
  // an item with subscription "both" is a friend, one waiting for the contact
  // (an "ask", or subscribed one way to the contact) a friend request sent, any
  // other is none. Friend requests are then standard subscriptions: a
  // contact's "subscribe" is a request received, and the player's requests,
  // answers and removals go out in the standard form. Friend groups and notes
  // keep the service's own form.
  void RequestRoster();
  // Whether the standard roster stands in for the service's own in this session.
  bool StandardRosterInUse() const;
  // Raised on the session's thread when the session starts reading the standard roster.
  net::Signal0<net::LocalMultiThreaded> StandardRosterStarted;
  // Subscription requests held until the session's standard roster is known, at most.
  static constexpr size_t kMaxHeldSubscriptions = 1000;
  // The first roster of the session has been merged, so presences may go out.
  bool IsSessionReady() const;
  // The session ended: nothing it told us stays, and pending requests fail.
  void OnSessionClosed();

  // Inbound, on the session's thread. A roster push is taken (true) when it
  // carries a roster query (a standard one only while the standard roster
  // stands in); it is merged only when it comes from the player's own
  // account. A standard push is answered, a foreign one with an error.
  bool HandleRosterPush(const xmpp::XmlElement& stanza);
  // A presence of the player's domain: availability, or, while the standard
  // roster stands in, a subscription request ("subscribe") or its withdrawal
  // ("unsubscribe"). A request from a contact the player asked, or from a
  // friend, is granted at once; any other is a friend request received. Until
  // the session's standard roster is merged, requests wait.
  void HandlePresence(const xmpp::XmlElement& stanza);
  void OnIqResponse(xmpp::XmppIqCookie cookie, const xmpp::XmlElement& response) override;

  // Roster requests; each promises the service's answer.
  [[nodiscard]] std::future<Result> AddByName(const std::string& name);
  [[nodiscard]] std::future<Result> SetFriend(uint64_t id, const std::string& note,
                                              const std::string& group, int32_t priority);
  [[nodiscard]] std::future<Result> Remove(uint64_t id);
  [[nodiscard]] std::future<Result> RenameGroup(const std::string& old_name,
                                                const std::string& new_name);
  [[nodiscard]] std::future<Result> SetGroupPriority(const std::string& name, int32_t priority);

  // Sends the player's own presence as the own record stands; false when the
  // link is not open or the send was refused. A failed send is not retried:
  // the next change sends the whole presence again. Sends from different
  // threads go one at a time, so the last one out carries the newest record.
  bool SendOwnPresence();
  // A presence error addressed to the player from the player's own account or server: the
  // server refused the player's presence, which the errors then show. True when taken.
  bool HandlePresenceError(const xmpp::XmlElement& stanza);

  // A meta group was switched by the player's settings.
  void SetMetaGroupEnabled(uint32_t id, bool enabled);
  // The player's settings were loaded: a roster that came first takes its groups' saved
  // collapsed flags now.
  void OnSettingsLoaded();
  // Potato mode while in game holds friend updates back; once it ends, what
  // was held back goes out as one list. Called when the own record or the
  // mode changes.
  void RecheckSuppression();

  // What the client asks of the friends, friend groups and friend requests.
  // Each fails with kNotConnected without a chat session; status messages
  // come filtered. A change the service has to make waits for its answer.
  [[nodiscard]] ChatResult<std::vector<FriendResource>> Friends();
  // The same list written into `list` straight from the table, filtered there: what the
  // friends endpoint answers with, a long list holding the host for the least time.
  using FriendListWriter = binding::NativeListWriter<FriendResource>;
  [[nodiscard]] ChatResult<> WriteFriends(FriendListWriter& list);
  [[nodiscard]] ChatResult<FriendResource> Friend(uint64_t id);
  // Sets the friend's note and group.
  [[nodiscard]] ChatResult<> UpdateFriend(uint64_t id, const FriendResource& contact);
  // Ends the friendship; the P2P conversation goes too, unmuted and open.
  [[nodiscard]] ChatResult<> RemoveFriend(uint64_t id);
  [[nodiscard]] ChatResult<std::vector<GroupResource>> Groups();
  [[nodiscard]] ChatResult<GroupResource> Group(uint32_t id);
  // The friends shown in the group.
  [[nodiscard]] ChatResult<std::vector<FriendResource>> GroupFriends(uint32_t id);
  [[nodiscard]] ChatResult<> WriteGroupFriends(uint32_t id, FriendListWriter& list);
  [[nodiscard]] ChatResult<> CreateGroup(GroupResource group);
  // Renames, moves or collapses a group, one of them at a time.
  [[nodiscard]] ChatResult<> UpdateGroup(uint32_t id, GroupResource group);
  // Moves the group's friends to the default group.
  [[nodiscard]] ChatResult<> DeleteGroup(uint32_t id);
  [[nodiscard]] ChatResult<std::vector<FriendRequestResource>> FriendRequests();
  // Asks a player by name to become a friend.
  [[nodiscard]] ChatResult<> SendFriendRequest(const FriendRequestResource& request);
  [[nodiscard]] ChatResult<> AcceptFriendRequest(uint64_t id);
  // Declines a request to the player or withdraws one of the player's.
  [[nodiscard]] ChatResult<> RemoveFriendRequest(uint64_t id);

  size_t pending_requests() const { return pending_.size(); }

 private:
  struct RosterItem;

  [[nodiscard]] std::future<Result> SendRosterIq(const std::string& prefix,
                                                 std::unique_ptr<xmpp::XmlElement> payload,
                                                 const std::string& failure_text);
  // Sends `query` in an IQ under `id` (a set when it has children, else a get),
  // to the player's bare address when `to_own` holds.
  [[nodiscard]] std::future<Result> SendQuery(const std::string& id,
                                              std::unique_ptr<xmpp::XmlElement> query, bool to_own,
                                              const std::string& failure_text);
  void Merge(const xmpp::XmlElement& stanza);
  void MergeStandard(const xmpp::XmlElement& query);
  // Whether `id` names the login's roster request, which it then no longer does.
  bool TakeLoginRequest(const std::string& id);
  void RequestStandardRoster();
  // Standard subscriptions (RFC 6121): a request to or an answer for `contact`
  // ("subscribe", "subscribed", "unsubscribed"), promising only that it went out.
  [[nodiscard]] std::future<Result> SendSubscription(const xmpp::Jid& contact, const char* type);
  // Puts the contact on the standard roster, named `name` when that is not the account's
  // own name; promises the server's answer.
  [[nodiscard]] std::future<Result> AddStandardContact(const xmpp::Jid& contact,
                                                       const std::string& name);
  // The address a name of a friend request gives on a standard server: a bare address as
  // written, or an account of the player's domain; invalid when it gives no player's.
  xmpp::Jid StandardAddressOf(const std::string& name) const;
  void HandleSubscription(const xmpp::XmlElement& stanza);
  void ApplySubscription(const xmpp::XmlElement& stanza);
  // Only the player's own account may change the player's roster.
  bool FromOwnAccount(const xmpp::XmlElement& stanza) const;
  void MergeItems(const std::vector<RosterItem>& items);
  // In an edit scope of the storage; `standard` reads the presence as a standard server's
  // contacts mean it.
  void ApplyPresence(FriendEntry& entry, PresenceInfo presence, bool standard);
  uint32_t DisplayGroupOf(const FriendResource& resource) const;
  static uint32_t DisplayGroupOf(const FriendResource& resource, bool offline_group,
                                 bool mobile_group);
  bool Publishing() const;
  uint32_t NewGroupId();
  int32_t DefaultPriority() const;
  std::optional<GroupResource> FindAnyGroup(uint32_t id) const;
  bool RenameLocally(uint32_t id, const std::string& new_name);
  // Saves the groups' collapsed flags, synchronously, once the settings are ready; until the
  // roster is loaded the flags saved for groups not known yet are kept.
  void SaveCollapsedMap();
  // Gives the stored groups their saved collapsed flags, in an edit scope of
  // the storage; the names saved for groups that are gone come back, for
  // ForgetCollapsedFlags once the scope is over. Nothing while the settings are not ready.
  std::vector<std::string> ApplyCollapsedMap();
  void ForgetCollapsedFlags(const std::vector<std::string>& names);
  std::vector<FriendResource> Sanitized(std::vector<FriendResource> friends);

  StanzaSender& sender_;
  std::shared_ptr<ChatStorage> storage_;
  ChatModelServices& services_;
  Settings& settings_;
  PendingRequests pending_;
  std::mutex presence_mutex_;
  // Whether friend changes were held back; changed in edit scopes of the
  // storage, with the friends they concern.
  bool held_back_ = false;
  // The login's roster request and whether the standard roster stands in for
  // the service's own in this session. Set on the session's thread, cleared
  // when the session ends, which may be on another.
  mutable std::mutex standard_mutex_;
  std::string login_request_id_;
  bool standard_roster_ = false;
  // Subscription requests that came before the session's roster, oldest first.
  std::deque<std::unique_ptr<xmpp::XmlElement>> held_subscriptions_;
};

// The timestamp form of a presence's last-online text.
std::string NormalizeLastOnline(std::string text);

// A presence as the roster and the rooms read it: the player id from the
// address, or from a room's real address when the address is a room's.
PresenceInfo ParsePresence(const xmpp::XmlElement& stanza);
// What the errors say of a status text whose game data was not read (game_data_too_large).
std::string GameDataTooLargeText();

// A presence as a contact on a standard server means it: the text of `status` is the status
// message unless it is the game payload, and the game data is that of our own element beside
// it (or of the payload). The `show` stays as sent; StandardAvailability names it.
void ReadStandardPresence(PresenceInfo& presence);
// The availability of the API that a standard `show` stands for ("chat" for none).
std::string StandardAvailability(const std::string& show);
// Whether `a` is the more available of two resources: by priority, then by show.
bool IsMoreAvailable(const PresenceInfo& a, const PresenceInfo& b);

}  // namespace arx::chat
