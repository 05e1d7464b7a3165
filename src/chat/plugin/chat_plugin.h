// The root object of the chat back end. The library's Create builds one; the
// runtime drives it through the application-module hooks. It owns every other
// component, hands them its services, reads the region's chat server, follows
// the core resources it needs and shuts everything down in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding_property.h"
#include "chat/core/chat_api_types.h"
#include "chat/core/chat_server_config.h"
#include "chat/core/dynamic_client_config.h"
#include "chat/core/own_record.h"
#include "chat/domain/chat_model_services.h"
#include "net/signal.h"
#include "runtime/app_module.h"
#include "runtime/endpoint_result.h"
#include "xmpp/xml/skipped_stanza.h"

namespace arx::chat {

class ActivenessReporter;
class AuthCredentials;
class ChatEventPublisher;
class ChatStorage;
class ClientStateIndication;
class Connector;
class ConversationEndpoints;
class Conversations;
class OwnPresence;
class Privacy;
class PrivacyEndpoints;
class Roster;
class RosterEndpoints;
class StanzaRoute;
class SanitizerClient;
struct SanitizerInputs;
class Settings;
class IqResponder;
class XmppSession;

class ChatPlugin : public net::SignalReceiver, public runtime::AppModule, public ChatModelServices {
 public:
  ChatPlugin();
  ~ChatPlugin() override;

  // Application-module hooks.
  void Finalize() override;
  void RegisterApi() override;
  bool Start() override;

  // ChatModelServices.
  void QueueJob(const std::string& name, uint64_t delay_seconds,
                std::function<void()> body) override;
  ChatResult<Orvo::Client::XmppResult> AwaitResult(std::future<Orvo::Client::XmppResult>& result,
                                                   uint32_t timeout_seconds) override;
  ChatResult<Orvo::Client::XmppResult> AwaitResultDefault(
      std::future<Orvo::Client::XmppResult>& result) override;
  void Yield() override;
  bool DomainForType(std::string_view type, std::string* domain) const override;
  bool IsConnected() const override;
  void StartTimer(const std::string& name, double period_seconds,
                  std::function<void()> callback) override;
  void CancelTimer(const std::string& name) override;
  bool Sanitize(Orvo::Client::Api::SanitizeRequest& request) override;
  bool SanitizeViews(const std::vector<std::string_view>& texts, const Replace& replace) override;
  bool ShouldSilenceSender(std::string_view name, std::string_view type) const override;
  bool ShouldSilenceConversation(
      const Orvo::Client::Api::ConversationResource& conversation) const override;
  bool IsChatSilenced() const override;
  void CatchUpDone() override;
  // In-game silencing is configured (by the platform or the debug record).
  bool SilencesChatInGame() const;

  // State read by the plugin's endpoints and by tests.
  const Orvo::Client::Api::SessionResource& session() const { return session_; }
  const std::optional<ChatServerConfig>& chat_server() const { return chat_server_; }
  const DynamicClientConfig& dynamic_config() const { return dynamic_config_; }
  bool potato_mode() const;
  uint32_t loaded_flags() const { return loaded_flags_; }
  uint32_t presence_flags() const;

 private:
  // Endpoints served by the plugin itself.
  runtime::EndpointResult HandlePostSessionPlain(Orvo::Client::Api::AuthResourcePlain auth);
  runtime::EndpointResult HandlePostSessionOsa(Orvo::Client::Api::AuthResourceOsaAccessToken auth);
  runtime::EndpointResult HandleGetSession();
  runtime::EndpointResult HandleDeleteSession();
  runtime::EndpointResult HandleGetConfig();
  runtime::EndpointResult HandleGetSettings();
  runtime::EndpointResult HandlePutSettings(binding::BindingProperty data, bool async);
  runtime::EndpointResult HandleGetSetting(std::string key);
  runtime::EndpointResult HandlePutSetting(std::string key, binding::BindingProperty value,
                                           bool async);
  runtime::EndpointResult HandleDeleteSetting(std::string key, bool async);
  runtime::EndpointResult HandleGetMe();
  runtime::EndpointResult HandlePutMe(Orvo::Client::Api::UserResource me);
  runtime::EndpointResult HandleGetErrors();
  runtime::EndpointResult HandleDeleteError(uint64_t id);

