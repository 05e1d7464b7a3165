// What a stanza may take, both ways, and whom the login listens to: a stanza past a bound costs
// itself (skipped, counted, answered, reported), never the stream; an answer to a request of
// ours has room of its own; a stanza of ours longer than the server takes is refused before it
// goes; the login's answers count only from the server, under ids nobody can guess.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "scripted_server.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_auth.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp/xml/xml_parse_context.h"

namespace arx::xmpp::testing {
namespace {

constexpr size_t kBound = 4096;

// Records what reaches the handlers, what was skipped and the answers to one request.
class Observer : public ScriptedServer, public XmppStanzaHandler, public XmppIqHandler {
 public:
  Observer() {
    engine().SetMaxStanzaSize(kBound);
    engine().SetMaxAnswerSize(8 * kBound);
    engine().RegisterStanzaHandler(this, 3);
  }
  bool HandleStanza(const XmlElement& stanza) override {
    handled.push_back(stanza.GetAttribute(kQnId));
    return true;
  }
  void OnIqResponse(XmppIqCookie, const XmlElement& response) override {
    answers.push_back(response.GetAttribute(kQnType) + " " +
                      response.FirstChildElementName().LocalPart() + " " +
                      (response.FindChild(kQnError) != nullptr
                           ? response.FindChild(kQnError)->FirstChildElementName().LocalPart()
                           : std::string()));
  }
  void OnStanzaSkipped(const SkippedStanza& stanza) override {
    skipped.push_back(std::string(stanza.ReasonName()) + " " + stanza.name.LocalPart() + " " +
                      stanza.id);
  }
  // Sends a get to `to` with the id `id`, as a manager does.
  void Ask(const std::string& id, const std::string& to) {
    XmlElement iq{QualifiedName(kQnIq)};
    iq.AppendAttribute(kQnType, "get");
    iq.AppendAttribute(kQnId, id);
    if (!to.empty()) iq.AppendAttribute(kQnTo, to);
    ASSERT_EQ(engine().SendIqRequest(iq, this, nullptr), XmppReturn::Ok);
    TakeOutput();
  }

