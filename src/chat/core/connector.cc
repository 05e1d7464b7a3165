#include "chat/core/connector.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "chat/core/auth_credentials.h"
#include "chat/core/chat_plugin_services.h"
#include "runtime/log.h"

namespace arx::chat {

using runtime::kLogAlways;
using runtime::kLogDbg;
using runtime::kLogError;
using runtime::kLogWarn;
using State = Connector::Machine::HsmState;
using Transition = Connector::Machine::HsmTransition;
using Action = Connector::Machine::HsmAction;

namespace {

constexpr char kKeepAliveTimer[] = "arx-chat.keep-alive";
constexpr uint32_t kNotAuthorized = 4;

}  // namespace

ReconnectBackoff::Draw ReconnectBackoff::SystemDraw() {
  auto generator = std::make_shared<std::mt19937>(std::random_device{}());
  return [generator](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(*generator);
  };
}

uint32_t ReconnectBackoff::Next() {
  uint32_t step = current;
  if (current == min) {
    current = std::min<uint64_t>(max, uint64_t{min} + 2);
  } else if (current < max) {
    current = std::min<uint64_t>(max, uint64_t{current} * 2);
  }
  if (step == 0 || !draw) return step;
  // Never below a second: a delay of 0 would be an attempt at once, which
  // only AfterLostLink grants.
  uint32_t low = std::max<uint32_t>(1, step - step / 2);
  return std::clamp(draw(low, step), low, step);
}

uint32_t ReconnectBackoff::AfterLostLink(std::chrono::steady_clock::duration since_last_attempt) {
  if (current == min && since_last_attempt >= std::chrono::seconds(min)) return 0;
  return Next();
}

// The fixed tree of the connector's states. Actions reach the connector
// through the machine.
struct ConnectorStates {
  State root, initializing, connecting, connected, resuming, disconnected, stopped;

  static Action Entry(void (Connector::*then)() = nullptr) {
    return [then](const Connector::Machine& machine) {
      runtime::Log(kLogAlways, kLogDbg, "entering connection state '%s'",
                   machine.CurrentStateName().c_str());
      if (then != nullptr) (machine.Owner()->*then)();
    };
  }
  static Action Exit() {
    return [](const Connector::Machine& machine) {
      runtime::Log(kLogAlways, kLogDbg, "exiting connection state '%s'",
                   machine.CurrentStateName().c_str());
    };
  }
  static Action Call(void (Connector::*what)()) {
    return [what](const Connector::Machine& machine) { (machine.Owner()->*what)(); };
  }
  static void EnteredConnected(Connector* connector) {
    if (connector->handlers_.connected) connector->handlers_.connected();
  }
  static void EnteredDisconnected(Connector* connector) {
    if (connector->handlers_.disconnected) connector->handlers_.disconnected();
  }

