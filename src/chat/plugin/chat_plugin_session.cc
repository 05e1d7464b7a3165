// The plugin's side of the chat session: the session resource follows the
// connector, and an opened session is handed to the chat model.
#include <charconv>

#include "chat/core/activeness_reporter.h"
#include "chat/core/chat_event_publisher.h"
#include "chat/core/client_state_indication.h"
#include "chat/core/iq_responder.h"
#include "chat/core/stanza_listener_tasks.h"
#include "chat/core/stanza_route.h"
#include "chat/core/xmpp_session.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "chat/domain/own_presence.h"
#include "chat/domain/privacy.h"
#include "chat/domain/roster.h"
#include "chat/domain/sanitizer_client.h"
#include "chat/plugin/chat_plugin.h"
#include "runtime/log.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/xmpp_engine.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;

namespace {

constexpr uint32_t kFriendsLoaded = 0x1;
constexpr uint32_t kBlockedLoaded = 0x2;
constexpr uint32_t kConversationsLoaded = 0x4;
constexpr uint32_t kAllLoaded = kFriendsLoaded | kBlockedLoaded | kConversationsLoaded;
constexpr uint32_t kGaveUpWaiting = 0x8000;
// The catch-ups on the history of this session have been answered (not a part of kAllLoaded:
// CheckLoaded asks the conversations).
constexpr uint32_t kCaughtUp = 0x10;

// The player's id is the number in the local part of the address ("sum<id>").
uint64_t SummonerIdOf(const xmpp::Jid& address) {
  const std::string& node = address.Node();
  size_t start = node.find_first_of("0123456789");
  uint64_t id = 0;
  if (start != std::string::npos)
    std::from_chars(node.data() + start, node.data() + node.size(), id);
  return id;
}

}  // namespace

void ChatPlugin::ConnectSessionSignals() {
  net::SignalReceiver* self = this;
  xmpp_->SessionClosed.Connect(self,
                               [this](const std::string& reason) { OnXmppSessionClosed(reason); });
  xmpp_->SessionSuspended.Connect(
      self, [this](const std::string& reason) { OnXmppSessionSuspended(reason); });
  xmpp_->SessionResumed.Connect(self, [this] { OnXmppSessionResumed(); });
  xmpp_->SessionConnected.Connect(self,
                                  [this](const std::string& address, const std::string& name) {
                                    OnXmppSessionConnected(address, name);
                                  });
  xmpp_->InboundText.Connect(
      self, [this](const char* bytes, size_t length) { OnXmppTraffic(true, bytes, length); });
  xmpp_->OutboundText.Connect(
      self, [this](const char* bytes, size_t length) { OnXmppTraffic(false, bytes, length); });

  // The own record is announced on whichever thread changed it.
  storage_->MeCreated.Connect(self, [this](const UserResource& me) {
    events_->OwnPresenceCreated(me);
    // A report that fails is logged, and the next change reports again.
    (void)activeness_->OnAvailabilityChanged(me.availability, storage_->OwnAddress());
  });
  storage_->MeChanged.Connect(self, [this](const UserResource& me) {
    presence_->OnMeChanged();
    events_->OwnPresenceChanged(me);
    roster_->RecheckSuppression();
    // As above.
    (void)activeness_->OnAvailabilityChanged(me.availability, storage_->OwnAddress());
  });
  storage_->FriendListCreated.Connect(self, [this](const std::vector<FriendResource>& list) {
    std::vector<FriendResource> copy = list;
    SanitizeFriends(*this, copy);
    events_->FriendListCreated(copy);
    conversations_->OnFriendsKnown();
    OnSessionData(kFriendsLoaded);
  });
  storage_->BlockedListChanged.Connect(self,
                                       [this](const std::vector<BlockedPlayerResource>& list) {
                                         events_->BlockedListChanged(list);
                                         OnSessionData(kBlockedLoaded);
                                       });
  storage_->ConversationListCreated.Connect(self,
                                            [this](const std::vector<ConversationResource>& list) {
                                              std::vector<ConversationResource> copy = list;
                                              SanitizeConversations(*this, copy);
                                              events_->ConversationListCreated(copy);
                                              OnSessionData(kConversationsLoaded);
                                            });
}

void ChatPlugin::OnXmppTraffic(bool inbound, const char* bytes, size_t length) {
  if (!session_debug_.isXMPPLoggingEnabled.value_or(false)) return;
  std::string text(bytes, length);
  runtime::Trace(inbound ? "XMPP[Inbound]<%u bytes>: %s" : "XMPP[Outbound]<%u bytes>: %s",
                 static_cast<unsigned>(length), text.c_str());
}

void ChatPlugin::PublishSession() { events_->SessionChanged(session_); }