  std::vector<std::string> handled;
  std::vector<std::string> answers;
  std::vector<std::string> skipped;
};

// Logs in to the open state with stream management enabled; the output is taken.
void LogInEnabled(ScriptedServer& server) {
  server.engine().Open();
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.Feed(ServerHeader() + BindFeaturesWithSm());
  server.Feed(BindResult("0"));
  server.Feed(SessionResult("1"));
  server.Feed("<enabled xmlns='urn:xmpp:sm:3' id='sm-1' resume='true'/>");
  ASSERT_TRUE(server.engine().StreamManagementEnabled());
  server.TakeOutput();
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string Deep(const std::string& open_tag, const std::string& close_tag, size_t depth) {
  std::string text = open_tag;
  for (size_t i = 1; i < depth; ++i) text += "<x>";
  for (size_t i = 1; i < depth; ++i) text += "</x>";
  return text + close_tag;
}

std::string Large(const std::string& open_tag, const std::string& close_tag, size_t size) {
  return open_tag + "<body>" + std::string(size, 'a') + "</body>" + close_tag;
}

TEST(StanzaBoundsTest, AStanzaPastABoundCostsItselfAndIsCountedReportedAndAnswered) {
  struct Case {
    const char* what;
    std::string stanza;
    std::string skipped;
    std::string reply;  // what the client answers, if anything
  } cases[] = {
      {"a deep message",
       Deep("<message from='sum9@arx.test/x' id='bad'>", "</message>", kMaxElementDepth + 1),
       "too-deep message bad", ""},
      {"a large message", Large("<message from='sum9@arx.test/x' id='bad'>", "</message>", kBound),
       "too-large message bad", ""},
      {"a large presence",
       Large("<presence from='sum9@arx.test/x' id='bad'>", "</presence>", kBound),
       "too-large presence bad", ""},
      {"a deep request",
       Deep("<iq type='get' from='sum9@arx.test/x' id='bad'>", "</iq>", kMaxElementDepth + 1),
       "too-deep iq bad",
       "<iq type=\"error\" to=\"sum9@arx.test/x\" id=\"bad\"><error code=\"406\" "
       "type=\"cancel\"><not-acceptable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/><text "
       "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">beyond the bounds of what this client "
       "reads</text></error></iq>"},
      {"an undeclared prefix", "<message from='sum9@arx.test/x' id='bad'><p:x/></message>",
       "unreadable-name message bad", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Observer server;
    LogInEnabled(server);
    // Cut anywhere, as a socket cuts.
    std::string input = "<message id='before'/>" + c.stanza + "<message id='after'/>";
    for (size_t at = 0; at < input.size(); at += 1000) server.Feed(input.substr(at, 1000));
    EXPECT_EQ(server.engine().State(), EngineState::Open);
    EXPECT_EQ(server.handled, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(server.skipped, std::vector<std::string>{c.skipped});
    EXPECT_EQ(server.TakeOutput(), c.reply);
    // The server counted three, and so does the client: it is not sent again on a resume.
    server.Feed("<r xmlns='urn:xmpp:sm:3'/>");
    EXPECT_EQ(server.TakeOutput(), "<a xmlns=\"urn:xmpp:sm:3\" h=\"3\"/>");
  }
}

TEST(StanzaBoundsTest, AnswersToOwnRequestsHaveRoomOfTheirOwn) {
  Observer server;
  server.Login();
  server.Ask("roster", "");
  server.Ask("history", "sum1@arx.test");
  server.Ask("page", "");
  server.Ask("room", "club@rooms.arx.test");
  const std::string items(4 * kBound, 'i');
  server.Feed(
      Large("<iq type='result' id='roster'><query xmlns='urn:x'>", "</query></iq>", 4 * kBound));
  server.Feed(Large("<iq type='result' id='history' from='sum1@arx.test'><query xmlns='urn:x'>",
                    "</query></iq>", 4 * kBound));
  // Past the room of answers: skipped, and its request hears an error in its place.
  server.Feed(
      Large("<iq type='result' id='page'><query xmlns='urn:x'>", "</query></iq>", 16 * kBound));
  // An answer in name only, from someone the request did not go to, has no more room than
  // any stanza, and leaves the request waiting.
  server.Feed(Large("<iq type='result' id='room' from='sum9@arx.test/x'><query xmlns='urn:x'>",
                    "</query></iq>", 4 * kBound));
  EXPECT_EQ(server.engine().State(), EngineState::Open);
  EXPECT_EQ(server.answers, (std::vector<std::string>{"result query ", "result query ",
                                                      "error error not-acceptable"}));
  EXPECT_EQ(server.skipped, (std::vector<std::string>{"too-large iq page", "too-large iq room"}));
  // The real answer still finds its request.
  server.Feed("<iq type='result' id='room' from='club@rooms.arx.test'/>");
  EXPECT_EQ(server.answers.back(), "result  ");
}

TEST(StanzaBoundsTest, StanzasSkippedRightBehindTheSessionsStartAreCountedInOrder) {
  // A resuming server sends what it had not seen acknowledged right behind <resumed>.
  auto resumption = std::make_shared<StreamResumption>();
  resumption->id = "sm-1";
  resumption->inbound_count = 5;
  resumption->bound_jid = Jid(kBoundJid);
  Observer server;
  server.engine().SetResumption(resumption);
  server.engine().Open();
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.Feed(ServerHeader() + BindFeaturesWithSm());
  server.TakeOutput();
  server.Feed("<resumed xmlns='urn:xmpp:sm:3' h='0' previd='sm-1'/><message id='1'/>" +
              Deep("<message id='2'>", "</message>", kMaxElementDepth + 2) +
              "<r xmlns='urn:xmpp:sm:3'/><message id='3'/>");
  EXPECT_EQ(server.engine().State(), EngineState::Open);
  EXPECT_EQ(server.handled, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(server.skipped, std::vector<std::string>{"too-deep message 2"});
  EXPECT_EQ(server.TakeOutput(), "<a xmlns=\"urn:xmpp:sm:3\" h=\"7\"/>");
}

TEST(StanzaBoundsTest, OnlyInputThatIsNotWellFormedEndsTheStream) {
  Observer server;
  server.Login();
  server.Feed(Deep("<message id='deep'>", "</message>", 10 * kMaxElementDepth));
  server.Feed("<message id='x'><a b='1' b='2'/></message>");
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::XmlMalformed);
  EXPECT_EQ(server.skipped, std::vector<std::string>{"too-deep message deep"});
  EXPECT_EQ(server.transport_closes, 1);
}

TEST(StanzaBoundsTest, OwnStanzasLongerThanTheServerTakesAreRefusedBeforeTheyGo) {
  auto message = [](size_t body) {
    auto stanza = std::make_unique<XmlElement>(QualifiedName(kQnMessage));
    stanza->AppendAttribute(kQnTo, "sum2@arx.test");
    stanza->AppendChild(std::make_unique<XmlElement>(QualifiedName(kQnBody)))
        ->AppendText(std::string(body, '&'));  // printed five times as long
    return stanza;
  };
  for (bool during_login : {true, false}) {
    SCOPED_TRACE(during_login ? "during the login" : "after it");
    ScriptedServer server;
    server.engine().SetMaxOutboundStanzaSize(kBound);
    if (!during_login) server.Login();
    if (during_login) server.engine().Open();
    server.TakeOutput();
    EXPECT_EQ(server.engine().Send(*message(kBound / 5)), XmppReturn::TooLarge);
    EXPECT_EQ(server.engine().Send(*message(kBound / 10)), XmppReturn::Ok);
    // A request that cannot go waits for no answer.
    struct Ignore : XmppIqHandler {
      void OnIqResponse(XmppIqCookie, const XmlElement&) override { ADD_FAILURE(); }
    } ignore;
    XmlElement iq{QualifiedName(kQnIq)};
    iq.AppendAttribute(kQnType, "set");
    iq.AppendAttribute(kQnId, "big");
    iq.AppendChild(message(kBound));
    XmppIqCookie cookie = &ignore;
    EXPECT_EQ(server.engine().SendIqRequest(iq, &ignore, &cookie), XmppReturn::TooLarge);
    EXPECT_EQ(cookie, nullptr);
    if (during_login) server.Login();
    server.Feed("<iq type='result' id='big'/>");
    std::string output;
    for (const std::string& write : server.writes) output += write;
    EXPECT_LT(output.size(), kBound);
    EXPECT_NE(output.find("<body>" + Repeat("&amp;", kBound / 10) + "</body>"), std::string::npos);
    EXPECT_EQ(server.engine().State(), EngineState::Open);
  }
}

TEST(StanzaBoundsTest, AServerThatNamesItsLimitIsTakenAtItsWordWhenThatIsLess) {
  for (size_t named : {size_t{2048}, size_t{1 << 20}}) {
    ScriptedServer server;
    server.engine().SetMaxOutboundStanzaSize(kBound);
    server.engine().Open();
    server.Feed(ServerHeader() + SaslFeatures());
    server.Feed(SaslSuccess());
    server.Feed(ServerHeader() +
                "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><session "
                "xmlns='urn:ietf:params:xml:ns:xmpp-session'/><limits "
                "xmlns='urn:xmpp:stream-limits:0'><max-bytes>" +
                std::to_string(named) + "</max-bytes></limits></stream:features>");
    server.Feed(BindResult("0"));
    server.Feed(SessionResult("1"));
    XmlElement stanza{QualifiedName(kQnMessage)};
    stanza.AppendChild(std::make_unique<XmlElement>(QualifiedName(kQnBody)))
        ->AppendText(std::string(3000, 'a'));
    EXPECT_EQ(server.engine().Send(stanza), named < 3000 ? XmppReturn::TooLarge : XmppReturn::Ok);
  }
}

// A peer that reaches the account's bound address while it logs in (the resource is the same
// at every login) cannot answer the bind or the session in the server's place.
TEST(LoginAnswersTest, OnlyTheServerAnswersTheLogin) {
  for (const char* from : {"", " from='arx.test'", " from='sum1@arx.test'"}) {
    SCOPED_TRACE(from);
    ScriptedServer server;
    server.engine().Open();
    server.Feed(ServerHeader() + SaslFeatures());
    server.Feed(SaslSuccess());
    server.Feed(ServerHeader() + BindFeatures());
    server.Feed("<iq type='error' id='0' from='sum9@arx.test/x'/>");
    server.Feed(
        "<iq type='result' id='0' from='sum1@arx.test/QS'><bind "
        "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>sum1@arx.test/forged</jid></bind>"
        "</iq>");
    EXPECT_EQ(server.engine().State(), EngineState::Opening);
    server.Feed("<iq type='result' id='0'" + std::string(from) +
                "><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + kBoundJid +
                "</jid></bind></iq>");
    server.Feed("<iq type='error' id='1' from='arx.test/x'/>");
    server.Feed("<iq type='error' id='1' from='sum9@arx.test'/>");
    EXPECT_EQ(server.engine().State(), EngineState::Opening);
    server.Feed("<iq type='result' id='1'" + std::string(from) + "/>");
    EXPECT_EQ(server.engine().State(), EngineState::Open);
    EXPECT_EQ(server.engine().BoundJid().ToString(), kBoundJid);
  }
}

TEST(LoginAnswersTest, LoginIdsAreRandomByDefault) {
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    XmppEngineImpl engine;
    struct Capture : XmppOutputHandler {
      void Write(const char* bytes, size_t length) override { out.append(bytes, length); }
      void BeginTls(const std::string&) override {}
      void CloseTransport() override {}
      std::string out;
    } capture;
    auto auth = std::make_unique<XmppAuth>();
    auth->StartPreAuth(Jid(kUser, kDomain, ""), "", SecretCryptStringImpl(kPassword), "", "");
    engine.AttachOutput(&capture);
    engine.SetTlsMode(TlsMode::Off);
    engine.SetAccount(Jid(kUser, kDomain, ""));
    engine.SetAuthenticator(std::move(auth));
    engine.SetAllowUnencryptedAuth(true);
    engine.Open();
    std::string input = ServerHeader() + SaslFeatures();
    engine.FeedInput(input.data(), input.size());
    input = SaslSuccess();
    engine.FeedInput(input.data(), input.size());
    input = ServerHeader() + BindFeatures();
    engine.FeedInput(input.data(), input.size());
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(capture.out, match, std::regex("<iq type=\"set\" id=\"([^\"]*)\"")));
    EXPECT_TRUE(std::regex_match(match[1].str(), std::regex("[0-9a-f]{16}"))) << match[1];
    ids.insert(match[1]);
    // The engine's own counter is the session's, untouched by the login.
    EXPECT_EQ(engine.NewId(), "0");
  }
  EXPECT_EQ(ids.size(), 8u);
}

// The server sends a stanza again at every resume until it is counted: one the client cannot
// read (not well-formed) would break every resumed stream at the same place.
TEST(StanzaBoundsTest, AStreamThatBreaksAgainWhereItBrokeIsNotResumedAgain) {
  auto first = std::make_shared<StreamResumption>();
  {
    ScriptedServer server;
    LogInEnabled(server);
    server.Feed("<message id='1'/><message id='2'/><message><a b='1' b='2'/></message>");
    ASSERT_EQ(server.engine().LastError(nullptr), EngineError::XmlMalformed);
    std::unique_ptr<StreamResumption> left = server.engine().Resumption();
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(left->resumable());
    EXPECT_EQ(left->broken_at, 2u);
    *first = *left;
  }
  struct Case {
    const char* what;
    std::string again;
    bool resumable;
  } cases[] = {
      {"at the same stanza", "<message><a b='1' b='2'/></message>", false},
      {"further on", "<message id='3'/><message><a b='1' b='2'/></message>", true},
      {"by a lost link", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    server.engine().SetResumption(first);
    server.engine().Open();
    server.Feed(ServerHeader() + SaslFeatures());
    server.Feed(SaslSuccess());
    server.Feed(ServerHeader() + BindFeaturesWithSm());
    server.Feed("<resumed xmlns='urn:xmpp:sm:3' h='0' previd='sm-1'/>");
    ASSERT_EQ(server.engine().State(), EngineState::Open);
    if (c.again.empty()) {
      server.engine().OnConnectionClosed(104);
    } else {
      server.Feed(c.again);
    }
    std::unique_ptr<StreamResumption> left = server.engine().Resumption();
    EXPECT_EQ(left != nullptr && left->resumable(), c.resumable);
  }
}

}  // namespace
}  // namespace arx::xmpp::testing