  ConnectorStates() {
    const std::string& creds = Connector::kCredsReceived;
    const std::string& up = Connector::kXmppConnected;
    const std::string& down = Connector::kXmppDisconnect;
    const std::string& suspend = Connector::kXmppSuspend;
    const std::string& reset = Connector::kTriggerReset;
    const std::string& shutdown = Connector::kShutdown;
    const std::string& lost = Connector::kXmppLinkLost;
    auto state = [this](State& s, const char* name, Action entry) {
      s.name = name;
      s.parent = &root;
      s.onEntry = std::move(entry);
      s.onExit = Exit();
    };
    root.name = "Connector_Flow";
    root.onEntry = Entry();
    root.onExit = Exit();
    root.initial = Transition{"", &initializing, {}};

    state(initializing, "Initializing", Entry());
    initializing.transitions = {
        {creds, &connecting, {}}, {reset, nullptr, {}}, {shutdown, &stopped, {}}};

    state(connecting, "Connecting", Entry(&Connector::AttemptLogin));
    connecting.transitions = {{creds, nullptr, {}},
                              {up, &connected, {}},
                              {down, &disconnected, Call(&Connector::ScheduleReconnect)},
                              {suspend, &disconnected, {}},
                              {reset, nullptr, {}},
                              {shutdown, &stopped, {}}};

    state(connected, "Connected", [](const Connector::Machine& machine) {
      Entry()(machine);
      EnteredConnected(machine.Owner());
    });
    connected.transitions = {{creds, nullptr, {}},
                             {lost, &resuming, {}},
                             {down, &disconnected, Call(&Connector::ScheduleReconnect)},
                             {suspend, &disconnected, {}},
                             {reset, nullptr, Call(&Connector::Logout)},
                             {shutdown, &stopped, {}}};

    // Below Connected: the plugin's session stays as it is while the link is
    // resumed; what Resuming does not list, Connected handles.
    state(resuming, "Resuming", Entry(&Connector::ScheduleFirstResume));
    resuming.parent = &connected;
    resuming.transitions = {{up, &connected, {}},
                            {lost, nullptr, Call(&Connector::ScheduleResume)},
                            {reset, nullptr, [](const Connector::Machine& machine) {
                               // The session ends; its close leads to Disconnected.
                               machine.Owner()->session_->DropResumption();
                             }}};

    state(disconnected, "Disconnected", [](const Connector::Machine& machine) {
      Entry()(machine);
      EnteredDisconnected(machine.Owner());
    });
    disconnected.transitions = {{creds, nullptr, Call(&Connector::AttemptLogin)},
                                {up, &connected, {}},
                                {down, nullptr, Call(&Connector::ScheduleReconnect)},
                                {suspend, nullptr, {}},
                                {reset, nullptr, {}},
                                {shutdown, &stopped, {}}};

    state(stopped, "Stopped", Entry(&Connector::OnStopped));
    stopped.transitions = {{creds, nullptr, {}}, {reset, nullptr, {}}};
  }
};

namespace {

const ConnectorStates& Tree() {
  static const ConnectorStates tree;
  return tree;
}

}  // namespace

const State& Connector::Root() { return Tree().root; }

Connector::Connector(ChatPluginServices& services, std::shared_ptr<ConnectorLink> session,
                     std::shared_ptr<AuthCredentials> credentials,
                     std::shared_ptr<Orvo::Client::Api::DebugResource> debug,
                     SessionHandlers handlers, ReconnectBackoff::Draw draw)
    : services_(services),
      session_(std::move(session)),
      credentials_(std::move(credentials)),
      debug_(std::move(debug)),
      handlers_(std::move(handlers)),
      machine_(this, "ConnectorStateMachine", Root()) {
  if (draw) backoff_.draw = std::move(draw);
  credentials_->AddObserver(this);
  observing_ = true;
  session_->SessionClosed.Connect(this, &Connector::OnSessionDisconnected);
  session_->SessionConnected.Connect(this, &Connector::OnSessionConnected);
  session_->SessionSuspended.Connect(this, &Connector::OnSessionSuspended);
  session_->SessionResumed.Connect(this, &Connector::OnSessionResumed);
  session_->EngineFailed.Connect(static_cast<net::SignalReceiver*>(this),
                                 [] { runtime::Log(kLogError, kLogDbg, "chat service error"); });
  OnDebugChanged();
  machine_.EnterRoot();
}

Connector::~Connector() {
  // The session's thread may be raising one of its signals: it finishes
  // before anything it reaches goes.
  DisconnectAllSignals();
  if (observing_) credentials_->RemoveObserver(this);
}

bool Connector::IsConnected() const { return machine_.IsIn(Tree().connected); }

bool Connector::IsStopped() const { return machine_.IsIn(Tree().stopped); }

bool Connector::IsResuming() const { return machine_.IsIn(Tree().resuming); }

void Connector::OnCredentialsReceived() { machine_.ProcessEvent(kCredsReceived); }

void Connector::OnCredentialsRevoked(bool shutdown) {
  machine_.ProcessEvent(shutdown ? kShutdown : kTriggerReset);
}

void Connector::OnDebugChanged() {
  uint32_t min = debug_->minReconnectInterval.value_or(0);
  if (min == 0) min = 1;
  backoff_.min = min;
  backoff_.current = min;
  backoff_.max = std::max(min, debug_->maxReconnectInterval.value_or(0));
  if (machine_.IsIn(Tree().connected)) StartKeepAlive();
  if (debug_->triggerChatDisconnect.value_or(false)) {
    debug_->triggerChatDisconnect = false;
    runtime::Log(kLogWarn, kLogDbg, "debug: forced a disconnect from the chat service");
    Logout();
  }
}

void Connector::AttemptLogin() {
  if (debug_->failAllChatLogin.value_or(false) || debug_->failNextChatLogin.value_or(false)) {
    debug_->failNextChatLogin = false;
    runtime::Log(kLogWarn, kLogDbg, "debug: forced failure to authenticate with the chat service");
    machine_.ProcessEvent(kXmppDisconnect);
    return;
  }
  ChatResult<LoginCredentials> credentials = credentials_->GetCredentials();
  if (!credentials.ok()) {
    runtime::Log(kLogError, kLogDbg,
                 "auth creds not available, will NOT attempt to connect to chat: '%s'",
                 credentials.failure().text.c_str());
    machine_.ProcessEvent(kXmppDisconnect);
    return;
  }
  runtime::Log(kLogAlways, kLogDbg, "Beginning authentication with chat server");
  last_attempt_ = services_.Now();
  std::future<ConnectorLink::Result> promised = session_->Login(
      server_.chatHost, server_.chatPort, server_.allowSelfSignedCert, credentials.value());
  runtime::Log(kLogAlways, kLogDbg, "authenticating with the chat service...");
  uint32_t limit = debug_->asyncWaitInterval.value_or(10);
  ChatResult<ConnectorLink::Result> outcome = services_.AwaitResult(promised, limit);
  if (!outcome.ok()) {
    runtime::Log(kLogError, kLogDbg, "chat server authentication timed out: %d seconds",
                 static_cast<int>(limit));
    // The attempt is given up for good, so a later login is not refused
    // because this one still counts as connecting.
    session_->AbandonLogin();
    machine_.ProcessEvent(FailedLoginEvent(kXmppDisconnect));
    return;
  }
  const ConnectorLink::Result& result = outcome.value();
  if (result.success) {
    runtime::Log(kLogAlways, kLogDbg, "authentication successful");
    // The generation stays: the connected job has made older reconnections stale, and one
    // queued while this wait yielded (the session opened and dropped meanwhile) is the next.
    // A resumed link that dropped again while this wait yielded left no one to go on: its
    // connected job found the link gone and its suspension's job found the machine still
    // Resuming (this attempt's to settle). The next resume is this attempt's to schedule.
    if (machine_.IsIn(Tree().resuming) && session_->IsSuspended())
      machine_.ProcessEvent(kXmppLinkLost);
    return;
  }
  runtime::Log(kLogError, kLogDbg, "chat server authentication failed with code %u: '%s'",
               result.code, result.text.c_str());
  const std::string* event = &kXmppDisconnect;
  if (result.code == kNotAuthorized) {
    if (result.text == "not-authorized" || result.text == "token-expired") {
      runtime::Log(kLogAlways, kLogDbg, "invalid auth credentials, suspending chat reconnect");
      event = &kXmppSuspend;
    } else if (result.text == "account-not-initialized") {
      runtime::Log(kLogAlways, kLogDbg,
                   "player has not finished the new player wizard, suspending chat reconnect");
      event = &kXmppSuspend;
    }
  }
  machine_.ProcessEvent(FailedLoginEvent(*event));
}

const std::string& Connector::FailedLoginEvent(const std::string& event) {
  if (!machine_.IsIn(Tree().resuming)) return event;
  if (event == kXmppDisconnect && session_->CanResume()) return kXmppLinkLost;
  // The session cannot be had back: it ends, and the login starts afresh.
  session_->DropResumption();
  return kXmppDisconnect;
}

void Connector::ScheduleFirstResume() {
  // A link that was fine until now is most likely back at once (a network
  // change, a reset by a middlebox): the player should not wait out the
  // back-off's minimum before a single try.
  QueueResume(backoff_.AfterLostLink(services_.Now() - last_attempt_));
}

void Connector::ScheduleResume() { QueueResume(backoff_.Next()); }

void Connector::QueueResume(uint32_t delay) {
  services_.CancelTimer(kKeepAliveTimer);
  // A resume attempt is a reconnection attempt, with the same back-off and log line.
  runtime::Log(kLogAlways, kLogDbg, "next reconnection attempt will be in %d seconds",
               static_cast<int>(delay));
  uint64_t generation = ++reconnect_generation_;
  services_.QueueJob("arx-chat.connector.resume", delay, [this, generation] {
    if (reconnect_generation_ == generation && machine_.IsIn(Tree().resuming)) AttemptLogin();
  });
}

void Connector::ScheduleReconnect() {
  if (!credentials_->GetCredentials().ok()) {
    runtime::Log(kLogAlways, kLogDbg, "no auth credentials available, suspending reconnect");
    backoff_.current = backoff_.min;
    return;
  }
  uint32_t delay = backoff_.Next();
  runtime::Log(kLogAlways, kLogDbg, "next reconnection attempt will be in %d seconds",
               static_cast<int>(delay));
  uint64_t generation = ++reconnect_generation_;
  services_.QueueJob("arx-chat.connector.reconnect", delay, [this, generation] {
    if (reconnect_generation_ == generation) AttemptLogin();
  });
}

void Connector::Logout() {
  if (debug_->failNextChatLogout.value_or(false)) {
    debug_->failNextChatLogout = false;
    runtime::Log(kLogWarn, kLogDbg, "debug: forced failure to logout from the chat service");
    return;
  }
  runtime::Log(kLogAlways, kLogDbg, "disconnecting from the chat service...");
  LogoutSignal();
  if (!session_->Logout()) {
    runtime::Log(kLogError, kLogDbg, "failed to logout from the chat service");
  }
}

void Connector::OnStopped() {
  reconnect_generation_ = 0;
  if (observing_) {
    credentials_->RemoveObserver(this);
    observing_ = false;
  }
  services_.CancelTimer(kKeepAliveTimer);
  if (handlers_.stopped) handlers_.stopped();
}

void Connector::StartKeepAlive() {
  uint32_t period = debug_->keepAliveInterval.value_or(60);
  if (period == 0) period = 60;
  runtime::Log(kLogAlways, kLogDbg, "keep-alive messages will be sent every %d seconds",
               static_cast<int>(period));
  services_.StartTimer(kKeepAliveTimer, period, [this] { KeepAliveTick(); });
}

void Connector::KeepAliveTick() {
  if (debug_->failNextKeepAlive.value_or(false)) {
    debug_->failNextKeepAlive = false;
    runtime::Log(kLogWarn, kLogDbg,
                 "debug: forced failure of keep-alive message for the chat service");
  } else {
    // The tick asks for an answer; a link that gives none within the
    // deadline closes, so a dead one is noticed within two periods.
    uint32_t period_ms = std::max<uint32_t>(debug_->keepAliveInterval.value_or(60), 1) * 1000;
    uint32_t answer_ms = debug_->keepAliveAnswerMs.value_or(0);
    if (answer_ms == 0 || answer_ms > period_ms / 2) answer_ms = period_ms / 2;
    if (session_->SendKeepAlive(std::chrono::milliseconds(answer_ms))) return;
  }
  runtime::Log(kLogError, kLogDbg, "send keep-alive for chat failed");
  Logout();
}

void Connector::OnSessionConnected(const std::string&, const std::string&) {
  runtime::Log(kLogAlways, kLogDbg, "connected to the chat service...");
  services_.QueueJob("arx-chat.connector.connected", 0, [this] { RunConnectedJob(); });
}

// Whether the machine is in Connected is decided on the plugin's thread, when
// the job runs: the machine is never read from the session's thread.
void Connector::OnSessionDisconnected(const std::string& reason) {
  runtime::Log(kLogAlways, kLogDbg, "disconnected from the chat service because '%s'...",
               reason.c_str());
  services_.QueueJob("arx-chat.connector.disconnected", 0, [this] { RunDisconnectedJob(); });
}

void Connector::OnSessionSuspended(const std::string& reason) {
  runtime::Log(kLogAlways, kLogDbg, "lost the link to the chat service because '%s'; resuming...",
               reason.c_str());
  // The link went either way; the job tells a suspension from a close.
  services_.QueueJob("arx-chat.connector.disconnected", 0, [this] { RunSuspendedJob(); });
}

void Connector::OnSessionResumed() {
  runtime::Log(kLogAlways, kLogDbg, "resumed the session with the chat service");
  services_.QueueJob("arx-chat.connector.resumed", 0, [this] { RunConnectedJob(); });
}

void Connector::RunSuspendedJob() {
  if (machine_.IsIn(Tree().stopped)) {
    // Nothing resumes after the stop.
    session_->DropResumption();
    return;
  }
  if (!session_->IsSuspended() || machine_.IsIn(Tree().resuming)) return;
  // Before the machine was connected, the link is lost as any other: the
  // next login resumes the session.
  machine_.ProcessEvent(machine_.IsIn(Tree().connected) ? kXmppLinkLost : kXmppDisconnect);
}

void Connector::RunConnectedJob() {
  if (machine_.IsIn(Tree().stopped)) {
    // A login that finished after the stop must not stay open.
    session_->Logout();
    return;
  }
  bool waiting = machine_.IsIn(Tree().connecting) || machine_.IsIn(Tree().disconnected) ||
                 machine_.IsIn(Tree().resuming);
  if (session_->link_state() != LinkState::kOpen || !waiting) {
    // The link closed before this job ran, while its close found the machine
    // not yet connected: that close is reported here instead.
    // A suspended session is the suspension's job to report.
    if (session_->link_state() != LinkState::kOpen && !session_->IsSuspended()) {
      machine_.ProcessEvent(ClosedSessionEvent());
    }
    return;
  }
  StartKeepAlive();
  backoff_.current = backoff_.min;
  ++reconnect_generation_;  // any reconnection queued before this success is stale
  machine_.ProcessEvent(kXmppConnected);
}

void Connector::RunDisconnectedJob() {
  if (!machine_.IsIn(Tree().connected)) return;
  services_.CancelTimer(kKeepAliveTimer);
  machine_.ProcessEvent(ClosedSessionEvent());
}

const std::string& Connector::ClosedSessionEvent() {
  if (!session_->WasReplaced()) return kXmppDisconnect;
  // Logging in again would push the other login out, and it us in turn.
  runtime::Log(kLogError, kLogDbg,
               "another login of this account took the chat session over; not reconnecting "
               "until the next login");
  if (handlers_.replaced) handlers_.replaced();
  return kXmppSuspend;
}

}  // namespace arx::chat
