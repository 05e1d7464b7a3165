// A chat server played in memory: the test feeds the server's bytes to the
// engine and reads back what the engine wrote, call by call.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "xmpp/engine/xmpp_engine_impl.h"

namespace arx::xmpp::testing {

inline constexpr char kDomain[] = "arx.test";
inline constexpr char kUser[] = "Sum1";  // prepared to "sum1"
inline constexpr char kPassword[] = "s3cret";
inline constexpr char kToken[] = "access-token.v1";
inline constexpr char kBoundJid[] = "sum1@arx.test/QS";

// What the client writes at each stream start.
inline constexpr char kClientHeader[] =
    "<stream:stream to=\"arx.test\" xml:lang=\"en\" version=\"1.0\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">\r\n";

// Server texts.
std::string ServerHeader(
    const std::string& attributes = "xmlns='jabber:client' id='s1' version='1.0' from='arx.test'");
struct FeatureSet {
  bool starttls = false;
  std::vector<std::string> mechanisms;
  bool bind = false;
  bool session = false;
  bool sm = false;  // stream management
};
std::string Features(const FeatureSet& features);
std::string SaslFeatures();        // PLAIN and the token mechanism
std::string BindFeatures();        // bind and session
std::string BindFeaturesWithSm();  // bind, session and stream management
std::string SaslSuccess();
std::string BindResult(const std::string& id, const std::string& jid = kBoundJid);
std::string SessionResult(const std::string& id, const std::string& session_children = "");

// Client texts.
std::string ClientPlainAuth(const std::string& clear_message);
std::string ClientBind(const std::string& id);
std::string ClientSession(const std::string& id);

enum class Credentials { Password, Token };

class ScriptedServer : public XmppOutputHandler, public XmppSessionHandler {
 public:
  explicit ScriptedServer(TlsMode mode = TlsMode::Off,
                          Credentials credentials = Credentials::Password);

  XmppEngineImpl& engine() { return engine_; }

  // Feeds one chunk of server bytes.
  XmppReturn Feed(const std::string& bytes);
  // Everything the client wrote since the last call.
  std::string TakeOutput();

  // Runs the whole login up to the session result (not fed).
  void LoginUntilSessionRequest();
  // Runs the whole login to the open state.
  void Login();

  // XmppOutputHandler
  void Write(const char* bytes, size_t length) override;
  // Records the bytes each range marks as a credential, then writes as Write.
  void WriteWithSecrets(const char* bytes, size_t length,
                        std::span<const SecretRange> ranges) override;
  void BeginTls(const std::string& domain) override { tls_domains.push_back(domain); }
  void CloseTransport() override { ++transport_closes; }

  // XmppSessionHandler: records the state and what had left by then.
  void OnStateChange(EngineState state) override;

  std::vector<std::string> writes;
  std::vector<std::string> secrets;
  // Runs inside each Write, after it was recorded.
  std::function<void()> on_write;
  std::vector<std::string> tls_domains;
  int transport_closes = 0;
  struct StateChange {
    EngineState state;
    size_t writes_before;
    int closes_before;
  };
  std::vector<StateChange> state_changes;

 private:
  XmppEngineImpl engine_;
  size_t taken_ = 0;
};

}  // namespace arx::xmpp::testing
