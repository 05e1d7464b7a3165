/*
 * Joins the chat units to each other and to the host. Start connects the signals, builds the
 * connector and follows the host's resources; from then on, host changes flow in through the
 * Follow callbacks, and changes in the store flow out through the storage signals, with chat texts
 * passing the sanitizer before the event publisher sends them. Callbacks may come on the
 * connection's thread, so work that calls the host synchronously is queued for the plugin thread.
 * Finalize saves the settings, drains and closes the session, and then clears alive_, which stops
 * the jobs still queued.
 */
#include "chat/plugin/chat_plugin.h"

#include <algorithm>
#include <regex>

#include "chat/core/activeness_reporter.h"
#include "chat/core/auth_credentials.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/core/chat_event_publisher.h"
#include "chat/core/client_state_indication.h"
#include "chat/core/connector.h"
#include "chat/core/iq_responder.h"
#include "chat/core/job.h"
#include "chat/core/property_member.h"
#include "chat/core/shutdown_wait.h"
#include "chat/core/stanza_route.h"
#include "chat/core/xmpp_session.h"
#include "chat/domain/chat_storage.h"
#include "chat/domain/conversations.h"
#include "chat/domain/own_presence.h"
#include "chat/domain/privacy.h"
#include "chat/domain/roster.h"
#include "chat/domain/sanitizer_client.h"
#include "chat/domain/settings.h"
#include "chat/plugin/conversation_endpoints.h"
#include "chat/plugin/privacy_endpoints.h"
#include "chat/plugin/roster_endpoints.h"
#include "net/openssl_adapter.h"
#include "runtime/log.h"
#include "runtime/remoting_client.h"