  // The chat session (connector entries, session signals, data checks).
  void OnChatSessionConnected();
  void OnSessionDisconnect();
  void OnXmppSessionConnected(const std::string& address, const std::string& name);
  void OnXmppSessionClosed(const std::string& reason);
  // A session that waits for a resume keeps the model as it is; only the
  // handlers of the lost connection go, and a resume adds them anew.
  void OnXmppSessionSuspended(const std::string& reason);
  void OnXmppSessionResumed();
  // On the session's thread, for the connection that just opened.
  void AttachStanzaHandlers();
  // The stream of the open session offers client state indication.
  bool ClientStateOffered();
  void DetachStanzaHandlers();
  // Nothing will be sent any more: what the last session did not deliver is
  // reported.
  void ReportUnsentMessages();
  // A stanza of the service's skipped whole: reported in the errors table and the log.
  void OnStanzaSkipped(const xmpp::SkippedStanza& skipped);
  // On the plugin's thread: what the session will not send is reported.
  void ReportRefusedStanzas();
  void OnXmppTraffic(bool inbound, const char* bytes, size_t length);
  // Whether the caller runs on the current connection's thread.
  bool OnSessionThread() const;
  // Saves a conversation table under `key` as `table` holds it; from the connection's thread
  // the save is handed to the plugin's thread, which saves the table as it then stands.
  void SaveConversationTable(const char* key, std::function<binding::BindingProperty()> table);
  // Adds a flag of the first data of a session and checks whether the
  // session is loaded, on the plugin's thread. With `if_missing`, data that
  // may come again within a session counts only while the flag is not set.
  void OnSessionData(uint32_t flag, bool if_missing = false);
  // The recent conversations came again: the list exists from an earlier session, so it is
  // announced as changed, but for a session that lacks them it is still the session's first.
  void OnConversationListReloaded();
  // Plugin thread: false for data of a session older than the one loaded_flags_ describe; a
  // newer session starts with none.
  bool AdoptDataSession(uint64_t session);
  void CheckLoaded();
  void VerifyPluginData();
  void PublishSession();
  void ConnectSessionSignals();

  // Platform and client resources followed from Start.
  void OnRegionLocaleChanged(const Orvo::Client::Api::PluginRegionLocaleChangedEvent& event);
  void OnVeySocialConfig(const Orvo::Client::Api::VeySocialConfig& config);
  void OnChatDomainConfig(const Orvo::Client::Api::ChatDomainConfig& config);
  void OnUserExperienceSettings(const binding::BindingProperty& value);
  void OnSanitizerStatus(const Orvo::Client::Api::SanitizerStatus& status);
  void OnAccountSettings(const Orvo::Client::Api::SettingsResource& settings);
  void OnSettingsChanged(const std::set<std::string>& keys, bool full_load);
  // Keeps the player's filter switch; a change re-publishes the chat texts.
  void SetChatFilterDisabled(bool disabled);
  // The storage changes that the plugin itself turns into events or settings.
  void ConnectStorageSignals();
  void FlashForRequests(const std::vector<Orvo::Client::Api::FriendRequestResource>& requests);
  void OnKickNotification();
  // Another login of the account took the chat session over (Connector's `replaced`).
  void OnSessionReplaced();

  // The player's own presence.
  // Derives the game status of `me` from the presence inputs and merges it
  // into the own record, which announces the change.
  OwnRecord UpdateGameStatus(const OwnRecord& me);
  void OnGameflowSession(const Orvo::Client::Api::GameflowSession* session);
  // Follows the summoner and the ranked statistics of the player.
  void QueryPresenceData(uint64_t summoner_id);
  void OnSummoner(const Orvo::Client::Api::ChatSummoner& summoner);
  void OnRankedStats(const Orvo::Client::Api::ChatRankedData& ranked);
  void OnLoginData(const Orvo::Client::Api::ChatLoginDataPacket& packet);
  SanitizerInputs CurrentSanitizerInputs() const;
  bool RefusesStatusMessage(const std::string& text);