void ChatPlugin::OnChatSessionConnected() {
  // A late login must not bring a session back that is shutting down or was
  // ended by a kick.
  if (session_.sessionState == SessionState::shuttingdown ||
      session_.sessionState == SessionState::kicked) {
    return;
  }
  session_.sessionState = SessionState::connected;
  PublishSession();
  AdoptDataSession(data_session_.load());
  CheckLoaded();
  conversations_->OnSessionConnected();
  // What the last session may not have delivered goes now, behind the joins of
  // the rooms, under its original ids.
  (void)conversations_->unsent().Resend(xmpp_->TakeReturnedStanzas());
  // The player's data that came while there was no session.
  presence_->OnSessionConnected();
}

void ChatPlugin::OnSessionDisconnect() {
  SessionState state = session_.sessionState;
  if (state == SessionState::disconnected || state == SessionState::shuttingdown ||
      state == SessionState::kicked) {
    return;
  }
  runtime::Log(kLogWarn, kLogDbg, "chat service session is being disconnected...");
  session_.sessionState = SessionState::disconnected;
  PublishSession();
  runtime::Log(kLogWarn, kLogDbg, "chat service disconnect complete.");
}

// The data signals come from the session's thread: the flags and the session
// state belong to the plugin's thread, so the work is handed over as a job.
void ChatPlugin::OnSessionData(uint32_t flag, bool if_missing) {
  uint64_t session = data_session_.load();
  QueueJob("arx-chat.check-loaded", 0, [this, flag, if_missing, session] {
    if (!AdoptDataSession(session)) return;
    if (if_missing && (loaded_flags_ & flag) != 0) return;
    loaded_flags_ |= flag;
    CheckLoaded();
  });
}

void ChatPlugin::OnConversationListReloaded() { OnSessionData(kConversationsLoaded, true); }

bool ChatPlugin::AdoptDataSession(uint64_t session) {
  if (session < loaded_session_) return false;
  if (session > loaded_session_) {
    loaded_session_ = session;
    loaded_flags_ = 0;
  }
  return true;
}

void ChatPlugin::CheckLoaded() {
  if (!IsConnected()) return;
  const bool gave_up = (loaded_flags_ & kGaveUpWaiting) != 0;
  if ((loaded_flags_ & kAllLoaded) != kAllLoaded && !gave_up) return;
  // Once a session, with its friends known (a message of a sender who is not one yet is not
  // taken): what came for the conversations held from an earlier session while there was none.
  if (caught_up_session_ != loaded_session_) {
    caught_up_session_ = loaded_session_;
    conversations_->CatchUp();
  }
  // "loaded" holds what came meanwhile: a session that ends before its catch-up is answered
  // leaves a wider gap to the next, and the archive answers with the newest messages only.
  if (conversations_->CatchingUp() && !gave_up) return;
  session_.sessionState = SessionState::loaded;
  PublishSession();
}

void ChatPlugin::CatchUpDone() { OnSessionData(kCaughtUp); }

void ChatPlugin::VerifyPluginData() {
  runtime::Log(kLogAlways, kLogDbg, "processing job to verify plugin data");
  const bool catching_up = conversations_->CatchingUp();
  if ((loaded_flags_ & kAllLoaded) == kAllLoaded && !catching_up) return;
  if ((loaded_flags_ & kBlockedLoaded) == 0) {
    runtime::Log(kLogError, kLogDbg, "Did not receive timely privacy data for plugin!");
  }
  if ((loaded_flags_ & kConversationsLoaded) == 0) {
    runtime::Log(kLogError, kLogDbg, "Did not receive timely recent convo data for plugin!");
  }
  if ((loaded_flags_ & kFriendsLoaded) == 0) {
    runtime::Log(kLogError, kLogDbg, "Did not receive timely roster data for plugin!");
  }
  if (catching_up) {
    runtime::Log(kLogError, kLogDbg,
                 "Did not receive the history caught up on in time for plugin!");
  }
  loaded_flags_ |= kGaveUpWaiting;
  CheckLoaded();
}

void ChatPlugin::OnXmppSessionClosed(const std::string& reason) {
  runtime::Log(kLogWarn, kLogDbg, "chat session disconnected - %s", reason.c_str());
  DetachStanzaHandlers();
  client_state_->OnSessionClosed();
  // Nobody may show online from a connection that is gone.
  roster_->OnSessionClosed();
  conversations_->OnSessionClosed();
}