namespace arx::chat {

using namespace Orvo::Client::Api;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;
using runtime::PluginResourceEventType;

namespace {

constexpr char kKickNotification[] = "com.orvolabs.platform.messaging.ClientLoginKickNotification";
// The bounds of the configured messages a conversation keeps: a club's history page, and a
// hundred times the default.
constexpr uint32_t kMinMessagesPerConversation = 100;
constexpr uint32_t kMaxMessagesPerConversation = 100000;

}  // namespace

// Later units hold references to earlier ones (privacy_ to roster_, presence_ to roster_ and
// settings_), so the members must be constructed in that order. The language takes the order from
// their declarations in the class, not from this list, so a member moved there can leave a unit
// with a reference to something not yet built.
ChatPlugin::ChatPlugin()
    : debug_(std::make_shared<DebugResource>()),
      session_debug_(*debug_),
      xmpp_(std::make_shared<XmppSession>(*this, debug_)),
      storage_(std::make_shared<ChatStorage>()),
      settings_(Settings::Create(*this)),
      roster_(std::make_unique<Roster>(*xmpp_, storage_, *this, *settings_)),
      roster_endpoints_(std::make_unique<RosterEndpoints>(*roster_, registry())),
      privacy_(std::make_unique<Privacy>(*xmpp_, storage_, *this, *roster_)),
      privacy_endpoints_(std::make_unique<PrivacyEndpoints>(*privacy_, registry())),
      activeness_(std::make_unique<ActivenessReporter>(*xmpp_)),
      client_state_(std::make_unique<ClientStateIndication>(
          [this](const std::string& text) { return xmpp_->SendNonza(text); })),
      conversations_(std::make_unique<Conversations>(*xmpp_, storage_, *this)),
      conversation_endpoints_(std::make_unique<ConversationEndpoints>(*conversations_, registry())),
      events_(std::make_unique<ChatEventPublisher>(*this)),
      sanitizer_(std::make_unique<SanitizerClient>([this](const SanitizeRequest& request) {
        // Without a host the request fails here instead of going through a null pointer; a text
        // that gets no answer is then published as it was.
        if (remoting() == nullptr) {
          return runtime::Outcome<SanitizeResponse>::Failure(0, "no host");
        }
        // Every new chat text comes this way: its answer is read without a value tree.
        return remoting()->RequestAs<SanitizeResponse>(kNativeMethodPost, "/sanitizer/v1/sanitize",
                                                       request, &ReadSanitizeResponse);
      })),
      presence_(std::make_unique<OwnPresence>(
          storage_, *roster_, *this, *settings_,
          [this](const std::string& text) { return RefusesStatusMessage(text); },
          [this](const OwnRecord& me) { return UpdateGameStatus(me); })) {
  session_.sessionState = SessionState::disconnected;
}

// Members go in reverse order of construction, after the runtime finalized;
// the session's connection is closed before the managers that listen to it.
ChatPlugin::~ChatPlugin() {
  xmpp_->Close();
  connector_.reset();
  std::lock_guard<std::mutex> guard(sink_mutex_);
  iq_responder_.reset();
}

void ChatPlugin::RegisterApi() {
  RegisterChatApiTypes(registry());
  RegisterEndpoints();
}

// Signals are connected before the settings load and before any resource is followed, so that the
// first changes those bring are published as well. The result is true even when the region cannot
// be read, because that only leaves the chat server unconfigured.
bool ChatPlugin::Start() {
  session_.sessionState = SessionState::initializing;
  xmpp_->InitTls();
  conversations_->history().StartAckTimer();
  ConnectSessionSignals();
  ConnectStorageSignals();
  credentials_ = std::make_shared<AuthCredentials>(*this);
  // An earlier connector has to go first: make_unique would construct the new one while the old
  // one still existed, and both would drive the same session.
  connector_.reset();
  Connector::SessionHandlers handlers;
  handlers.connected = [this] { OnChatSessionConnected(); };
  handlers.disconnected = [this] { OnSessionDisconnect(); };
  handlers.stopped = [this] { ReportUnsentMessages(); };
  handlers.replaced = [this] { OnSessionReplaced(); };
  connector_ = std::make_unique<Connector>(*this, xmpp_, credentials_, debug_, std::move(handlers));
  connector_->LogoutSignal.Connect(conversations_.get(), &Conversations::OnLogout);
  // Matters only when a server is already held. Otherwise LoadRegion, reached further down through
  // ReadRegionConfiguration, hands it to the connector built above.
  if (chat_server_) connector_->set_server(*chat_server_);
  // Connected first: the store may load at once, and that load must reach
  // the handler.
  settings_->SettingsChanged.Connect(this, &ChatPlugin::OnSettingsChanged);
  settings_->Begin();
  RegisterApi();
  ReadRegionConfiguration();
  FollowClientResources();
  RegisterDynamicConfigurationNotification(registry());
  FollowKickNotification();
  return true;
}

// The region's name comes from the install settings and the table it is looked up in from the
// system settings. The table stays in region_data_, so that a later region change needs only
// LoadRegion and no new read. Neither failure stops the method: each is reported, and LoadRegion
// then decides with what there is.
void ChatPlugin::ReadRegionConfiguration() {
  std::string region;
  auto globals = remoting()->InstallSetting("globals");
  if (!globals.ok) {
    runtime::ReportAssertion("ALE-10000030", nullptr);
  } else if (const binding::BindingProperty* member = MemberOf(globals.value, "region")) {
    region = member->AsText();
  } else {
    runtime::Log(kLogError, kLogDbg, "Failed to get '%s' from user settings.", "region");
  }
  // Without readable settings the chat server stays unconfigured: the plugin
  // keeps serving its API but never connects until a region change succeeds.
  auto region_data = remoting()->SystemSetting("region_data");
  if (!region_data.ok) {
    runtime::ReportAssertion("ALE-10000040", nullptr);
  } else {
    region_data_ = std::move(region_data.value);
  }
  LoadRegion(region);
}

// A callback gets null when its resource is gone. The configuration resources ignore that and keep
// their last values, whereas the inputs of the game status (queues, gameflow session, spectating,
// lobby, spectated game) are reset, because a stale one would leave the player shown in a game or
// lobby that has ended.
void ChatPlugin::FollowClientResources() {
  remoting()->OnEvent<PluginRegionLocaleChangedEvent>(
      "OnRegionLocaleChanged",
      [this](const PluginRegionLocaleChangedEvent& event) { OnRegionLocaleChanged(event); },
      kSubscribeResource);
  Follow<SanitizerStatus>("/sanitizer/v1/status", true, [this](const SanitizerStatus* status) {
    if (status) OnSanitizerStatus(*status);
  });
  Follow<SettingsResource>("/arx-settings/v1/account/arx-chat", true,
                           [this](const SettingsResource* settings) {
                             if (settings) OnAccountSettings(*settings);
                           });
  Follow<ChatLoginDataPacket>("/arx-login/v1/login-data-packet", false,
                              [this](const ChatLoginDataPacket* packet) {
                                if (packet) OnLoginData(*packet);
                              });
  Follow<binding::BindingProperty>("/arx-settings/v1/local/arx-user-experience", true,
                                   [this](const binding::BindingProperty* value) {
                                     if (value) OnUserExperienceSettings(*value);
                                   });
  Follow<VeySocialConfig>("/arx-platform-config/v1/namespaces/VeySocial", true,
                          [this](const VeySocialConfig* config) {
                            if (config) OnVeySocialConfig(*config);
                          });
  Follow<ChatDomainConfig>("/arx-platform-config/v1/namespaces/ChatDomain", true,
                           [this](const ChatDomainConfig* config) {
                             if (config) OnChatDomainConfig(*config);
                           });
  // Inputs of the player's own presence: each change derives the game status
  // anew.
  Follow<std::vector<Queue>>("/arx-game-queues/v1/queues", true,
                             [this](const std::vector<Queue>* queues) {
                               queues_ = queues ? *queues : std::vector<Queue>();
                               UpdateGameStatus(storage_->GetMe());
                             });
  Follow<binding::BindingProperty>(
      "/arx-gameflow/v1/session", true, [this](const binding::BindingProperty* value) {
        // A deletion and an update without data both end the session.
        if (value == nullptr || value->IsEmpty()) return OnGameflowSession(nullptr);
        GameflowSession session;
        // A value that does not convert changes nothing, so the last session stays in force; only
        // a null or empty value, handled above, ends it.
        if (!binding::AssignFromProperty(*value, session, &registry(), "<value>").ok()) return;
        OnGameflowSession(&session);
      });
  Follow<bool>("/arx-gameflow/v1/spectate", true, [this](const bool* spectating) {
    // Both parts are needed: the pointer tells whether the resource exists, and the value whether
    // the player spectates. A deleted resource counts as not spectating.
    gameflow_spectating_ = spectating && *spectating;
    UpdateGameStatus(storage_->GetMe());
  });
  Follow<Lobby>("/arx-lobby/v1/lobby", true, [this](const Lobby* lobby) {
    lobby_ = lobby ? std::optional(*lobby) : std::nullopt;
    UpdateGameStatus(storage_->GetMe());
  });
  Follow<SpectateGameInfoResource>("/arx-spectator/v1/spectate", true,
                                   [this](const SpectateGameInfoResource* info) {
                                     spectate_info_ = info ? std::optional(*info) : std::nullopt;
                                     UpdateGameStatus(storage_->GetMe());
                                   });
  // The summaries are fetched once and not followed. Clearing them first means that a failed fetch
  // leaves an empty list instead of one from an earlier start, and the game status is derived
  // again only when there is something new to derive it from.
  champion_summaries_.clear();
  auto champions = remoting()->Get<std::vector<GameDataChampionSummary>>(
      "/arx-game-data/assets/v1/champion-summary.json");
  if (champions.ok) {
    champion_summaries_ = std::move(champions.value);
    UpdateGameStatus(storage_->GetMe());
  }
}

void ChatPlugin::FollowKickNotification() {
  remoting()->SubscribeLcds<binding::BindingProperty>(
      kKickNotification, [this](const binding::BindingProperty&) { OnKickNotification(); });
}

void ChatPlugin::Finalize() {
  runtime::Log(kLogWarn, kLogDbg, "finalizing chat plugin");
  // This stands outside the state check below, so a repeated call tries the save again although it
  // tears nothing down twice.
  if (settings_->HasUnsavedChanges()) {
    runtime::Log(kLogError, kLogDbg,
                 "Settings have not been saved, attempting one more time. See previous errors and "
                 "telemetry data for more detail.");
    if (!settings_->SaveNow().ok()) {
      runtime::Log(kLogError, kLogDbg,
                   "Failed to save settings on shutdown. Some settings will have been lost.");
    }
  }
  // The session state doubles as the guard against a second teardown. A kicked session still
  // passes, since its state is a different one, and is drained and closed like the others.
  if (session_.sessionState != SessionState::shuttingdown) {
    session_.sessionState = SessionState::shuttingdown;
    // Pending acknowledgements and the wait for outstanding results both need the link, so they
    // come before the connector is told to shut down.
    conversations_->history().StopAckTimerAndSendPending();
    ShutdownWait wait;
    wait.outstanding = [this] { return conversations_->OutstandingResults(); };
    wait.yield = [this] { Yield(); };
    wait.Run();
    if (connector_) connector_->ProcessEvent(Connector::kShutdown);
    xmpp_->Close();
    // Reported only once the session is closed, when nothing more can go out and what remains is
    // known to be undelivered.
    ReportUnsentMessages();
    // Nothing queued before this point may run against a finalized plugin.
    alive_->store(false);
    // The TLS library is cleaned up after the close, because the connection uses it until then.
    net::OpenSSLAdapter::CleanupSSL();
    runtime::AppModule::Finalize();
  }
  runtime::Log(kLogWarn, kLogDbg, "chat plugin finalize complete.");
}

// An unknown region, or an entry that gives no server configuration, leaves the server chosen
// before in place. The connector is told only when a new configuration was read, and chat_server_
// keeps it for a connector that is built later.
void ChatPlugin::LoadRegion(const std::string& region) {
  const binding::BindingProperty* entry = MemberOf(region_data_, region);
  if (entry == nullptr) {
    runtime::Log(kLogWarn, kLogDbg, "Unsupported region '%s'.", region.c_str());
    return;
  }
  if (auto config = LoadChatServerConfig(*entry)) {
    chat_server_ = std::move(config);
    if (connector_) connector_->set_server(*chat_server_);
  }
}

void ChatPlugin::OnRegionLocaleChanged(const PluginRegionLocaleChangedEvent& event) {
  LoadRegion(event.region);
}

void ChatPlugin::OnVeySocialConfig(const VeySocialConfig& config) {
  dynamic_config_.ApplyVeySocial(config);
  // The link's own keys feed the connector's timing and the next logins.
  bool timing = false;
  // An interval of 0 is ignored and the one in force stays, whereas keepAliveAnswerMs below is
  // taken whenever it is present, 0 included.
  if (config.keepAliveInterval && *config.keepAliveInterval > 0) {
    debug_->keepAliveInterval = config.keepAliveInterval;
    timing = true;
  }
  if (config.keepAliveAnswerMs) {
    debug_->keepAliveAnswerMs = config.keepAliveAnswerMs;
    timing = true;
  }
  // One notice covers both keys, and it has to follow the writes to debug_.
  if (timing && connector_) connector_->OnDebugChanged();
  // An absent key leaves stream management as it was. When the key is present, the settings start
  // from their defaults and only enable comes from the configuration.
  if (config.streamManagement) {
    xmpp::StreamManagementSettings settings;
    settings.enable = *config.streamManagement;
    xmpp_->SetStreamManagement(settings);
  }
  if (config.messagesPerConversation) {
    // Fewer than a history page would make the history fetch pointless; more than the bound
    // would let one conversation hold most of a game's memory.
    uint32_t count = std::clamp(*config.messagesPerConversation, kMinMessagesPerConversation,
                                kMaxMessagesPerConversation);
    // A configured 50 becomes 100 and 250000 becomes 100000, each with a warning; 500 lies within
    // the bounds and passes without a log line.
    if (count != *config.messagesPerConversation) {
      runtime::Log(kLogWarn, kLogDbg, "messagesPerConversation %u is out of bounds; %u is used",
                   *config.messagesPerConversation, count);
    }
    storage_->SetMessagesPerConversation(count);
  }
  // The configuration applied above may have switched silencing during games on or off, so the
  // state is derived again here even if no link key changed.
  client_state_->SetSilenced(IsChatSilenced());
}

void ChatPlugin::OnChatDomainConfig(const ChatDomainConfig& config) {
  dynamic_config_.ApplyChatDomain(config);
}

void ChatPlugin::OnUserExperienceSettings(const binding::BindingProperty& value) {
  const binding::BindingProperty* data = MemberOf(value, "data");
  const binding::BindingProperty* potato = MemberOf(data, "potatoModeEnabled");
  // A missing key leaves the mode as it was instead of switching it off.
  if (potato) storage_->set_potato_mode(potato->AsBool());
}

void ChatPlugin::OnSanitizerStatus(const SanitizerStatus& status) {
  // Whatever the sanitizer announces may come with another word list.
  sanitizer_->Forget();
  // The exchange finds the moment of change: going from not ready to ready publishes the stored
  // texts again, now filtered, while a repeated ready only makes the sanitizer forget. The flag is
  // set before the republishing, which reads it through CurrentSanitizerInputs.
  bool was_ready = sanitizer_ready_.exchange(status.ready);
  if (status.ready && !was_ready) RepublishSanitized(*storage_, *this, *events_);
}

void ChatPlugin::OnAccountSettings(const SettingsResource& settings) {
  const binding::BindingProperty* value = MemberOf(settings.data, "chatFilterDisabled");
  if (value == nullptr) return;
  // Only a boolean true disables the filter. A value of another kind, such as the text "true",
  // leaves it on.
  SetChatFilterDisabled(value->kind() == binding::PropertyKind::kBool && value->bool_value());
}

void ChatPlugin::SetChatFilterDisabled(bool disabled) {
  // The same switch arrives from the account settings and from the plugin's own, so an unchanged
  // value is dropped here. Otherwise each report would publish all the filtered texts again.
  if (chat_filter_disabled_.exchange(disabled) == disabled) return;
  sanitizer_->Forget();
  RepublishSanitized(*storage_, *this, *events_);
}

namespace {

// The muted set is kept as a list of conversation ids.
std::set<std::string> MutedFromSetting(const binding::BindingProperty& value) {
  std::set<std::string> muted;
  // A set drops ids that the stored list holds twice.
  for (const binding::BindingProperty& id : value.elements()) muted.insert(id.AsText());
  return muted;
}

// The closed table is kept as an object of conversation id to milliseconds.
std::map<std::string, uint64_t> ClosedFromSetting(const binding::BindingProperty& value) {
  std::map<std::string, uint64_t> closed;
  for (const auto& [id, when] : value.members()) {
    closed.emplace(std::string(id.view()), static_cast<uint64_t>(when.AsSigned(0)));
  }
  return closed;
}

// One record through a filter of lists (SanitizeFriends, SanitizeConversations, ...): sent as
// a batch of one, left as it was when the sanitizer does not answer.
template <class T>
T FilteredOne(ChatModelServices& services, const T& record,
              bool (*filter)(ChatModelServices&, std::vector<T>&)) {
  std::vector<T> one{record};
  (void)filter(services, one);
  // The filter may rewrite the record but must leave it in the list, since front() of an empty
  // vector is undefined.
  return std::move(one.front());
}

// The text of a conversation or a message that the sanitizer filters (null when it has
// none), read from the record or written into its copy.
constexpr auto kLastMessageBody = [](auto& c) {
  // The generic parameter takes on the constness of its argument, so one lambda yields a read-only
  // pointer for the published record and a writable one for its copy.
  return c.lastMessage ? &c.lastMessage->body : nullptr;
};
constexpr auto kMessageBody = [](auto& m) { return &m.body; };

// Publishes a record whose one filtered text `text_of` finds: the record itself when the
// sanitizer leaves the text as it is (or does not answer), a copy with the filtered text
// otherwise. What SanitizeConversations and SanitizeMessages would make of it, without a
// copy of every record published.
template <class T, class TextOf, class Publish>
void PublishFiltered(ChatModelServices& services, const T& record, TextOf text_of,
                     Publish publish) {
  // Unset means that the text stays as it is, which differs from an empty answer: a text filtered
  // down to nothing still replaces the original. The callback writes into this local, so
  // SanitizeViews has to call it before returning, not later.
  std::optional<std::string> filtered;
  if (const std::string* text = text_of(record)) {
    (void)services.SanitizeViews({*text},
                                 [&](size_t, const std::string& answer) { filtered = answer; });
  }
  if (!filtered) {
    publish(record);
    return;
  }
  // The copy is made only when there is an answer. text_of cannot give null for it, because an
  // answer exists only if the record had a text, and the copy has the same one.
  T copy = record;
  *text_of(copy) = std::move(*filtered);
  publish(copy);
}

}  // namespace

// Each change in the store becomes one event of the publisher. Friends, conversations and messages
// pass the sanitizer on the way; the other records are published as they are. The store keeps the
// unfiltered text, which is why RepublishSanitized can start from it when the filter changes.
void ChatPlugin::ConnectStorageSignals() {
  net::SignalReceiver* self = this;
  storage_->ErrorAdded.Connect(self,
                               [this](const ErrorResource& error) { events_->ErrorAdded(error); });
  storage_->ErrorRemoved.Connect(self, [this](uint64_t id) { events_->ErrorRemoved(id); });
  // Chat texts leave the plugin filtered: a friend's status message too.
  storage_->FriendAdded.Connect(self, [this](const FriendResource& f) {
    events_->FriendAdded(FilteredOne(*this, f, &SanitizeFriends));
  });
  storage_->FriendChanged.Connect(self, [this](const FriendResource& f) {
    events_->FriendChanged(FilteredOne(*this, f, &SanitizeFriends));
  });
  storage_->FriendRemoved.Connect(self, [this](uint64_t id) { events_->FriendRemoved(id); });
  storage_->GroupAdded.Connect(self, [this](const GroupResource& g) { events_->GroupAdded(g); });
  storage_->GroupChanged.Connect(self,
                                 [this](const GroupResource& g) { events_->GroupChanged(g); });
  storage_->GroupRemoved.Connect(self, [this](uint32_t id) { events_->GroupRemoved(id); });
  storage_->FriendRequestAdded.Connect(self, [this](const FriendRequestResource& r) {
    events_->FriendRequestAdded(r);
    FlashForRequests({r});
  });
  storage_->FriendRequestChanged.Connect(self, [this](const FriendRequestResource& r) {
    events_->FriendRequestChanged(r);
    FlashForRequests({r});
  });
  storage_->FriendRequestRemoved.Connect(
      self, [this](uint64_t id) { events_->FriendRequestRemoved(id); });
  storage_->FriendRequestListCreated.Connect(
      self, [this](const std::vector<FriendRequestResource>& list) {
        events_->FriendRequestListCreated(list);
        FlashForRequests(list);
      });
  storage_->BlockedPlayerAdded.Connect(
      self, [this](const BlockedPlayerResource& p) { events_->BlockedPlayerAdded(p); });
  storage_->BlockedPlayerRemoved.Connect(
      self, [this](uint64_t id) { events_->BlockedPlayerRemoved(id); });
  storage_->ConversationAdded.Connect(self, [this](const ConversationResource& c) {
    PublishFiltered(*this, c, kLastMessageBody,
                    [this](const ConversationResource& r) { events_->ConversationAdded(r); });
  });
  storage_->ConversationChanged.Connect(self, [this](const ConversationResource& c) {
    PublishFiltered(*this, c, kLastMessageBody,
                    [this](const ConversationResource& r) { events_->ConversationChanged(r); });
  });
  storage_->ConversationRemoved.Connect(
      self, [this](const std::string& id) { events_->ConversationRemoved(id); });
  storage_->ConversationListChanged.Connect(self,
                                            [this](const std::vector<ConversationResource>& list) {
                                              // The signal hands over a const list and the
                                              // sanitizer rewrites in place, hence the copy. The
                                              // reload handler runs last, so whatever it triggers
                                              // follows the published list.
                                              std::vector<ConversationResource> copy = list;
                                              SanitizeConversations(*this, copy);
                                              events_->ConversationListChanged(copy);
                                              OnConversationListReloaded();
                                            });
  storage_->MessageAdded.Connect(
      self, [this](const std::string& id, const ConversationMessageResource& message) {
        // Capturing by reference is fine here, because the message is published before the handler
        // returns.
        PublishFiltered(*this, message, kMessageBody, [&](const ConversationMessageResource& m) {
          events_->MessageAdded(id, m);
        });
      });
  storage_->MessagesChanged.Connect(
      self, [this](const std::string& id, const std::vector<ConversationMessageResource>& list) {
        std::vector<ConversationMessageResource> copy = list;
        SanitizeMessages(*this, copy);
        events_->MessagesChanged(id, copy);
      });
  storage_->ParticipantAdded.Connect(self, [this](const std::string& id, const UserResource& u) {
    events_->ParticipantAdded(id, u);
  });
  storage_->ParticipantChanged.Connect(self, [this](const std::string& id, const UserResource& u) {
    events_->ParticipantChanged(id, u);
  });
  storage_->ParticipantRemoved.Connect(self, [this](const std::string& id, uint64_t user) {
    events_->ParticipantRemoved(id, user);
  });
  storage_->ActiveConversationSet.Connect(self, [this](const std::string& id) {
    events_->ActiveConversationSet(ActiveConversationResource{id});
  });
  storage_->ActiveConversationCleared.Connect(self,
                                              [this] { events_->ActiveConversationCleared(); });
  conversations_->model().NotifyChanged.Connect(
      self, [this](const std::string& timestamp) { events_->NotificationChanged(timestamp); });
  storage_->MutedConversationsChanged.Connect(self, [this](const std::set<std::string>&) {
    SaveConversationTable("muted-conversations", [this] {
      // When the last conversation is unmuted, an empty collection is still saved and replaces the
      // old list. OnSettingsChanged skips an empty table when it loads.
      binding::BindingProperty list = binding::BindingProperty::Collection();
      for (const std::string& id : storage_->MutedConversations()) list.Append().SetString(id);
      return list;
    });
  });
  // An arriving message reopens a closed conversation on the connection's thread.
  storage_->ClosedConversationsChanged.Connect(
      self, [this](const std::map<std::string, uint64_t>&) {
        SaveConversationTable("closed-conversations", [this] {
          binding::BindingProperty table = binding::BindingProperty::Structure();
          for (const auto& [id, when] : storage_->ClosedConversations())
            table[id].SetUnsigned(when);
          return table;
        });
      });
}

// While session_thread_ holds a default id, which no running thread has, the answer is false for
// every caller and saves run at once.
bool ChatPlugin::OnSessionThread() const {
  return session_thread_.load() == std::this_thread::get_id();
}

// The settings save through the host synchronously, which is the plugin thread's to do. The
// table is read when the save runs, so a save handed over never overwrites a newer one.
void ChatPlugin::SaveConversationTable(const char* key,
                                       std::function<binding::BindingProperty()> table) {
  // The key is captured as a bare pointer that a queued save reads later, so callers must pass a
  // string literal or something that lives as long. The table is moved in for the same reason: the
  // caller's function object is gone by then.
  auto save = [this, key, table = std::move(table)] {
    // A failed save is logged and reported by the settings; the table goes with the next save.
    (void)settings_->SetValue(key, table(), false);
  };
  if (OnSessionThread()) {
    QueueJob(std::string("arx-chat.save.") + key, 0, std::move(save));
  } else {
    save();
  }
}

// A full load first lets the presence and the roster read their settings and applies the saved
// conversation tables. After that, and on a partial change, the single keys are handled.
void ChatPlugin::OnSettingsChanged(const std::set<std::string>& keys, bool full_load) {
  auto has = [&keys](const char* key) { return keys.count(key) != 0; };
  if (full_load) {
    presence_->OnSettingsLoaded();
    roster_->OnSettingsLoaded();
    std::optional<binding::BindingProperty> muted = settings_->TryGet("muted-conversations");
    // An absent or empty table is not applied, so the model is left as it is.
    if (muted && muted->size() != 0)
      conversations_->model().ApplyMutedConversations(MutedFromSetting(*muted));
    std::optional<binding::BindingProperty> closed = settings_->TryGet("closed-conversations");
    if (closed && closed->size() != 0)
      conversations_->model().ApplyClosedConversations(ClosedFromSetting(*closed));
  }
  // On a full load each applied key pulls in the next one. If it names only chatGroupMobile, the
  // mobile group, the offline group and then the filter are applied in turn; if it names none of
  // the three, nothing is. On a partial change only the named keys count.
  bool mobile_applied = false;
  bool offline_applied = false;
  if (has("chatGroupMobile")) {
    roster_->SetMetaGroupEnabled(kMobileGroupId, settings_->GetValue("chatGroupMobile").AsBool());
    mobile_applied = true;
  }
  if (has("chatGroupOffline") || (full_load && mobile_applied)) {
    roster_->SetMetaGroupEnabled(kOfflineGroupId, settings_->GetValue("chatGroupOffline").AsBool());
    offline_applied = true;
  }
  if (has("chatFilterDisabled") || (full_load && offline_applied)) {
    // The filter setting may be missing, and then the current choice stays.
    if (std::optional<binding::BindingProperty> value = settings_->TryGet("chatFilterDisabled")) {
      SetChatFilterDisabled(value->AsBool());
    }
  }
}

// Incoming requests flash the client window, once for each publication however many
// requests it holds, and once for all the publications made before the flash ran (a roster of
// many requests at every login of a reconnect loop is one flash each time, not one a request).
// The flash is a core request, so it is made from the plugin's thread.
void ChatPlugin::FlashForRequests(const std::vector<FriendRequestResource>& requests) {
  // A request that carries the player's own id does not flash, nor does an outgoing one.
  uint64_t own = storage_->OwnId();
  bool incoming = std::any_of(requests.begin(), requests.end(), [own](const auto& request) {
    return request.id != own && request.direction != FriendRequestDirection::out;
  });
  // The order of the two tests matters. A publication without incoming requests must not set the
  // flag, for no job would be queued to clear it and later requests would never flash.
  if (!incoming || flash_queued_.exchange(true)) return;
  QueueJob("arx-chat.friend-request.flash", 0, [this] {
    // Cleared before the flash is posted, so a request published from here on queues a new flash
    // instead of being counted in this one.
    flash_queued_.store(false);
    if (runtime::RemotingClient* core = remoting())
      core->Post("/orvoshell/ux-flash", binding::BindingProperty());
  });
}

bool ChatPlugin::potato_mode() const { return storage_->potato_mode(); }

void ChatPlugin::OnSessionReplaced() {
  // The player sees why chat went away here; what this login had not delivered will not go
  // from it.
  storage_->RecordError(storage_->OwnAddress().Bare().ToString(), 409, "conflict",
                        "This account logged in to chat elsewhere; chat stays off here until "
                        "the next login.");
  // The conflict is recorded first, so the reason precedes the errors for the single messages it
  // left behind.
  ReportUnsentMessages();
}

void ChatPlugin::OnKickNotification() {
  if (connector_) connector_->ProcessEvent(Connector::kShutdown);
  // Written last, so that the state ends as kicked whatever the shutdown event sets on the way.
  session_.sessionState = SessionState::kicked;
}

// Services ---------------------------------------------------------------------

void ChatPlugin::QueueJob(const std::string& name, uint64_t delay_seconds,
                          std::function<void()> body) {
  LogJobQueued(name, delay_seconds);
  // The job is shared because the scheduled function may be copied, and its copies should refer to
  // one body. The time noted here is when it was queued, not when it is due.
  auto job = std::make_shared<Job>(Job{WallClockSeconds(), name, delay_seconds, std::move(body)});
  Schedule(
      name,
      [this, alive = alive_, job] {
        // alive is captured as its own shared pointer, so it can be read even when the plugin no
        // longer exists. After Finalize has cleared it, a late job returns here without touching
        // this.
        if (!alive->load()) return;
        // The grace period is read when the job runs, so a configuration that came while it waited
        // applies.
        RunJob(*job, dynamic_config_.vey_social().QueueJobGraceSeconds);
      },
      Clock::now() + std::chrono::seconds(delay_seconds));
}

ChatResult<Orvo::Client::XmppResult> ChatPlugin::AwaitResult(
    std::future<Orvo::Client::XmppResult>& result, uint32_t timeout_seconds) {
  runtime::Outcome<Orvo::Client::XmppResult> awaited = Await(result, timeout_seconds);
  // Whatever ended the wait without an answer, the answer did not come in time.
  if (!awaited.ok) return ChatFailure::Timeout();
  return std::move(awaited.value);
}

ChatResult<Orvo::Client::XmppResult> ChatPlugin::AwaitResultDefault(
    std::future<Orvo::Client::XmppResult>& result) {
  // Read on each call, so a changed debug value holds for the next wait; without one the wait is
  // 10 seconds.
  return AwaitResult(result, debug_->asyncWaitInterval.value_or(10));
}

void ChatPlugin::Yield() { WaitYield(); }

// The domain may be null when the caller only asks whether the type is known. For an unknown type
// the string is left untouched.
bool ChatPlugin::DomainForType(std::string_view type, std::string* domain) const {
  auto found = dynamic_config_.DomainForType(type);
  if (!found) return false;
  if (domain) *domain = std::move(*found);
  return true;
}

bool ChatPlugin::IsConnected() const {
  return session_.sessionState == SessionState::connected ||
         session_.sessionState == SessionState::loaded;
}

void ChatPlugin::StartTimer(const std::string& name, double period_seconds,
                            std::function<void()> callback) {
  AddTimer(name, period_seconds, std::move(callback));
}

void ChatPlugin::CancelTimer(const std::string& name) { RemoveTimer(name); }

// Put together for each request, so a changed switch holds from the next text on. The two flags
// set by callbacks are atomics and are loaded one by one. Filtering counts as enabled unless the
// debug resource says otherwise.
SanitizerInputs ChatPlugin::CurrentSanitizerInputs() const {
  SanitizerInputs inputs;
  inputs.filtering_enabled = session_debug_.enableChatFiltering.value_or(true);
  inputs.ready = sanitizer_ready_.load();
  inputs.filter_disabled = chat_filter_disabled_.load();
  inputs.force_filter = dynamic_config_.vey_social().ForceChatFilter;
  inputs.aggressive_scan = dynamic_config_.vey_social().AggressiveScanning;
  return inputs;
}

bool ChatPlugin::Sanitize(SanitizeRequest& request) {
  return sanitizer_->Sanitize(request, CurrentSanitizerInputs());
}

bool ChatPlugin::SanitizeViews(const std::vector<std::string_view>& texts, const Replace& replace) {
  return sanitizer_->SanitizeViews(texts, CurrentSanitizerInputs(), replace);
}

bool ChatPlugin::RefusesStatusMessage(const std::string& text) {
  return sanitizer_->RefusesStatusMessage(text, CurrentSanitizerInputs());
}

bool ChatPlugin::ShouldSilenceSender(std::string_view name, std::string_view type) const {
  // Compiled once, on first use, since building a regex for each message would be costly.
  // regex_match has to cover the whole name, so the exemption goes to names that begin with the
  // prefix, in the same letter case, and not to those that merely contain it.
  static const std::regex kOrvoSender("Orvo.*");
  return IsChatSilenced() && type == "chat" &&
         !std::regex_match(name.begin(), name.end(), kOrvoSender);
}

bool ChatPlugin::ShouldSilenceConversation(const ConversationResource& conversation) const {
  if (conversation.type != "chat" && conversation.type != "groupchat") return false;
  // Asked before the friend is looked up, so that outside a silenced game the store is not
  // touched.
  if (!IsChatSilenced()) return false;
  // A one-to-one conversation belongs to the friend whose id it carries.
  uint64_t friend_id = FriendIdOfConversation(conversation.id);
  if (friend_id == 0) return false;
  std::optional<FriendEntry> buddy = storage_->FindFriend(friend_id);
  // The friend's name decides, by the same rule as for a sender, so a conversation and its
  // messages are silenced together. An id that matches no friend in the store is not silenced.
  return buddy && ShouldSilenceSender(buddy->resource.name, "chat");
}

bool ChatPlugin::SilencesChatInGame() const {
  // Either source is enough: the debug value can switch silencing on, but it cannot switch off
  // what the configuration asks for.
  return dynamic_config_.vey_social().SilenceChatWhileInGame ||
         session_debug_.silenceChatWhileInGame.value_or(false);
}

// Derived on each call and stored nowhere here, so both a game's start or end and a new
// configuration take effect with the next question. client_state_ holds a copy of its own, which
// has to be set again when the configuration changes.
bool ChatPlugin::IsChatSilenced() const { return in_game_.load() && SilencesChatInGame(); }

}  // namespace arx::chat
