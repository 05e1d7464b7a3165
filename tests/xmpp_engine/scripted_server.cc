/*
 * Plays the server's side of an XMPP login in memory. The free functions build the stream texts,
 * and ScriptedServer owns a real engine and serves as its output handler and state listener. Bytes
 * given to Feed go into the engine, whose replies come back through Write into a list that
 * TakeOutput reads onward from where it last stopped. The login has to be fed in order: header and
 * SASL offer, success, a second header with the bind offer, then the bind and session results.
 */
#include "scripted_server.h"

#include "xmpp/engine/base64.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/xmpp_auth.h"

namespace arx::xmpp::testing {

// The stream element is left open, as it encloses all that follows. The attributes are pasted in
// as given, so the caller supplies their quotes.
std::string ServerHeader(const std::string& attributes) {
  return "<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' " +
         attributes + ">";
}

std::string Features(const FeatureSet& features) {
  std::string text = "<stream:features>";
  if (features.starttls) {
    text += "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
  }
  // With no names the whole element is left out, so a test can offer a stream without any SASL
  // mechanism.
  if (!features.mechanisms.empty()) {
    text += "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
    for (const std::string& name : features.mechanisms) {
      text += "<mechanism>" + name + "</mechanism>";
    }
    text += "</mechanisms>";
  }
  if (features.bind) text += "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
  if (features.session) text += "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>";
  if (features.sm) text += "<sm xmlns='urn:xmpp:sm:3'><optional/></sm>";
  return text + "</stream:features>";
}

std::string SaslFeatures() { return Features({.mechanisms = {"PLAIN", "X-Orvo-OSA"}}); }

std::string BindFeatures() { return Features({.bind = true, .session = true}); }

std::string BindFeaturesWithSm() { return Features({.bind = true, .session = true, .sm = true}); }

std::string SaslSuccess() { return "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"; }

std::string BindResult(const std::string& id, const std::string& jid) {
  return "<iq type='result' id='" + id + "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" +
         jid + "</jid></bind></iq>";
}

std::string SessionResult(const std::string& id, const std::string& session_children) {
  return "<iq type='result' id='" + id + "'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'>" +
         session_children + "</session></iq>";
}

// Client texts use double quotes, as the engine prints them, so that a test can compare them with
// its output byte for byte.
std::string ClientPlainAuth(const std::string& clear_message) {
  return "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" +
         Base64::Encode(clear_message) + "</auth>";
}

std::string ClientBind(const std::string& id) {
  // The resource has to be the one the constructor gives the engine.
  return "<iq type=\"set\" id=\"" + id +
         "\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><resource>QS</resource></bind></iq>";
}

std::string ClientSession(const std::string& id) {
  return "<iq type=\"set\" id=\"" + id +
         "\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>";
}

ScriptedServer::ScriptedServer(TlsMode mode, Credentials credentials) {
  auto auth = std::make_unique<XmppAuth>();
  // Just one kind of credential is filled in: a token login has an empty password, a password
  // login an empty mechanism and token.
  bool token = credentials == Credentials::Token;
  auth->StartPreAuth(Jid(kUser, kDomain, ""), "chat.arx.test:5223",
                     SecretCryptStringImpl(token ? "" : kPassword), token ? "X-Orvo-OSA" : "",
                     token ? kToken : "");
  engine_.AttachStateListener(this);
  engine_.AttachOutput(this);
  engine_.SetResource("QS");
  engine_.SetTlsMode(mode);
  engine_.SetAccount(Jid(kUser, kDomain, ""));
  engine_.SetAuthenticator(std::move(auth));
  // Nothing leaves the process: the secrets may go out on the plain stream.
  engine_.SetAllowUnencryptedAuth(true);
  // The ids of the engine's counter, which a script can name: "0" for the bind, "1" for the
  // session.
  engine_.SetLoginIdSource([this] { return engine_.NewId(); });
}

XmppReturn ScriptedServer::Feed(const std::string& bytes) {
  return engine_.FeedInput(bytes.data(), bytes.size());
}

void ScriptedServer::WriteWithSecrets(const char* bytes, size_t length,
                                      std::span<const SecretRange> ranges) {
  for (const SecretRange& range : ranges) {
    // substr throws when the offset lies past the end, so that case is recorded as a marker text.
    // With 10 bytes, offset 11 gives the marker, offset 10 an empty string, and offset 8 with
    // length 5 the last two bytes.
    secrets.emplace_back(range.offset <= length
                             ? std::string_view(bytes, length).substr(range.offset, range.length)
                             : std::string_view("(out of range)"));
  }
  Write(bytes, length);
}

std::string ScriptedServer::TakeOutput() {
  std::string out;
  // The entries stay in the list and only the position moves, so a test can still read the full
  // history; a second call with no write between gives an empty string.
  for (; taken_ < writes.size(); ++taken_) out += writes[taken_];
  return out;
}

void ScriptedServer::Write(const char* bytes, size_t length) {
  writes.emplace_back(bytes, length);
  if (on_write) on_write();
}

void ScriptedServer::OnStateChange(EngineState state) {
  state_changes.push_back({state, writes.size(), transport_closes});
}

void ScriptedServer::LoginUntilSessionRequest() {
  engine_.Open();
  Feed(ServerHeader() + SaslFeatures());
  Feed(SaslSuccess());
  // After SASL success the stream starts anew, so the server sends its header again before the
  // next features.
  Feed(ServerHeader() + BindFeatures());
  Feed(BindResult("0"));
}

void ScriptedServer::Login() {
  LoginUntilSessionRequest();
  Feed(SessionResult("1"));
  TakeOutput();
}

}  // namespace arx::xmpp::testing