// Runs on the session's thread, right after the session opened.
void ChatPlugin::OnXmppSessionConnected(const std::string& address, const std::string& name) {
  runtime::Log(kLogAlways, kLogDbg, "connection to chat server recognized!");
  session_thread_.store(std::this_thread::get_id());
  // Before the first request goes out, so that every answer counts for this session.
  const uint64_t session = ++data_session_;
  // Ahead of the first presence: a player in a game is not woken by the roster's answers.
  client_state_->OnSessionOpen(ClientStateOffered());
  AttachStanzaHandlers();
  xmpp::Jid jid(address);
  uint64_t summoner_id = SummonerIdOf(jid);
  // A server that gives no display name with the session (a standard one): the account's
  // name stands in for the player's own record until the player's profile names it; rooms
  // then take the display name (ConversationRooms::Nickname).
  const std::string& player_name = name.empty() ? jid.Node() : name;
  storage_->SetIdentity(jid, summoner_id, name);
  // Until the roster's answer tells for sure: the chat service gives the display name with
  // the session, a standard server gives none. The first presence goes in that server's form.
  storage_->set_standard_server(name.empty());
  {
    // A reconnection keeps the availability the player had: friends are not
    // told "chat" in the middle of a game or while the player is away.
    ChatStorage::EditScope scope(*storage_);
    OwnRecord me = storage_->GetMe();
    me.id = summoner_id;
    if (me.name.empty()) me.name = player_name;
    if (me.availability.empty()) me.availability = "chat";
    storage_->StoreMe(me);
  }
  roster_->SendOwnPresence();
  privacy_->RequestPrivacyList();
  roster_->RequestRoster();
  conversations_->RequestRecentConversations();
  runtime::Log(kLogAlways, kLogDbg, "queueing job to verify plugin data!");
  // The check of a session that has ended must not give up on the next one's behalf.
  QueueJob("arx-chat.plugin-data-verify", 5, [this, session] {
    if (session == data_session_.load() && AdoptDataSession(session)) VerifyPluginData();
  });
  runtime::Log(kLogAlways, kLogDbg, "queueing job to query for presence data!");
  QueueJob("arx-chat.presence-data-handlers", 0,
           [this, summoner_id] { QueryPresenceData(summoner_id); });
}

bool ChatPlugin::ClientStateOffered() {
  xmpp::XmppEngine* engine = xmpp_->Engine();
  const xmpp::XmlElement* features = engine ? engine->StreamFeatures() : nullptr;
  return features != nullptr && features->FindChild(xmpp::QualifiedName(
                                    ClientStateIndication::kFeature, "csi")) != nullptr;
}

void ChatPlugin::AttachStanzaHandlers() {
  {
    std::lock_guard<std::mutex> guard(sink_mutex_);
    if (!iq_responder_) {
      if (xmpp::XmppEngine* engine = xmpp_->Engine()) {
        iq_responder_ = std::make_unique<IqResponder>();
        iq_responder_->RegisterEngine(engine, IqResponder::kLevel);
        privacy_route_ = std::make_unique<StanzaRoute>(
            [this](const xmpp::XmlElement& stanza) { return privacy_->HandleStanza(stanza); });
        privacy_route_->RegisterEngine(engine, xmpp::kStanzaLevelFirst);
        roster_route_ = std::make_unique<StanzaRoute>([this](const xmpp::XmlElement& stanza) {
          return roster_->HandleRosterPush(stanza) || roster_->HandlePresenceError(stanza);
        });
        roster_route_->RegisterEngine(engine, xmpp::kStanzaLevelFirst + 1);
        conversations_route_ =
            std::make_unique<StanzaRoute>([this](const xmpp::XmlElement& stanza) {
              return conversations_->HandleRoomStanza(stanza);
            });
        conversations_route_->RegisterEngine(engine, xmpp::kStanzaLevelFirst + 1);
      }
    }
  }
  // Owned by the client's task runner from here on.
  if (xmpp::XmppClient* client = xmpp_->Client()) {
    auto* presences = new PresenceListenerTask(client);
    presences->PresenceReceived.Connect(
        this, [this](const xmpp::XmlElement& stanza) { roster_->HandlePresence(stanza); });
    presences->Start();
    auto* messages = new MessageListenerTask(client);
    messages->MessageReceived.Connect(
        this, [this](const xmpp::XmlElement& stanza) { conversations_->HandleMessage(stanza); });
    messages->Start();
  }
}

void ChatPlugin::DetachStanzaHandlers() {
  std::lock_guard<std::mutex> guard(sink_mutex_);
  iq_responder_.reset();
  privacy_route_.reset();
  roster_route_.reset();
  conversations_route_.reset();
}

void ChatPlugin::OnXmppSessionSuspended(const std::string& reason) {
  runtime::Log(kLogWarn, kLogDbg, "chat session suspended - %s", reason.c_str());
  // The routes belong to the engine that goes with the lost link.
  DetachStanzaHandlers();
  client_state_->OnSessionClosed();
}

void ChatPlugin::OnXmppSessionResumed() {
  runtime::Log(kLogAlways, kLogDbg, "chat session resumed");
  AttachStanzaHandlers();
  client_state_->OnSessionOpen(ClientStateOffered());
}

void ChatPlugin::ReportUnsentMessages() {
  // A session still waiting for its resume will not get it any more.
  xmpp_->DropResumption();
  (void)conversations_->unsent().Report(xmpp_->TakeReturnedStanzas());
}

}  // namespace arx::chat
