// The client task's pre-login and connect steps and the pump's one-login rule, without a
// network: the runner is stepped by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_address.h"
#include "xmpp/client/connection_settings.h"
#include "xmpp/client/xmpp_async_socket.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/client/xmpp_pump.h"
#include "xmpp/engine/pre_xmpp_auth.h"

namespace arx::xmpp {
namespace {

// A socket whose connect fails at once; tells when it is destroyed.
class RefusingSocket : public XmppAsyncSocket {
 public:
  explicit RefusingSocket(bool* destroyed) : destroyed_(destroyed) {}
  ~RefusingSocket() override { *destroyed_ = true; }
  XmppSocketState State() const override { return XmppSocketState::Closed; }
  int Error() const override { return 0; }
  int GetError() const override { return 0; }
  // Together with the zero error codes above, this is a failure that brings no reason along, so a
  // close caused by it has no socket error to report.
  bool Connect(const net::SocketAddress&) override { return false; }
  bool Read(char*, size_t, size_t*) override { return false; }
  bool Write(const char*, size_t) override { return true; }
  bool Close() override { return false; }
  bool StartTls(const std::string&, bool) override { return false; }

 private:
  bool* destroyed_;
};

// A socket that connects and starts TLS at once and then refuses every write, as the
// socket does once a server has stopped reading.
class FullSocket : public RefusingSocket {
 public:
  using RefusingSocket::RefusingSocket;
  // Raises Connected before returning, so whatever the client does in response runs inside this
  // call and no event loop is needed.
  bool Connect(const net::SocketAddress&) override {
    Connected.Raise();
    return true;
  }
  // The inherited error getters still return 0, so the error code that the refused output test
  // expects does not come from this socket.
  bool Write(const char*, size_t) override { return false; }
  bool StartTls(const std::string&, bool) override { return true; }
};

// A pre-authenticator with a scripted outcome.
class ScriptedPreAuth : public PreXmppAuth {
 public:
  ScriptedPreAuth(bool authorized, bool error, int code)
      : authorized_(authorized), error_(error), code_(code) {}
  std::string ChooseMechanism(const std::vector<std::string>&, bool) override { return ""; }
  std::unique_ptr<SaslMechanism> CreateMechanism(const std::string&) override { return nullptr; }
  // Only notes the call. It neither changes `done` nor raises AuthDone, so a test that clears
  // `done` decides itself when pre-login goes on.
  void StartPreAuth(const Jid&, std::string_view, const CryptStringImpl&, const std::string&,
                    std::string_view) override {
    started = true;
  }
  bool IsDone() const override { return done; }
  bool IsAuthorized() const override { return authorized_; }
  bool HadError() const override { return error_; }
  int ErrorCode() const override { return code_; }
  PreXmppAuthChallenge ChallengeData() const override { return {}; }
  std::string MechanismName() const override { return ""; }
  std::string_view Token() const override { return {}; }

  bool started = false;
  // True from the start, so a login normally gets past this step in the first RunTasks without a
  // signal.
  bool done = true;

