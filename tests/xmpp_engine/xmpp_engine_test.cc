#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_server.h"

#include <functional>
#include <ostream>
#include "xmpp/engine/base64.h"
#include "xmpp/engine/xmpp_engine_impl.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp::testing {
namespace {

using ::testing::TestWithParam;

// The length must be given: the constructor that takes only a pointer would stop at the leading
// NUL and yield an empty string. It counts 1 NUL, 4 for "sum1", 1 NUL and 6 for "s3cret", which
// makes 12.
const std::string kPlainMessage = std::string("\0sum1\0s3cret", 12);

// A stanza as the client's own code builds it: in "jabber:client", without a
// namespace declaration of its own.
std::unique_ptr<XmlElement> Parse(const std::string& text) {
  // The wrapper only supplies the default namespace, so the inner element inherits "jabber:client"
  // and is later written without an xmlns of its own. Text that sets its own xmlns, such as
  // "urn:other", overrides it.
  auto wrapper = XmlElement::ParseElement("<w xmlns='jabber:client'>" + text + "</w>");
  if (wrapper == nullptr || wrapper->FirstChildElement() == nullptr) {
    ADD_FAILURE() << "not XML: " << text;
    // ADD_FAILURE marks the test as failed but does not stop it, so a valid element is still
    // returned and callers can dereference the result without a check.
    return std::make_unique<XmlElement>(QualifiedName(kQnMessage));
  }
  // Copied because the child belongs to the wrapper, which is destroyed on return.
  return std::make_unique<XmlElement>(*wrapper->FirstChildElement());
}

// ---------------------------------------------------------------------------
// The login, step by step.

TEST(LoginTest, PasswordLoginWritesEachStepAndOpens) {
  // With TLS off the whole login stays in one plain stream, so the exact text of each step can be
  // compared.
  ScriptedServer server(TlsMode::Off);
  ASSERT_EQ(server.engine().Open(), XmppReturn::Ok);
  EXPECT_EQ(server.TakeOutput(), kClientHeader);
  EXPECT_EQ(server.engine().State(), EngineState::Opening);

  // The offered STARTTLS is not taken up with TLS off.
  server.Feed(ServerHeader() + Features({.starttls = true, .mechanisms = {"PLAIN"}}));
  EXPECT_EQ(server.TakeOutput(), ClientPlainAuth(kPlainMessage));
  EXPECT_TRUE(server.tls_domains.empty());
  // The credential is marked for whoever watches the bytes, and only it.
  EXPECT_EQ(server.secrets, (std::vector<std::string>{Base64::Encode(kPlainMessage)}));

  // SASL success restarts the stream, so the client's next output is its header again and not the
  // bind request. Bind has to wait for the features that follow the server's new header.
  server.Feed(SaslSuccess());
  EXPECT_EQ(server.TakeOutput(), kClientHeader);

  server.Feed(ServerHeader() + BindFeatures());
  EXPECT_EQ(server.TakeOutput(), ClientBind("0"));

  // The bind result sets the JID, but the engine stays Opening: the session request must be
  // answered too before the application may treat the stream as usable.
  server.Feed(BindResult("0"));
  EXPECT_EQ(server.TakeOutput(), ClientSession("1"));
  EXPECT_EQ(server.engine().State(), EngineState::Opening);

  server.Feed(SessionResult("1"));
  EXPECT_EQ(server.TakeOutput(), "");
  EXPECT_EQ(server.engine().State(), EngineState::Open);
  EXPECT_EQ(server.engine().BoundJid().ToString(), kBoundJid);
  EXPECT_FALSE(server.engine().Encrypted());
  // Starts at -1 so that the later check for 0 proves LastError wrote the subcode even when there
  // is no error.
  int subcode = -1;
  EXPECT_EQ(server.engine().LastError(&subcode), EngineError::None);
  EXPECT_EQ(subcode, 0);
  ASSERT_EQ(server.state_changes.size(), 2u);
  EXPECT_EQ(server.state_changes[0].state, EngineState::Opening);
  // Listeners hear of a change only once its output has left.
  EXPECT_EQ(server.state_changes[0].writes_before, 1u);
  EXPECT_EQ(server.state_changes[1].state, EngineState::Open);
  // The login used ids 0 and 1 of the counter, as the script has it.
  EXPECT_EQ(server.engine().NewId(), "2");
  EXPECT_EQ(server.engine().NewId(), "3");
}

// The server's offer is the same SaslFeatures that serves the password logins, so here the
// credentials decide the mechanism. The payload is the Base64 of the bare token, without the NUL
// separators of the PLAIN message.
TEST(LoginTest, TokenLoginSendsTheTokenMechanism) {
  ScriptedServer server(TlsMode::Off, Credentials::Token);
  server.engine().Open();
  server.TakeOutput();
  server.Feed(ServerHeader() + SaslFeatures());
  EXPECT_EQ(server.TakeOutput(),
            "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"X-Orvo-OSA\">" +
                Base64::Encode(kToken) + "</auth>");
  EXPECT_EQ(server.secrets, (std::vector<std::string>{Base64::Encode(kToken)}));
}

TEST(LoginTest, HeaderAndFeaturesInOneChunkGiveOneWrite) {
  ScriptedServer server;
  server.engine().Open();
  // Taken after Open, so the header write is already counted. The one write more that is expected
  // is the auth element: the server header alone calls for no answer, even when it shares a chunk
  // with the features.
  size_t writes = server.writes.size();
  server.Feed(ServerHeader() + SaslFeatures());
  EXPECT_EQ(server.writes.size(), writes + 1);
}

TEST(LoginTest, StreamHeaderNamesThePeerHostAndLanguage) {
  // StreamHeader only reads the configuration, so it works on an engine that has no output
  // attached and was never opened.
  XmppEngineImpl engine;
  engine.SetAccount(Jid("u@arx.test"));
  // Without a configured language the header names English: "*" is no language tag.
  EXPECT_EQ(engine.StreamHeader(), kClientHeader);
  // The first argument replaces the account's domain in the "to" attribute. The second does not
  // show up in the header; it is the domain handed to the TLS start.
  engine.SetTlsPeerName("chat.arx.test", "tls.arx.test");
  engine.SetStreamLanguage("fr-CA");
  EXPECT_EQ(engine.StreamHeader(),
            "<stream:stream to=\"chat.arx.test\" xml:lang=\"fr-CA\" version=\"1.0\" "
            "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">\r\n");
  // Settings cannot break out of their attribute.
  XmppEngineImpl quoted;
  quoted.SetTlsPeerName("h\"><x", "");
  // The 36 characters end at the closing quote of "to": 19 up to and including the opening quote,
  // 16 for the escaped value, 1 for the quote. The raw value has only 5 characters, since the
  // quote and both angle brackets grow into entities.
  EXPECT_EQ(quoted.StreamHeader().substr(0, 36), "<stream:stream to=\"h&quot;&gt;&lt;x\"");
}

// Parameters print by name in test output.
template <typename Case>
void PrintCase(const Case& c, std::ostream* out) {
  *out << c.name;
}

// One row of the STARTTLS table. The name also becomes the suffix of the test's name, so it must
// be unique in the table and hold only letters, digits and underscores.
struct TlsCase {
  const char* name;
  TlsMode mode;
  bool server_offers_tls;
  bool expect_starttls;
};
// GoogleTest finds this overload through the namespace of the parameter type, so it must stay in
// the same namespace as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const TlsCase& c, std::ostream* out) { PrintCase(c, out); }

class StartTlsTest : public TestWithParam<TlsCase> {};

// Two outcomes are possible. Either the engine goes straight to SASL on the plain stream, or it
// sends starttls, begins TLS on proceed and starts the stream again. Required without an offer is
// an error and is covered by the login failures instead.
TEST_P(StartTlsTest, NegotiatesTlsOnlyWhenAskedAndOffered) {
  const TlsCase& c = GetParam();
  ScriptedServer server(c.mode);
  server.engine().Open();
  server.TakeOutput();
  server.Feed(ServerHeader() +
              Features({.starttls = c.server_offers_tls, .mechanisms = {"PLAIN"}}));
  if (!c.expect_starttls) {
    EXPECT_EQ(server.TakeOutput(), ClientPlainAuth(kPlainMessage));
    EXPECT_FALSE(server.engine().Encrypted());
    return;
  }
  EXPECT_EQ(server.TakeOutput(), "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>");
  server.Feed("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  // No peer name was set, so the TLS start gets the domain of the account.
  EXPECT_EQ(server.tls_domains, std::vector<std::string>{"arx.test"});
  EXPECT_TRUE(server.engine().Encrypted());
  // Once TLS is up the mode reads Optional, for the Required case too. The features fed next offer
  // no STARTTLS, and a mode still at Required would end the login with TlsNegotiation there.
  EXPECT_EQ(server.engine().GetTlsMode(), TlsMode::Optional);
  EXPECT_EQ(server.TakeOutput(), kClientHeader);
  server.Feed(ServerHeader() + Features({.mechanisms = {"PLAIN"}}));
  EXPECT_EQ(server.TakeOutput(), ClientPlainAuth(kPlainMessage));
  EXPECT_EQ(server.engine().State(), EngineState::Opening);
}

// The last function turns a row into its test name, so the tests are called after their case and
// not after an index.
INSTANTIATE_TEST_SUITE_P(
    Modes, StartTlsTest,
    ::testing::Values(TlsCase{"RequiredOffered", TlsMode::Required, true, true},
                      TlsCase{"OptionalOffered", TlsMode::Optional, true, true},
                      TlsCase{"OptionalNotOffered", TlsMode::Optional, false, false},
                      TlsCase{"OffOffered", TlsMode::Off, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginTest, SecretsNeverGoOutOnAPlainStream) {
  struct Case {
    const char* name;
    Credentials credentials;
    bool transport_encrypted;  // TLS from the first byte
    bool starttls;             // TLS negotiated in the stream
    bool auth_sent;
  } cases[] = {
      {"password in clear", Credentials::Password, false, false, false},
      {"token in clear", Credentials::Token, false, false, false},
      {"password over TLS from the start", Credentials::Password, true, false, true},
      {"token over TLS from the start", Credentials::Token, true, false, true},
      {"password after STARTTLS", Credentials::Password, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows with STARTTLS need a mode that takes up the offer. The others use Off, so that the
    // only difference between them is whether the transport was declared encrypted from the start.
    ScriptedServer server(c.starttls ? TlsMode::Required : TlsMode::Off, c.credentials);
    // Has to come before Open, as do the other settings. Other tests here send PLAIN over an
    // unencrypted stream without this call, so the refusal depends on it.
    ASSERT_EQ(server.engine().SetAllowUnencryptedAuth(false), XmppReturn::Ok);
    if (c.transport_encrypted) {
      ASSERT_EQ(server.engine().MarkTransportEncrypted(), XmppReturn::Ok);
    }
    server.engine().Open();
    if (c.starttls) {
      // The first features offer STARTTLS and no mechanism. SASL is offered only in the second
      // round, after proceed.
      server.Feed(ServerHeader() + Features({.starttls = true}));
      server.Feed("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    }
    // Drops the headers and the starttls request, so that the search for "<auth" sees only the
    // reaction to the SASL features.
    server.TakeOutput();
    server.Feed(ServerHeader() + SaslFeatures());
    std::string output = server.TakeOutput();
    EXPECT_EQ(output.find("<auth") != std::string::npos, c.auth_sent) << output;
    // When the secret is held back the login does not wait for another offer; it fails with
    // AuthNegotiation.
    EXPECT_EQ(server.engine().LastError(nullptr),
              c.auth_sent ? EngineError::None : EngineError::AuthNegotiation);
  }
}

TEST(LoginTest, TlsUsesThePeerDomainWhenSet) {
  ScriptedServer server(TlsMode::Required);
  // The two names differ so that the check can tell which one reaches TLS: the second does, while
  // the first is for the stream header.
  server.engine().SetTlsPeerName("chat.arx.test", "tls.arx.test");
  server.engine().Open();
  server.Feed(ServerHeader() + Features({.starttls = true}));
  server.Feed("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  EXPECT_EQ(server.tls_domains, std::vector<std::string>{"tls.arx.test"});
}

// The engine has no answer to a challenge, so it aborts the exchange. Sending abort does not end
// the login by itself: the state stays Opening until the server's failure arrives, and that reply
// brings NotAuthorized.
TEST(LoginTest, ChallengeIsAnsweredWithAbort) {
  ScriptedServer server;
  server.engine().Open();
  server.Feed(ServerHeader() + SaslFeatures());
  server.TakeOutput();
  server.Feed("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>cmVhbG09</challenge>");
  EXPECT_EQ(server.TakeOutput(), "<abort xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
  EXPECT_EQ(server.engine().State(), EngineState::Opening);
  server.Feed("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><aborted/></failure>");
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::NotAuthorized);
}

TEST(LoginTest, SessionResultFillsSessionValues) {
  ScriptedServer server;
  server.LoginUntilSessionRequest();
  // Child elements of the session result become values under their element name. Only an element's
  // own text counts, so "nested", whose text sits in its child, reads as empty. An empty value and
  // a missing one therefore look the same to the caller.
  server.Feed(SessionResult("1",
                            "<summoner_name>Some Player</summoner_name><region>euw</region>"
                            "<empty/><nested><a>x</a></nested><region>eune</region>"));
  ASSERT_EQ(server.engine().State(), EngineState::Open);
  EXPECT_EQ(server.engine().SessionValue("summoner_name"), "Some Player");
  EXPECT_EQ(server.engine().SessionValue("region"), "eune");  // a later value wins
  EXPECT_EQ(server.engine().SessionValue("empty"), "");
  EXPECT_EQ(server.engine().SessionValue("nested"), "");
  EXPECT_EQ(server.engine().SessionValue("missing"), "");
}

// Send accepts stanzas during the login and queues them, while SendText is refused with BadState
// until the stream is open. One stanza is sent before the SASL step and one after the stream
// restart, to show that the queue survives the restart and keeps its order.
TEST(LoginTest, StanzasSentDuringLoginLeaveInOrderAfterTheSessionResult) {
  ScriptedServer server;
  server.engine().Open();
  auto first = Parse("<message to='a@arx.test'><body>1</body></message>");
  auto second = Parse("<presence/>");
  EXPECT_EQ(server.engine().Send(*first), XmppReturn::Ok);
  EXPECT_EQ(server.engine().SendText(" "), XmppReturn::BadState);
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  EXPECT_EQ(server.engine().Send(*second), XmppReturn::Ok);
  server.Feed(ServerHeader() + BindFeatures());
  server.Feed(BindResult("0"));
  // Holds the client's whole login output since Open, from the first header to the session
  // request. A queued stanza leaking at an earlier step would show up here.
  std::string before = server.TakeOutput();
  EXPECT_EQ(before.find("<message"), std::string::npos);
  EXPECT_EQ(before.find("<presence"), std::string::npos);
  server.Feed(SessionResult("1"));
  EXPECT_EQ(server.TakeOutput(), "<message to=\"a@arx.test\"><body>1</body></message><presence/>");
  EXPECT_EQ(server.engine().SendText(" "), XmppReturn::Ok);
  EXPECT_EQ(server.TakeOutput(), " ");
}

// The bound is exact: stanza number kMaxQueuedDuringLogin is still accepted and the next one is
// refused. The refusal concerns that stanza alone; the login goes on and the ones already queued
// are kept.
TEST(LoginTest, QueueDuringLoginIsBounded) {
  ScriptedServer server;
  server.engine().Open();
  auto presence = Parse("<presence/>");
  for (size_t i = 0; i < kMaxQueuedDuringLogin; ++i) {
    ASSERT_EQ(server.engine().Send(*presence), XmppReturn::Ok) << i;
  }
  EXPECT_EQ(server.engine().Send(*presence), XmppReturn::QueueFull);
  EXPECT_EQ(server.engine().State(), EngineState::Opening);
  // What was queued still leaves once the session is up, and the queue takes no more.
  server.TakeOutput();
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.Feed(ServerHeader() + BindFeatures());
  server.Feed(BindResult("0"));
  server.TakeOutput();
  server.Feed(SessionResult("1"));
  std::string sent = server.TakeOutput();
  size_t count = 0;
  // Searching on from one character further is enough, because the pattern starts with "<" and
  // cannot overlap itself.
  for (size_t at = sent.find("<presence/>"); at != std::string::npos;
       at = sent.find("<presence/>", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, kMaxQueuedDuringLogin);
  // The limit applies to the login only. With the session open a stanza is written at once.
  EXPECT_EQ(server.engine().Send(*presence), XmppReturn::Ok);
  EXPECT_EQ(server.TakeOutput(), "<presence/>");
}

// After SASL success the old stream is over, so bytes that follow in the same chunk are dropped
// instead of being parsed as the new stream. Acting on them would send the bind request straight
// after the header, and the exact comparison of the output would fail.
TEST(LoginTest, RestOfChunkAfterStreamRestartIsNotInterpreted) {
  ScriptedServer server;
  server.engine().Open();
  server.Feed(ServerHeader() + SaslFeatures());
  server.TakeOutput();
  // Success, the next header and its features in one chunk: only the restart happens.
  server.Feed(SaslSuccess() + ServerHeader() + BindFeatures());
  EXPECT_EQ(server.TakeOutput(), kClientHeader);
  EXPECT_EQ(server.engine().State(), EngineState::Opening);
  // The header must come again in a later chunk.
  server.Feed(ServerHeader() + BindFeatures());
  EXPECT_EQ(server.TakeOutput(), ClientBind("0"));
}

TEST(LoginTest, BindAndSessionIgnoreUnrelatedStanzas) {
  ScriptedServer server;
  server.engine().Open();
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.Feed(ServerHeader() + BindFeatures());
  server.TakeOutput();
  // Each stanza misses the expected bind result in another way: the first is no iq, the second has
  // id 7 instead of 0, and the third has the right id but the type "set". The engine passes over
  // them and goes on waiting, where an error with id 0 would end the login.
  server.Feed(
      "<message><body>early</body></message><iq type='result' id='7'/>"
      "<iq type='set' id='0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
  EXPECT_EQ(server.engine().State(), EngineState::Opening);
  EXPECT_EQ(server.TakeOutput(), "");
  server.Feed(BindResult("0"));
  EXPECT_EQ(server.TakeOutput(), ClientSession("1"));
}

// ---------------------------------------------------------------------------
// Every way the login fails.

struct FailureCase {
  const char* name;
  TlsMode mode;
  std::vector<std::string> chunks;  // fed after Open
  EngineError error;
};
void PrintTo(const FailureCase& c, std::ostream* out) { PrintCase(c, out); }

class LoginFailureTest : public TestWithParam<FailureCase> {};

// Checks what the failures have in common: an error with subcode 0, the Closed state, one close of
// the transport, and a listener told last. A second close or a missing callback would count as a
// failure even with the right error.
TEST_P(LoginFailureTest, RecordsTheErrorAndClosesOnce) {
  const FailureCase& c = GetParam();
  ScriptedServer server(c.mode);
  server.engine().Open();
  for (const std::string& chunk : c.chunks) server.Feed(chunk);
  int subcode = -1;
  EXPECT_EQ(server.engine().LastError(&subcode), c.error);
  EXPECT_EQ(subcode, 0);
  EXPECT_EQ(server.engine().State(), EngineState::Closed);
  EXPECT_EQ(server.transport_closes, 1);
  ASSERT_FALSE(server.state_changes.empty());
  EXPECT_EQ(server.state_changes.back().state, EngineState::Closed);
  // The listener hears of the close after the transport was told.
  EXPECT_EQ(server.state_changes.back().closes_before, 1);
  // Closed is final: even a well-formed new header is refused and cannot revive the engine.
  EXPECT_EQ(server.Feed(ServerHeader()), XmppReturn::BadState);
}

const std::string kHeader = ServerHeader();
// Builds the deeply nested input. The open stream:features element already takes up a level, so
// kMaxElementDepth further "<x>" tags go past the limit.
std::string Repeat(const std::string& text, size_t times) {
  std::string repeated;
  for (size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}
// After this chunk the client has sent its auth element, so the next chunk in a case is read as
// the server's SASL reply.
const std::string kAfterAuth = ServerHeader() + SaslFeatures();
// The namespace decides the error. A reply in the SASL namespace other than success or challenge
// gives NotAuthorized, while one outside it gives AuthNegotiation.
const std::string kSaslNs = "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'";

INSTANTIATE_TEST_SUITE_P(
    Failures, LoginFailureTest,
    ::testing::Values(
        FailureCase{"HeaderWrongNamespace",
                    TlsMode::Off,
                    {ServerHeader("xmlns='jabber:server' id='s1' version='1.0'")},
                    EngineError::VersionMismatch},
        FailureCase{"HeaderWrongVersion",
                    TlsMode::Off,
                    {ServerHeader("xmlns='jabber:client' id='s1' version='0.9'")},
                    EngineError::VersionMismatch},
        FailureCase{"HeaderWithoutId",
                    TlsMode::Off,
                    {ServerHeader("xmlns='jabber:client' version='1.0'")},
                    EngineError::VersionMismatch},
        FailureCase{"HeaderWrongRoot",
                    TlsMode::Off,
                    {"<stream xmlns='jabber:client' id='s1' version='1.0'>"},
                    EngineError::VersionMismatch},
        FailureCase{
            "NoFeatures", TlsMode::Off, {kHeader + "<message/>"}, EngineError::VersionMismatch},
        FailureCase{
            "TlsRequiredNotOffered", TlsMode::Required, {kAfterAuth}, EngineError::TlsNegotiation},
        FailureCase{"TlsNotProceeding",
                    TlsMode::Optional,
                    {kHeader + Features({.starttls = true}),
                     "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
                    EngineError::TlsNegotiation},
        FailureCase{
            "NoMechanisms", TlsMode::Off, {kHeader + BindFeatures()}, EngineError::AuthNegotiation},
        FailureCase{"NoUsableMechanism",
                    TlsMode::Off,
                    {kHeader + Features({.mechanisms = {"plain", "DIGEST-MD5"}})},
                    EngineError::AuthNegotiation},
        FailureCase{"SaslReplyOutsideSasl",
                    TlsMode::Off,
                    {kAfterAuth, "<iq type='result' id='0'/>"},
                    EngineError::AuthNegotiation},
        FailureCase{"SaslFailure",
                    TlsMode::Off,
                    {kAfterAuth, "<failure " + kSaslNs + "><not-authorized/></failure>"},
                    EngineError::NotAuthorized},
        FailureCase{"UnexpectedSaslElement",
                    TlsMode::Off,
                    {kAfterAuth, "<response " + kSaslNs + "/>"},
                    EngineError::NotAuthorized},
        FailureCase{"ChallengeThenFailure",
                    TlsMode::Off,
                    {kAfterAuth, "<challenge " + kSaslNs + "/>",
                     "<failure " + kSaslNs + "><aborted/></failure>"},
                    EngineError::NotAuthorized},
        FailureCase{"NoBindFeature",
                    TlsMode::Off,
                    {kAfterAuth, SaslSuccess(), kHeader + Features({.session = true})},
                    EngineError::BindNegotiation},
        FailureCase{"NoSessionFeature",
                    TlsMode::Off,
                    {kAfterAuth, SaslSuccess(), kHeader + Features({.bind = true})},
                    EngineError::BindNegotiation},
        FailureCase{"BindRefused",
                    TlsMode::Off,
                    {kAfterAuth, SaslSuccess(), kHeader + BindFeatures(),
                     "<iq type='error' id='0'><error type='cancel'/></iq>"},
                    EngineError::BindNegotiation},
        FailureCase{"BindResultWithoutBind",
                    TlsMode::Off,
                    {kAfterAuth, SaslSuccess(), kHeader + BindFeatures(),
                     "<iq type='result' id='0'><query xmlns='urn:x'/></iq>"},
                    EngineError::BindNegotiation},
        FailureCase{
            "BoundJidWithoutResource",
            TlsMode::Off,
            {kAfterAuth, SaslSuccess(), kHeader + BindFeatures(), BindResult("0", "sum1@arx.test")},
            EngineError::BindNegotiation},
        FailureCase{
            "BoundJidInvalid",
            TlsMode::Off,
            {kAfterAuth, SaslSuccess(), kHeader + BindFeatures(), BindResult("0", "a@@b/c")},
            EngineError::BindNegotiation},
        FailureCase{"SessionRefused",
                    TlsMode::Off,
                    {kAfterAuth, SaslSuccess(), kHeader + BindFeatures(), BindResult("0"),
                     "<iq type='error' id='1'/>"},
                    EngineError::BindNegotiation},
        FailureCase{"MalformedXml",
                    TlsMode::Off,
                    {kHeader + "<stream:features><a></b></stream:features>"},
                    EngineError::XmlMalformed},
        FailureCase{
            "UnboundPrefix", TlsMode::Off, {kHeader + "<x:features/>"}, EngineError::XmlMalformed},
        FailureCase{"FeaturesNestedTooDeeply",
                    TlsMode::Off,
                    {kHeader + "<stream:features>" + Repeat("<x>", kMaxElementDepth) +
                     Repeat("</x>", kMaxElementDepth) + "</stream:features>"},
                    EngineError::XmlMalformed},
        FailureCase{"StreamErrorDuringLogin",
                    TlsMode::Off,
                    {kHeader + "<stream:error><conflict "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"},
                    EngineError::StreamError},
        FailureCase{"DocumentClosedDuringLogin",
                    TlsMode::Off,
                    {kAfterAuth, "</stream:stream>"},
                    EngineError::DocumentClosed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The open session.

class OpenSessionTest : public ::testing::Test {
 protected:
  // Runs the whole login before the test body and leaves no output behind, so the first TakeOutput
  // in a test shows only what that test caused.
  void SetUp() override { server_.Login(); }
  XmppEngineImpl& engine() { return server_.engine(); }
  // Handlers are locals of the test body and are registered by pointer, so they are destroyed
  // before this member. Input that reaches them must be fed while they still exist.
  ScriptedServer server_;
};

// Handlers of one test share a log, so the log shows the order of calls across handlers as well as
// who was called. The consume flag is what HandleStanza returns; true ends the dispatch at levels
// above 1.
struct RecordingHandler : XmppStanzaHandler {
  RecordingHandler(std::vector<std::string>* log, std::string name, bool consume)
      : log(log), name(std::move(name)), consume(consume) {}
  bool HandleStanza(const XmlElement& stanza) override {
    log->push_back(name);
    // Runs inside the dispatch, which lets a test change the registrations while the engine is
    // still going through its handlers.
    if (on_stanza) on_stanza();
    return consume;
  }
  std::vector<std::string>* log;
  std::string name;
  bool consume;
  std::function<void()> on_stanza;
};

// Registration is out of order, so the log proves that the level decides. The level 0 handler is
// not called. At level 1 the return value is ignored: that observer returns true and level 2 still
// runs. From there the first true stops the dispatch, so "level3" keeps the stanza from both
// "level3b" and "level4". Within one level the earlier registration goes first.
TEST_F(OpenSessionTest, DispatchGoesByLevel) {
  std::vector<std::string> log;
  RecordingHandler never(&log, "level0", true);
  RecordingHandler observer(&log, "level1", true);
  RecordingHandler late(&log, "level4", true);
  RecordingHandler early(&log, "level2", false);
  RecordingHandler consumer(&log, "level3", true);
  RecordingHandler second_at_3(&log, "level3b", true);
  engine().RegisterStanzaHandler(&never, 0);
  engine().RegisterStanzaHandler(&late, 4);
  engine().RegisterStanzaHandler(&consumer, 3);
  engine().RegisterStanzaHandler(&second_at_3, 3);
  engine().RegisterStanzaHandler(&observer, 1);
  engine().RegisterStanzaHandler(&early, 2);
  server_.Feed("<message><body>hi</body></message>");
  EXPECT_EQ(log, (std::vector<std::string>{"level1", "level2", "level3"}));

  EXPECT_EQ(engine().UnregisterStanzaHandler(&consumer), XmppReturn::Ok);
  // The first call removed the handler, so the same pointer is now unknown and is reported as such
  // instead of being ignored.
  EXPECT_EQ(engine().UnregisterStanzaHandler(&consumer), XmppReturn::BadArgument);
  log.clear();
  server_.Feed("<presence/>");
  EXPECT_EQ(log, (std::vector<std::string>{"level1", "level2", "level3b"}));
  // Level 6 is outside the accepted range. The refused call leaves the handler unregistered.
  EXPECT_EQ(engine().RegisterStanzaHandler(&consumer, 6), XmppReturn::BadArgument);
  EXPECT_EQ(engine().RegisterStanzaHandler(nullptr, 2), XmppReturn::BadArgument);
}

// The removal happens while the first message is being dispatched, and "after" must still get that
// message, so the engine's walk has to survive a change to its list. The second message, in the
// same chunk, already goes past "once".
TEST_F(OpenSessionTest, HandlerMayUnregisterItselfWhileCalled) {
  std::vector<std::string> log;
  RecordingHandler once(&log, "once", false);
  RecordingHandler after(&log, "after", true);
  once.on_stanza = [&] { engine().UnregisterStanzaHandler(&once); };
  engine().RegisterStanzaHandler(&once, 2);
  engine().RegisterStanzaHandler(&after, 2);
  server_.Feed("<message/><message/>");
  EXPECT_EQ(log, (std::vector<std::string>{"once", "after", "after"}));
}

// The reply is compared as a whole string, so the order of attributes and children matters as well
// as their content.
struct UnhandledCase {
  const char* name;
  const char* stanza;
  const char* reply;  // "" when no reply is due
};
void PrintTo(const UnhandledCase& c, std::ostream* out) { PrintCase(c, out); }

class UnhandledStanzaTest : public TestWithParam<UnhandledCase> {};

// With no handler registered the engine itself must answer a request, since its sender is waiting.
// Results, errors and messages get nothing, which also keeps two peers from answering each other's
// errors without end.
TEST_P(UnhandledStanzaTest, UnhandledRequestsGetFeatureNotImplemented) {
  const UnhandledCase& c = GetParam();
  ScriptedServer server;
  server.Login();
  server.Feed(c.stanza);
  EXPECT_EQ(server.TakeOutput(), c.reply);
}

// The error reply goes back to the request's "from", or has no "to" when there was none, and it
// carries no "from" of its own. The id and xml:lang are kept, so that the peer can match the
// reply. The original payload comes first and the error element after it.
INSTANTIATE_TEST_SUITE_P(
    Iq, UnhandledStanzaTest,
    ::testing::Values(
        UnhandledCase{"Get",
                      "<iq type='get' id='v1' from='peer@arx.test/r' to='sum1@arx.test/QS' "
                      "xml:lang='en'><query xmlns='jabber:iq:version'/></iq>",
                      "<iq type=\"error\" id=\"v1\" to=\"peer@arx.test/r\" xml:lang=\"en\">"
                      "<query xmlns=\"jabber:iq:version\"/><error code=\"501\" type=\"cancel\">"
                      "<feature-not-implemented xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/>"
                      "</error></iq>"},
        UnhandledCase{"SetWithoutFrom", "<iq type='set' id='s'><x xmlns='urn:x'>t</x></iq>",
                      "<iq type=\"error\" id=\"s\"><x xmlns=\"urn:x\">t</x>"
                      "<error code=\"501\" type=\"cancel\">"
                      "<feature-not-implemented xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/>"
                      "</error></iq>"},
        UnhandledCase{"Result", "<iq type='result' id='r' from='a@arx.test'/>", ""},
        UnhandledCase{"Error", "<iq type='error' id='e'/>", ""},
        UnhandledCase{"Message", "<message type='chat'><body>x</body></message>", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenSessionTest, ConsumedRequestGetsNoReply) {
  std::vector<std::string> log;
  RecordingHandler sink(&log, "sink", true);
  // Level 5 is the highest level used here. Returning true counts as having handled the request,
  // so the automatic error is left out and a real handler must send its own answer.
  engine().RegisterStanzaHandler(&sink, 5);
  server_.Feed("<iq type='get' id='g'/>");
  EXPECT_EQ(server_.TakeOutput(), "");
  EXPECT_EQ(log.size(), 1u);
}

// SendErrorReply builds the same kind of reply on demand, here for a message. The type "chat" is
// replaced by "error", the old "to" is dropped, and the text is escaped on the way out, so "&"
// becomes "&amp;".
TEST_F(OpenSessionTest, ErrorReplyWithText) {
  auto stanza = Parse(
      "<message from='a@arx.test/r' to='sum1@arx.test' type='chat' id='m'>"
      "<body>x</body></message>");
  EXPECT_EQ(engine().SendErrorReply(*stanza, StanzaErrorCondition::NotAllowed, "no & way"),
            XmppReturn::Ok);
  EXPECT_EQ(server_.TakeOutput(),
            "<message type=\"error\" to=\"a@arx.test/r\" id=\"m\"><body>x</body>"
            "<error code=\"405\" type=\"cancel\">"
            "<not-allowed xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/>"
            "<text xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">no &amp; way</text></error>"
            "</message>");
  // An enum can hold a number that names no condition. Such a value is refused before anything is
  // written.
  EXPECT_EQ(engine().SendErrorReply(*stanza, static_cast<StanzaErrorCondition>(40), ""),
            XmppReturn::BadArgument);
}

// ---------------------------------------------------------------------------
// IQ requests.

struct RecordingIqHandler : XmppIqHandler {
  void OnIqResponse(XmppIqCookie cookie, const XmlElement& response) override {
    cookies.push_back(cookie);
    ids.push_back(response.GetAttribute(kQnId));
  }
  std::vector<XmppIqCookie> cookies;
  std::vector<std::string> ids;
};

TEST_F(OpenSessionTest, RequestsThatAreNotIqGetOrSetAreRefused) {
  RecordingIqHandler handler;
  XmppIqCookie cookie = nullptr;
  // Each text breaks one rule: the type is neither get nor set, the id is missing, the element is
  // no iq, or its namespace is not "jabber:client". A request without an id could never be matched
  // to its response.
  const char* bad[] = {"<iq type='result' id='1'/>", "<iq type='get'/>",
                       "<message type='get' id='1'/>", "<iq xmlns='urn:other' type='get' id='1'/>"};
  for (const char* text : bad) {
    EXPECT_EQ(engine().SendIqRequest(*Parse(text), &handler, &cookie), XmppReturn::BadArgument)
        << text;
  }
  // The request itself is valid here; it is the missing handler that is refused, as there would be
  // nobody to give the response to.
  EXPECT_EQ(engine().SendIqRequest(*Parse("<iq type='get' id='1'/>"), nullptr, &cookie),
            XmppReturn::BadArgument);
  EXPECT_EQ(server_.TakeOutput(), "");
}

// Pending requests are looked up before the stanza handlers, so even a level 1 observer does not
// see a matched response. The match also removes the request, which is why the same id falls
// through to the observer the second time.
TEST_F(OpenSessionTest, ResponseGoesOnlyToItsHandler) {
  RecordingIqHandler handler;
  std::vector<std::string> log;
  RecordingHandler observer(&log, "observer", false);
  engine().RegisterStanzaHandler(&observer, 1);
  XmppIqCookie cookie = nullptr;
  ASSERT_EQ(engine().SendIqRequest(*Parse("<iq type='get' id='q1' to='arx.test'>"
                                          "<query xmlns='jabber:iq:roster'/></iq>"),
                                   &handler, &cookie),
            XmppReturn::Ok);
  EXPECT_NE(cookie, nullptr);
  EXPECT_EQ(server_.TakeOutput(),
            "<iq type=\"get\" id=\"q1\" to=\"arx.test\"><query xmlns=\"jabber:iq:roster\"/></iq>");
  server_.Feed("<iq type='result' id='q1' from='arx.test'/>");
  EXPECT_EQ(handler.cookies, std::vector<XmppIqCookie>{cookie});
  EXPECT_TRUE(log.empty());
  // A second response with the same id is an ordinary stanza.
  server_.Feed("<iq type='result' id='q1' from='arx.test'/>");
  EXPECT_EQ(handler.cookies.size(), 1u);
  EXPECT_EQ(log.size(), 1u);
}

// Cancelling gives back the handler that was registered and uses up the cookie. A late response
// then finds no request, so a handler that has been cancelled is no longer called.
TEST_F(OpenSessionTest, CancelledRequestForgetsItsHandler) {
  RecordingIqHandler handler;
  XmppIqCookie cookie = nullptr;
  engine().SendIqRequest(*Parse("<iq type='set' id='c1'/>"), &handler, &cookie);
  XmppIqHandler* returned = nullptr;
  EXPECT_EQ(engine().CancelIqRequest(cookie, &returned), XmppReturn::Ok);
  EXPECT_EQ(returned, &handler);
  EXPECT_EQ(engine().CancelIqRequest(cookie, &returned), XmppReturn::BadArgument);
  server_.Feed("<iq type='result' id='c1'/>");
  EXPECT_TRUE(handler.cookies.empty());
}

// The request is registered when it is sent, although its text waits in the login queue. The
// response can therefore be matched as soon as the session is open.
TEST(IqRequestTest, RequestSentDuringLoginIsMatchedAfterwards) {
  ScriptedServer server;
  server.engine().Open();
  RecordingIqHandler handler;
  XmppIqCookie cookie = nullptr;
  ASSERT_EQ(server.engine().SendIqRequest(*Parse("<iq type='get' id='early'/>"), &handler, &cookie),
            XmppReturn::Ok);
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.Feed(ServerHeader() + BindFeatures());
  server.Feed(BindResult("0"));
  server.Feed(SessionResult("1"));
  EXPECT_EQ(server.TakeOutput().find("<iq type=\"get\" id=\"early\"/>") != std::string::npos, true);
  server.Feed("<iq type='result' id='early'/>");
  EXPECT_EQ(handler.ids, std::vector<std::string>{"early"});
}

// An absent attribute is a case of its own, so null stands for "leave it out" and is not the same
// as an empty string.
struct MatchCase {
  const char* name;
  const char* request_to;     // nullptr: no "to"
  const char* response_from;  // nullptr: no "from"
  bool matches;
};
void PrintTo(const MatchCase& c, std::ostream* out) { PrintCase(c, out); }

class IqResponseMatchTest : public TestWithParam<MatchCase> {};

TEST_P(IqResponseMatchTest, MatchesOnlyTheAddressedPeerOrTheOwnAccount) {
  const MatchCase& c = GetParam();
  ScriptedServer server;
  server.Login();
  RecordingIqHandler handler;
  std::vector<std::string> log;
  RecordingHandler other(&log, "handlers", true);
  server.engine().RegisterStanzaHandler(&other, 4);
  std::string request = "<iq type='get' id='m1'";
  if (c.request_to) request += std::string(" to='") + c.request_to + "'";
  XmppIqCookie cookie = nullptr;
  ASSERT_EQ(server.engine().SendIqRequest(*Parse(request + "/>"), &handler, &cookie),
            XmppReturn::Ok);
  std::string response = "<iq type='result' id='m1'";
  if (c.response_from) response += std::string(" from='") + c.response_from + "'";
  server.Feed(response + "/>");
  EXPECT_EQ(handler.cookies.size(), c.matches ? 1u : 0u);
  // What does not match goes on to the stanza handlers.
  EXPECT_EQ(log.size(), c.matches ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, IqResponseMatchTest,
    ::testing::Values(MatchCase{"ExactPeer", "peer@arx.test/r", "peer@arx.test/r", true},
                      MatchCase{"BothEmpty", nullptr, nullptr, true},
                      MatchCase{"OwnBareAnsweredWithoutFrom", "sum1@arx.test", nullptr, true},
                      MatchCase{"DomainAnsweredWithoutFrom", "arx.test", nullptr, true},
                      MatchCase{"NoToAnsweredByOwnBare", nullptr, "sum1@arx.test", true},
                      MatchCase{"NoToAnsweredByDomain", nullptr, "arx.test", true},
                      MatchCase{"OtherAddressSameId", "sum1@arx.test", "evil@arx.test", false},
                      MatchCase{"NoToAnsweredByThirdParty", nullptr, "evil@arx.test", false},
                      MatchCase{"PeerAnsweredWithoutFrom", "peer@arx.test", nullptr, false},
                      MatchCase{"BareAgainstFull", "peer@arx.test", "peer@arx.test/r", false},
                      MatchCase{"OwnFullAnsweredByOtherDomain", "sum1@arx.test", "arx.test",
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Closing and errors.

TEST(CloseTest, CloseOfOpenStreamEndsTheStream) {
  ScriptedServer server;
  server.Login();
  size_t changes = server.state_changes.size();
  EXPECT_EQ(server.engine().Close(), XmppReturn::Ok);
  EXPECT_EQ(server.TakeOutput(), "</stream:stream>");
  EXPECT_EQ(server.transport_closes, 1);
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::None);
  ASSERT_EQ(server.state_changes.size(), changes + 1);
  EXPECT_EQ(server.state_changes.back().state, EngineState::Closed);
  // Closed is final.
  EXPECT_EQ(server.engine().Close(), XmppReturn::Ok);
  EXPECT_EQ(server.transport_closes, 1);
  EXPECT_EQ(server.engine().Send(*Parse("<presence/>")), XmppReturn::BadState);
  EXPECT_EQ(server.engine().SendText(" "), XmppReturn::BadState);
  RecordingIqHandler handler;
  EXPECT_EQ(server.engine().SendIqRequest(*Parse("<iq type='get' id='x'/>"), &handler, nullptr),
            XmppReturn::BadState);
  // The null log is never used, because the registration is refused and the handler is not called.
  RecordingHandler stanza_handler(nullptr, "", false);
  EXPECT_EQ(server.engine().RegisterStanzaHandler(&stanza_handler, 2), XmppReturn::BadState);
  EXPECT_EQ(server.TakeOutput(), "");
}

TEST_F(OpenSessionTest, OutputHandlerMaySendFromInsideWrite) {
  bool sent = false;
  // Runs while the engine is handing over its output, so the SendText below is a nested call. Its
  // text must come after the text being written, neither lost nor mixed into it.
  server_.on_write = [&] {
    if (!sent) {
      // Set before the nested send, since that send causes a write of its own and would otherwise
      // call this again without end.
      sent = true;
      engine().SendText("<b/>");
    }
  };
  engine().SendText("<a/>");
  EXPECT_EQ(server_.TakeOutput(), "<a/><b/>");
}

// The end tag is only for a stream that got as far as Open. During the login the engine goes to
// Closed without another byte.
TEST(CloseTest, CloseDuringLoginWritesNoStreamEnd) {
  ScriptedServer server;
  server.engine().Open();
  server.TakeOutput();
  server.engine().Close();
  EXPECT_EQ(server.TakeOutput(), "");
  EXPECT_EQ(server.engine().State(), EngineState::Closed);
}

// Code 0 means an orderly end and gives ClosedByOutputHandler, while a nonzero code such as 104
// gives SocketError. The code itself is handed on as the subcode. The engine still tells the
// transport to close, once, although the report came from there.
TEST(CloseTest, ConnectionClosedByTransport) {
  const std::pair<int, EngineError> cases[] = {{0, EngineError::ClosedByOutputHandler},
                                               {104, EngineError::SocketError}};
  for (const auto& [code, error] : cases) {
    ScriptedServer server;
    server.Login();
    EXPECT_EQ(server.engine().OnConnectionClosed(code), XmppReturn::Ok);
    int subcode = -1;
    EXPECT_EQ(server.engine().LastError(&subcode), error);
    EXPECT_EQ(subcode, code);
    // A second report changes nothing.
    server.engine().OnConnectionClosed(7);
    EXPECT_EQ(server.engine().LastError(&subcode), error);
    EXPECT_EQ(server.transport_closes, 1);
  }
}

// The chunk holds a stream error, a message, a second stream error and the end of the stream.
// Processing stops at the first: the observer sees no message, the stored element is "conflict"
// and not "host-gone", and the end tag does not turn the error into DocumentClosed.
TEST(CloseTest, FirstErrorWinsAndLaterInputIsIgnored) {
  ScriptedServer server;
  server.Login();
  std::vector<std::string> log;
  RecordingHandler observer(&log, "observer", false);
  server.engine().RegisterStanzaHandler(&observer, 1);
  server.Feed(
      "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
      "</stream:error><message/><stream:error><host-gone "
      "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>");
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::StreamError);
  ASSERT_NE(server.engine().StreamErrorElement(), nullptr);
  EXPECT_NE(server.engine().StreamErrorElement()->FindChild(
                QualifiedName("urn:ietf:params:xml:ns:xmpp-streams", "conflict")),
            nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(server.transport_closes, 1);
}

// The server may end its stream at any time, but the client did not ask for it, so even a proper
// end tag is recorded as an error.
TEST(CloseTest, ServerClosingTheStreamAfterLogin) {
  ScriptedServer server;
  server.Login();
  server.Feed("</stream:stream>");
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::DocumentClosed);
}

TEST(CloseTest, TagBeyondTheSizeBoundEndsTheStream) {
  ScriptedServer server;
  ASSERT_EQ(server.engine().SetMaxStanzaSize(4096), XmppReturn::Ok);
  server.Login();
  // Stanzas below the bound, many times its size in all, pass.
  std::vector<std::string> log;
  RecordingHandler observer(&log, "observer", false);
  server.engine().RegisterStanzaHandler(&observer, 1);
  const std::string message = "<message><body>" + std::string(4000, 'a') + "</body></message>";
  for (int i = 0; i < 8; ++i) server.Feed(message);
  EXPECT_EQ(log.size(), 8u);
  size_t changes = server.state_changes.size();
  // A text that never ends is not held (its stanza is skipped); a tag that never ends is, by
  // Expat, so the peer is cut off once it passes the bound.
  server.Feed("<message><body>");
  for (int i = 0; i < 16; ++i) server.Feed(std::string(1000, 'a'));
  EXPECT_EQ(server.engine().State(), EngineState::Open);
  server.Feed("</body><x a='");
  for (int i = 0; i < 16 && server.engine().State() != EngineState::Closed; ++i) {
    server.Feed(std::string(1000, 'a'));
  }
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::XmlMalformed);
  EXPECT_EQ(server.transport_closes, 1);
  ASSERT_EQ(server.state_changes.size(), changes + 1);
  EXPECT_EQ(server.state_changes.back().state, EngineState::Closed);
  EXPECT_EQ(log.size(), 8u);
}

TEST(ConfigurationTest, SettersWorkOnlyBeforeOpen) {
  ScriptedServer server;
  XmppEngineImpl& engine = server.engine();
  EXPECT_EQ(engine.FeedInput("<a/>", 4), XmppReturn::BadState);
  EXPECT_EQ(engine.GetTlsMode(), TlsMode::Off);
  EXPECT_EQ(engine.State(), EngineState::Initial);
  EXPECT_EQ(XmppEngineImpl().GetTlsMode(), TlsMode::Required);
  engine.Open();
  EXPECT_EQ(engine.Open(), XmppReturn::BadState);
  EXPECT_EQ(engine.AttachOutput(&server), XmppReturn::BadState);
  EXPECT_EQ(engine.SetAccount(Jid("x@y")), XmppReturn::BadState);
  EXPECT_EQ(engine.SetAuthenticator(nullptr), XmppReturn::BadState);
  EXPECT_EQ(engine.SetTlsMode(TlsMode::Required), XmppReturn::BadState);
  EXPECT_EQ(engine.SetTlsPeerName("h", "d"), XmppReturn::BadState);
  EXPECT_EQ(engine.SetResource("r"), XmppReturn::BadState);
  EXPECT_EQ(engine.AttachStateListener(&server), XmppReturn::BadState);
  EXPECT_EQ(engine.SetMaxStanzaSize(1024), XmppReturn::BadState);
  EXPECT_EQ(engine.SetMaxAnswerSize(1024), XmppReturn::BadState);
  EXPECT_EQ(engine.SetMaxOutboundStanzaSize(1024), XmppReturn::BadState);
  EXPECT_EQ(engine.SetLoginIdSource([] { return "x"; }), XmppReturn::BadState);
  EXPECT_EQ(engine.MarkTransportEncrypted(), XmppReturn::BadState);
  EXPECT_EQ(engine.SetAllowUnencryptedAuth(false), XmppReturn::BadState);
  EXPECT_EQ(engine.Account().ToString(), "sum1@arx.test");
  EXPECT_EQ(engine.Resource(), "QS");
}

// Uses an engine of its own, with the server only as its output, because the server's engine
// already has credentials. It is declared after the server and so is destroyed first, while its
// output handler still exists.
TEST(ConfigurationTest, MissingAuthenticatorFailsAuthNegotiation) {
  ScriptedServer server;
  XmppEngineImpl engine;
  engine.AttachOutput(&server);
  // Needed to reach the SASL step: with the default of Required, these features would already fail
  // with TlsNegotiation.
  engine.SetTlsMode(TlsMode::Off);
  engine.SetAccount(Jid("u@arx.test"));
  engine.Open();
  std::string chunk = ServerHeader() + SaslFeatures();
  // Fed directly, because the server's Feed passes input to its own engine and not to this one.
  engine.FeedInput(chunk.data(), chunk.size());
  EXPECT_EQ(engine.LastError(nullptr), EngineError::AuthNegotiation);
}

}  // namespace
}  // namespace arx::xmpp::testing