  // Loads the chat server of `region` from the region data, or logs that the
  // region is not supported.
  void LoadRegion(const std::string& region);
  // Reads the region from the install settings and the region data from the
  // system settings, then loads the region's chat server.
  void ReadRegionConfiguration();
  // Makes the subscriptions of the resources that feed the plugin directly.
  void FollowClientResources();
  void FollowKickNotification();
  // Observes a core resource; the change handler gets the converted value, or
  // null for a deletion.
  template <class T>
  void Follow(const std::string& path, bool fetch_now, std::function<void(const T*)> on_change) {
    Observe<T>(
        path,
        [on_change = std::move(on_change)](const runtime::ResourceChange<T>& change) {
          on_change(change.type == runtime::PluginResourceEventType::Delete ? nullptr
                                                                            : &change.data);
        },
        fetch_now);
  }
  void RegisterEndpoints();

  std::shared_ptr<Orvo::Client::Api::DebugResource> debug_;
  // What the connection's thread reads of the debug record, copied at construction: nothing
  // changes those switches afterwards, while the connector changes its own on the plugin's
  // thread, so the connection's thread never touches the shared record.
  const Orvo::Client::Api::DebugResource session_debug_;
  std::shared_ptr<XmppSession> xmpp_;
  std::shared_ptr<ChatStorage> storage_;
  // Before the managers, which keep some of their state in it.
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<Roster> roster_;
  std::unique_ptr<RosterEndpoints> roster_endpoints_;
  std::unique_ptr<Privacy> privacy_;
  std::unique_ptr<PrivacyEndpoints> privacy_endpoints_;
  std::unique_ptr<ActivenessReporter> activeness_;
  // Whether the player looks at chat, as the server is told.
  std::unique_ptr<ClientStateIndication> client_state_;
  std::unique_ptr<Conversations> conversations_;
  std::unique_ptr<ConversationEndpoints> conversation_endpoints_;
  std::shared_ptr<AuthCredentials> credentials_;
  std::unique_ptr<Connector> connector_;
  // Created on the session's thread when a session opens, gone when it closes.
  std::mutex sink_mutex_;
  std::unique_ptr<IqResponder> iq_responder_;
  // The privacy guard ahead of everything, then the roster pushes; both live
  // as long as the connection's engine.
  std::unique_ptr<StanzaRoute> privacy_route_;
  std::unique_ptr<StanzaRoute> roster_route_;
  // Read marks and archive errors that no request of the engine matched.
  std::unique_ptr<StanzaRoute> conversations_route_;
  // Jobs and one-shot callbacks check it first: none runs once the plugin
  // has finalized.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<ChatEventPublisher> events_;
  std::unique_ptr<SanitizerClient> sanitizer_;
  std::unique_ptr<OwnPresence> presence_;
  // Read by Sanitize on the session's thread too.
  std::atomic<bool> sanitizer_ready_{false};
  Orvo::Client::Api::SessionResource session_;
  DynamicClientConfig dynamic_config_;
  binding::BindingProperty region_data_;
  std::optional<ChatServerConfig> chat_server_;

  // Inputs of the player's own presence.
  std::vector<Orvo::Client::Api::Queue> queues_;
  std::optional<Orvo::Client::Api::GameflowSession> gameflow_session_;
  // Whether the stored game-flow phase is InProgress; read on the session's
  // thread when messages arrive.
  std::atomic<bool> in_game_{false};
  bool gameflow_spectating_ = false;
  std::optional<Orvo::Client::Api::Lobby> lobby_;
  std::optional<Orvo::Client::Api::SpectateGameInfoResource> spectate_info_;
  std::vector<Orvo::Client::Api::GameDataChampionSummary> champion_summaries_;

  uint32_t loaded_flags_ = 0;
  // Each XMPP session's data is its own: a reconnection is loaded once its own lists are in,
  // not at once on the flags of the session before, whose lists were cleared when it closed.
  // Counted on the session's thread when a session opens.
  std::atomic<uint64_t> data_session_{0};
  // The thread of the current connection, set when its session opens.
  std::atomic<std::thread::id> session_thread_{};
  uint64_t loaded_session_ = 0;  // the session loaded_flags_ belong to; plugin thread
  // The last session whose conversations caught up on the history once loaded; plugin thread.
  uint64_t caught_up_session_ = 0;
  std::atomic<bool> chat_filter_disabled_{false};
  // A window flash is queued and has not run yet: publications meanwhile add none.
  std::atomic<bool> flash_queued_{false};
};

}  // namespace arx::chat
