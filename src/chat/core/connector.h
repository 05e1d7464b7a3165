// Decides when the plugin logs in to the chat service, when it gives up, when
// it tries again and when it stops, as a state machine fed by the credentials
// holder, the session (through jobs) and the plugin.
//
// A link that drops under a session the server keeps for a resume leads from
// Connected into its child state Resuming: the plugin stays connected while
// resume attempts follow the back-off like any login; a resume brings the
// machine back to Connected, an attempt that finds the window passed or the
// session refused leads to Disconnected as a lost link does.
//
// One account has one chat session: a session that another login of the
// account replaced (XmppSession::WasReplaced) leads to Disconnected without a
// reconnection, so that the newest login keeps it; new credentials (the player
// logging in here again) log in anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/core/chat_api_types.h"
#include "chat/core/chat_server_config.h"
#include "chat/core/connector_link.h"
#include "chat/core/credentials_observer.h"
#include "chat/core/state_machine.h"
#include "net/signal.h"

namespace arx::chat {

class AuthCredentials;
class ChatPluginServices;

// Told when the debug record changes.
class DebugObserver {
 public:
  virtual ~DebugObserver() = default;
  virtual void OnDebugChanged() = 0;
};

// Delays between reconnection attempts, in seconds. The steps grow from the
// minimum to the minimum plus two, then double up to the maximum; each delay
// is drawn at random from the upper half of its step (half the step, rounded
// up, to the whole step), so that clients that lost their links together (a
// restart of the service) do not all come back in the same second.
struct ReconnectBackoff {
  // A whole number drawn uniformly from [low, high]; the random source is an
  // input so that tests and simulations can give their own.
  using Draw = std::function<uint32_t(uint32_t low, uint32_t high)>;
  // Draws from a generator of its own, seeded from the system's random
  // source: two clients never share a sequence.
  static Draw SystemDraw();

  uint32_t min = 1;
  uint32_t current = 1;
  uint32_t max = 1;
  Draw draw = SystemDraw();

  // The delay of the next attempt, drawn within the current step; the step
  // then grows.
  uint32_t Next();
  // The delay of the first resume after a healthy link dropped: none when
  // nothing failed since the last success (`current` is the minimum) and the
  // last attempt began at least `min` ago, so that attempts stay `min` apart
  // and a service that fails or drops links at once is still backed off from;
  // Next() otherwise. An attempt made at once leaves the back-off as it was.
  uint32_t AfterLostLink(std::chrono::steady_clock::duration since_last_attempt);
};

class Connector : public net::SignalReceiver,
                  public virtual CredentialsObserver,
                  public virtual DebugObserver {
 public:
  using Machine = hsm::StateMachine<Connector, std::string>;

  inline static const std::string kCredsReceived = "CONNECTOR_EVENT.AUTH-CREDS-RECEIVED";
  inline static const std::string kXmppConnected = "CONNECTOR_EVENT.XMPP-CONNECTED";
  inline static const std::string kXmppDisconnect = "CONNECTOR_EVENT.XMPP-DISCONNECT";
  inline static const std::string kXmppSuspend = "CONNECTOR_EVENT.XMPP-SUSPEND";
  inline static const std::string kTriggerReset = "CONNECTOR_EVENT.TRIGGER-RESET";
  inline static const std::string kShutdown = "CONNECTOR_EVENT.SHUTDOWN";
  // The link dropped and the session waits for a resume.
  inline static const std::string kXmppLinkLost = "CONNECTOR_EVENT.XMPP-LINK-LOST";

  // What the plugin does on entering Connected and Disconnected.
  struct SessionHandlers {
    std::function<void()> connected;
    std::function<void()> disconnected;
    // On entering Stopped: nothing will be sent any more.
    std::function<void()> stopped;
    // Another login of the account replaced the session, before Disconnected is entered
    // without a reconnection.
    std::function<void()> replaced;
  };

  // `draw` is the back-off's random source (the system's when empty); the
  // connector reads its clock from `services`.
  Connector(ChatPluginServices& services, std::shared_ptr<ConnectorLink> session,
            std::shared_ptr<AuthCredentials> credentials,
            std::shared_ptr<Orvo::Client::Api::DebugResource> debug, SessionHandlers handlers,
            ReconnectBackoff::Draw draw = {});
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  bool ProcessEvent(const std::string& event) { return machine_.ProcessEvent(event); }
  const std::string& CurrentStateName() const { return machine_.CurrentStateName(); }
  bool IsConnected() const;
  bool IsStopped() const;
  bool IsResuming() const;

  void set_server(const ChatServerConfig& server) { server_ = server; }
  const ReconnectBackoff& backoff() const { return backoff_; }

  // CredentialsObserver.
  void OnCredentialsReceived() override;
  void OnCredentialsRevoked(bool shutdown) override;
  // DebugObserver.
  void OnDebugChanged() override;

  // Emitted just before each logout.
  net::Signal0<> LogoutSignal;

  // The state tree, shared by every connector.
  static const Machine::HsmState& Root();

 private:
  friend struct ConnectorStates;

  void AttemptLogin();
  void ScheduleReconnect();
  // A resume attempt after the back-off's delay; the first one after the
  // link dropped goes at once when the back-off allows (AfterLostLink).
  void ScheduleFirstResume();
  void ScheduleResume();
  void QueueResume(uint32_t delay);
  void Logout();
  void OnStopped();
  void StartKeepAlive();
  void KeepAliveTick();
  // From the session's thread: only logging and jobs.
  void OnSessionConnected(const std::string& address, const std::string& name);
  void OnSessionDisconnected(const std::string& reason);
  void OnSessionSuspended(const std::string& reason);
  void OnSessionResumed();
  // The follow-ups of those signals, on the plugin's thread.
  void RunConnectedJob();
  void RunDisconnectedJob();
  void RunSuspendedJob();
  // The event a failed login leads to: a resume that may still succeed is
  // tried again, anything else is a lost link.
  const std::string& FailedLoginEvent(const std::string& event);
  // The event a closed session leads to: a lost link, or the end of reconnecting when
  // another login replaced it.
  const std::string& ClosedSessionEvent();

  ChatPluginServices& services_;
  std::shared_ptr<ConnectorLink> session_;
  std::shared_ptr<AuthCredentials> credentials_;
  std::shared_ptr<Orvo::Client::Api::DebugResource> debug_;
  SessionHandlers handlers_;
  ChatServerConfig server_;
  ReconnectBackoff backoff_;
  uint64_t reconnect_generation_ = 0;
  // When the last login or resume attempt began.
  std::chrono::steady_clock::time_point last_attempt_{};
  bool observing_ = false;
  Machine machine_;
};

}  // namespace arx::chat