 private:
  bool authorized_;
  bool error_;
  int code_;
};

class Recorder : public net::SignalReceiver {
 public:
  void Watch(XmppClient* client) {
    // The error is read inside the handler because the client is deleted once it has finished, and
    // a test could no longer ask it after RunTasks. `states` keeps the full sequence, while
    // `error` and `subcode` hold the values of the latest change.
    client->StateChanged.Connect(static_cast<net::SignalReceiver*>(this),
                                 [this, client](EngineState state) {
                                   states.push_back(state);
                                   error = client->LastError(&subcode);
                                 });
  }
  std::vector<EngineState> states;
  EngineError error = EngineError::None;
  int subcode = 0;
};

ConnectionSettings Settings() {
  ConnectionSettings settings;
  settings.user = "sum1";
  settings.domain = "arx.test";
  // The fake sockets ignore the address, so nothing is contacted.
  settings.serverAddress = net::SocketAddress("127.0.0.1", 1);
  return settings;
}

TEST(XmppPumpTest, ConnectRefusesAMissingOrSecondSocket) {
  XmppPump pump;
  bool destroyed = false;
  EXPECT_EQ(pump.Client()->Connect(Settings(), "", nullptr, nullptr), XmppReturn::BadArgument);
  EXPECT_EQ(pump.Client()->State(), EngineState::Nonexistent);
  // Ok means only that the client took the socket, for this one's own Connect returns false. It
  // also shows that the refused call before left the client ready for a first Connect.
  EXPECT_EQ(
      pump.Client()->Connect(Settings(), "", std::make_unique<RefusingSocket>(&destroyed), nullptr),
      XmppReturn::Ok);
  EXPECT_EQ(pump.Client()->State(), EngineState::Initial);
  bool second_destroyed = false;
  EXPECT_EQ(pump.Client()->Connect(Settings(), "",
                                   std::make_unique<RefusingSocket>(&second_destroyed), nullptr),
            XmppReturn::BadState);
  // Ownership passed with the call, so the rejected socket is deleted by the time it returns,
  // while the first one stays with the client.
  EXPECT_TRUE(second_destroyed);
  EXPECT_FALSE(destroyed);
}

TEST(XmppPumpTest, FailedPreLoginsCloseOnceWithTheirError) {
  struct Case {
    const char* name;
    bool has_pre_auth, authorized, error;
    int code;
    EngineError expected;
    int expected_subcode;
  };
  // The three ways to fail before connecting. Without a pre-authenticator the scripted fields are
  // unused and the subcode stays 0. With HadError set, its code 42 comes through as the subcode.
  // With neither an error nor an authorization, the result is NotAuthorized instead of
  // AuthNegotiation.
  const Case cases[] = {
      {"missing", false, false, false, 0, EngineError::AuthNegotiation, 0},
      {"failed", true, false, true, 42, EngineError::AuthNegotiation, 42},
      {"refused", true, false, false, 0, EngineError::NotAuthorized, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmppPump pump;
    Recorder recorder;
    recorder.Watch(pump.Client());
    bool destroyed = false;
    std::unique_ptr<PreXmppAuth> pre_auth;
    if (c.has_pre_auth) pre_auth = std::make_unique<ScriptedPreAuth>(c.authorized, c.error, c.code);
    pump.StartLogin(Settings(), std::make_unique<RefusingSocket>(&destroyed), std::move(pre_auth));
    pump.RunTasks();
    // Exactly one report: the login ends without passing through another state and without closing
    // twice.
    EXPECT_EQ(recorder.states, std::vector<EngineState>{EngineState::Closed});
    EXPECT_EQ(recorder.error, c.expected);
    EXPECT_EQ(recorder.subcode, c.expected_subcode);
    EXPECT_TRUE(destroyed);  // the client finished and was deleted with its socket
    EXPECT_EQ(pump.task_count(), 0u);
  }
}

TEST(XmppPumpTest, PreLoginWaitsUntilThePreAuthenticatorIsDone) {
  XmppPump pump;
  Recorder recorder;
  recorder.Watch(pump.Client());
  XmppClient* client = pump.Client();
  bool destroyed = false;
  auto owned = std::make_unique<ScriptedPreAuth>(true, false, 0);
  // Taken before the move, because the test still has to steer the object after the client owns
  // it. It is not used after the last RunTasks, which deletes the client.
  ScriptedPreAuth* pre_auth = owned.get();
  pre_auth->done = false;
  pump.StartLogin(Settings(), std::make_unique<RefusingSocket>(&destroyed), std::move(owned));
  // Returns although the login is unfinished: the client task is waiting, and the checks below see
  // it parked in the pre-login state with nothing reported.
  pump.RunTasks();
  EXPECT_TRUE(pre_auth->started);
  EXPECT_EQ(client->GetState(), XmppClient::STATE_PRE_XMPP_LOGIN);
  EXPECT_EQ(client->CurrentStateName(), "PRE_XMPP_LOGIN");
  EXPECT_TRUE(recorder.states.empty());

  // Set before the signal, which carries no result: the woken client asks IsDone again and would
  // keep waiting if it were still false.
  pre_auth->done = true;
  pre_auth->AuthDone().Raise();  // wakes the client
  pump.RunTasks();
  // Authorized; then the socket's connect fails at once: closed without an error of its own.
  EXPECT_EQ(recorder.states, std::vector<EngineState>{EngineState::Closed});
  EXPECT_EQ(recorder.error, EngineError::None);
  EXPECT_TRUE(destroyed);
}

// Pre-login is authorized and the socket connects, so the first refused write is what ends the
// login. Unlike a failed connect, which closes with None, this reports SocketError with ENOBUFS as
// the subcode.
TEST(XmppPumpTest, RefusedOutputEndsTheConnectionAsASocketError) {
  XmppPump pump;
  Recorder recorder;
  recorder.Watch(pump.Client());
  bool destroyed = false;
  pump.StartLogin(Settings(), std::make_unique<FullSocket>(&destroyed),
                  std::make_unique<ScriptedPreAuth>(true, false, 0));
  pump.RunTasks();
  EXPECT_EQ(recorder.states, std::vector<EngineState>{EngineState::Closed});
  EXPECT_EQ(recorder.error, EngineError::SocketError);
  EXPECT_EQ(recorder.subcode, ENOBUFS);
  EXPECT_TRUE(destroyed);
}

TEST(XmppPumpTest, StartLoginAfterTheClientFinishedDoesNothing) {
  XmppPump pump;
  Recorder recorder;
  recorder.Watch(pump.Client());
  bool first = false, second = false;
  // Neither authorized nor in error, so this login is refused and the client finishes within one
  // RunTasks.
  pump.StartLogin(Settings(), std::make_unique<RefusingSocket>(&first),
                  std::make_unique<ScriptedPreAuth>(false, false, 0));
  pump.RunTasks();
  ASSERT_TRUE(first);
  // This pre-authenticator would authorize, so a login that did start would add a second Closed to
  // the recorder; the count of 1 below rules that out.
  pump.StartLogin(Settings(), std::make_unique<RefusingSocket>(&second),
                  std::make_unique<ScriptedPreAuth>(true, false, 0));
  // Checked before RunTasks, so the socket was deleted by StartLogin itself and not by a login
  // that failed later.
  EXPECT_TRUE(second);  // not taken over
  pump.RunTasks();
  EXPECT_EQ(recorder.states.size(), 1u);
  EXPECT_EQ(pump.task_count(), 0u);
}

TEST(XmppPumpTest, ClientStateNames) {
  XmppPump pump;
  const std::pair<int, const char*> cases[] = {
      {XmppClient::STATE_PRE_XMPP_LOGIN, "PRE_XMPP_LOGIN"},
      {XmppClient::STATE_START_XMPP_LOGIN, "START_XMPP_LOGIN"},
      {Task::STATE_RESPONSE, "RESPONSE"},
      {7, "??"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(pump.Client()->StateName(state), name);
}

}  // namespace
}  // namespace arx::xmpp
