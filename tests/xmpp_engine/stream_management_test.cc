// Stream management in the engine against a scripted server: enabling it, counting and
// acknowledging both ways, the bounded queue of unacknowledged stanzas, and resuming a session
// on a new engine, granted or refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_server.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp::testing {
namespace {

constexpr char kEnable[] = "<enable xmlns=\"urn:xmpp:sm:3\" resume=\"true\"/>";
constexpr char kRequest[] = "<r xmlns=\"urn:xmpp:sm:3\"/>";

std::string Ack(uint32_t h) {
  return "<a xmlns=\"urn:xmpp:sm:3\" h=\"" + std::to_string(h) + "\"/>";
}

std::unique_ptr<XmlElement> Message(const std::string& id) {
  return ParsePrintedStanza("<message to=\"b@arx.test\" id=\"" + id + "\"><body>" + id +
                            "</body></message>");
}

std::string Printed(const std::string& id) {
  return "<message to=\"b@arx.test\" id=\"" + id + "\"><body>" + id + "</body></message>";
}

// Records what reaches the stanza handlers.
class Recorder : public XmppStanzaHandler {
 public:
  bool HandleStanza(const XmlElement& stanza) override {
    names.push_back(stanza.Name().LocalPart());
    return true;
  }
  std::vector<std::string> names;
};

// Settings that ask for an acknowledgement after every `every` stanzas.
StreamManagementSettings AckEvery(uint32_t every) {
  StreamManagementSettings settings;
  settings.ack_request_every = every;
  return settings;
}

// Logs in to the open state with stream management offered; the output is taken.
void LogIn(ScriptedServer& server, const std::string& bind_features = BindFeaturesWithSm()) {
  server.engine().Open();
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.Feed(ServerHeader() + bind_features);
  server.Feed(BindResult("0"));
  server.Feed(SessionResult("1", "<summoner_name>Sum One</summoner_name>"));
  ASSERT_EQ(server.engine().State(), EngineState::Open);
  server.TakeOutput();
}

// Logs in and has the server enable stream management with a resume.
void LogInEnabled(ScriptedServer& server) {
  LogIn(server);
  server.Feed("<enabled xmlns='urn:xmpp:sm:3' id='sm-1' resume='true' max='30'/>");
  ASSERT_TRUE(server.engine().StreamManagementEnabled());
}

TEST(StreamManagementTest, EnabledRightAfterTheSessionWhenOfferedAndWanted) {
  struct Case {
    const char* name;
    bool offered;
    bool enable;
    bool resume;
    std::string expected;
  } cases[] = {
      {"offered", true, true, true, kEnable},
      {"without resume", true, true, false, "<enable xmlns=\"urn:xmpp:sm:3\"/>"},
      {"not offered", false, true, true, ""},
      {"not wanted", true, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    StreamManagementSettings settings;
    settings.enable = c.enable;
    settings.resume = c.resume;
    ASSERT_EQ(server.engine().SetStreamManagement(settings), XmppReturn::Ok);
    server.engine().Open();
    EXPECT_EQ(server.engine().Send(*Message("early")), XmppReturn::Ok);
    server.Feed(ServerHeader() + SaslFeatures());
    server.Feed(SaslSuccess());
    server.Feed(ServerHeader() + Features({.bind = true, .session = true, .sm = c.offered}));
    server.Feed(BindResult("0"));
    server.TakeOutput();
    server.Feed(SessionResult("1"));
    // The enable goes first, so the stanza that waited for the login is counted.
    EXPECT_EQ(server.TakeOutput(), c.expected + Printed("early"));
    EXPECT_EQ(server.engine().UnackedStanzas(), c.expected.empty() ? 0u : 1u);
    EXPECT_FALSE(server.engine().StreamManagementEnabled());  // until the server says so
    ASSERT_NE(server.engine().StreamFeatures(), nullptr);
    EXPECT_EQ(server.engine().StreamFeatures()->FindChild(kQnSmFeature) != nullptr, c.offered);
  }
}

TEST(StreamManagementTest, ServerStanzasAreCountedAndRequestsAnswered) {
  ScriptedServer server;
  Recorder recorder;
  server.engine().RegisterStanzaHandler(&recorder, 3);
  LogIn(server);
  // Not counted: it came before the server enabled.
  server.Feed("<message><body>before</body></message>");
  server.Feed("<enabled xmlns='urn:xmpp:sm:3' id='sm-1' resume='true'/>");
  server.Feed("<r xmlns='urn:xmpp:sm:3'/>");
  EXPECT_EQ(server.TakeOutput(), Ack(0));
  // Every stanza counts, an answer to our own request too; nonzas go to no handler.
  XmlElement iq{QualifiedName(kQnIq)};
  iq.AppendAttribute(kQnType, "get");
  iq.AppendAttribute(kQnId, "q1");
  struct Ignore : XmppIqHandler {
    void OnIqResponse(XmppIqCookie, const XmlElement&) override {}
  } ignore;
  server.engine().SendIqRequest(iq, &ignore, nullptr);
  server.TakeOutput();
  server.Feed(
      "<message><body>1</body></message><presence/><iq type='result' id='q1'/>"
      "<r xmlns='urn:xmpp:sm:3'/><message><body>2</body></message>"
      "<r xmlns='urn:xmpp:sm:3'/>");
  EXPECT_EQ(server.TakeOutput(), Ack(3) + Ack(4));
  EXPECT_EQ(recorder.names,
            (std::vector<std::string>{"message", "message", "presence", "message"}));
}

TEST(StreamManagementTest, OwnStanzasWaitForTheServersCountAndAreAskedForInBatches) {
  ScriptedServer server;
  ASSERT_EQ(server.engine().SetStreamManagement(AckEvery(3)), XmppReturn::Ok);
  LogInEnabled(server);
  for (const char* id : {"m1", "m2"}) server.engine().Send(*Message(id));
  EXPECT_EQ(server.TakeOutput(), Printed("m1") + Printed("m2"));
  EXPECT_EQ(server.engine().UnrequestedStanzas(), 2u);
  server.engine().Send(*Message("m3"));
  EXPECT_EQ(server.TakeOutput(), Printed("m3") + kRequest);
  EXPECT_EQ(server.engine().UnrequestedStanzas(), 0u);
  // Text is no stanza.
  server.engine().SendText(" ");
  EXPECT_EQ(server.engine().UnackedStanzas(), 3u);

  server.Feed("<a xmlns='urn:xmpp:sm:3' h='2'/>");
  EXPECT_EQ(server.engine().UnackedStanzas(), 1u);
  std::unique_ptr<StreamResumption> resumption = server.engine().Resumption();
  ASSERT_NE(resumption, nullptr);
  EXPECT_EQ(resumption->outbound_acked, 2u);
  EXPECT_EQ(resumption->unacked, std::vector<std::string>{Printed("m3")});
  server.Feed("<a xmlns='urn:xmpp:sm:3' h='3'/>");
  EXPECT_EQ(server.engine().UnackedStanzas(), 0u);
  // An explicit request goes out whatever the count.
  server.TakeOutput();
  EXPECT_EQ(server.engine().RequestAck(), XmppReturn::Ok);
  EXPECT_EQ(server.TakeOutput(), kRequest);
  EXPECT_EQ(server.engine().State(), EngineState::Open);
}

// What lands on the stream as a stanza counts, as the server counts it: an element built
// without a namespace is printed into the stream's default one.
TEST(StreamManagementTest, StanzasCountAsTheServerSeesThem) {
  struct Case {
    const char* name;
    QualifiedName element;
    size_t counted;
  } cases[] = {
      {"message", QualifiedName(kQnMessage), 1},
      {"iq without a namespace", QualifiedName("", "iq"), 1},
      {"presence without a namespace", QualifiedName("", "presence"), 1},
      {"other element", QualifiedName("", "body"), 0},
      {"other namespace", QualifiedName("urn:x", "message"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    LogInEnabled(server);
    ASSERT_EQ(server.engine().Send(XmlElement(c.element)), XmppReturn::Ok);
    EXPECT_EQ(server.engine().UnackedStanzas(), c.counted);
    // The server's count agrees.
    server.Feed("<a xmlns='urn:xmpp:sm:3' h='" + std::to_string(c.counted) + "'/>");
    EXPECT_EQ(server.engine().State(), EngineState::Open);
  }
}

TEST(StreamManagementTest, AcknowledgementOutsideWhatWasSentEndsTheStream) {
  struct Case {
    const char* name;
    std::string ack;
    std::string error;  // what our stream error says
  } cases[] = {
      {"more than sent", "<a xmlns='urn:xmpp:sm:3' h='3'/>",
       "<handled-count-too-high xmlns=\"urn:xmpp:sm:3\" h=\"3\" send-count=\"2\"/>"},
      {"below the last", "<a xmlns='urn:xmpp:sm:3' h='1'/><a xmlns='urn:xmpp:sm:3' h='0'/>",
       "<handled-count-too-high xmlns=\"urn:xmpp:sm:3\" h=\"0\" send-count=\"2\"/>"},
      {"no count", "<a xmlns='urn:xmpp:sm:3'/>", ""},
      {"not a count", "<a xmlns='urn:xmpp:sm:3' h='-1'/>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    LogInEnabled(server);
    server.engine().Send(*Message("m1"));
    server.engine().Send(*Message("m2"));
    server.TakeOutput();
    server.Feed(c.ack);
    EXPECT_EQ(server.TakeOutput(),
              "<stream:error><undefined-condition "
              "xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/>" +
                  c.error + "</stream:error></stream:stream>");
    EXPECT_EQ(server.engine().LastError(nullptr), EngineError::StreamError);
    EXPECT_EQ(server.transport_closes, 1);
  }
}

TEST(StreamManagementTest, UnacknowledgedStanzasAreBounded) {
  ScriptedServer server;
  StreamManagementSettings settings;
  settings.max_unacked_bytes = 2 * Printed("m1").size();
  server.engine().SetStreamManagement(settings);
  LogInEnabled(server);
  EXPECT_EQ(server.engine().Send(*Message("m1")), XmppReturn::Ok);
  EXPECT_EQ(server.engine().Send(*Message("m2")), XmppReturn::Ok);
  EXPECT_EQ(server.engine().Send(*Message("m3")), XmppReturn::QueueFull);
  // A refused stanza is not sent, and what is not a stanza still goes.
  EXPECT_EQ(server.engine().SendText(" "), XmppReturn::Ok);
  EXPECT_EQ(server.TakeOutput(), Printed("m1") + Printed("m2") + " ");
  server.Feed("<a xmlns='urn:xmpp:sm:3' h='1'/>");
  EXPECT_EQ(server.engine().Send(*Message("m3")), XmppReturn::Ok);
  EXPECT_EQ(server.engine().State(), EngineState::Open);
}

TEST(StreamManagementTest, RefusedEnableForgetsWhatWasKept) {
  ScriptedServer server;
  LogIn(server);
  server.engine().Send(*Message("m1"));
  EXPECT_EQ(server.engine().UnackedStanzas(), 1u);
  server.Feed(
      "<failed xmlns='urn:xmpp:sm:3'><unexpected-request "
      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>");
  EXPECT_EQ(server.engine().UnackedStanzas(), 0u);
  EXPECT_FALSE(server.engine().StreamManagementEnabled());
  EXPECT_EQ(server.engine().RequestAck(), XmppReturn::BadState);
  EXPECT_EQ(server.engine().Resumption(), nullptr);
  // Requests of a server that has it off are not answered.
  server.TakeOutput();
  server.Feed("<r xmlns='urn:xmpp:sm:3'/>");
  EXPECT_EQ(server.TakeOutput(), "");
}

TEST(StreamManagementTest, ResumptionCarriesTheSession) {
  ScriptedServer server;
  LogIn(server);
  server.engine().Send(*Message("m1"));
  // Enabled without a resume: nothing to resume, but the unacknowledged stanza is told.
  server.Feed("<enabled xmlns='urn:xmpp:sm:3'/>");
  std::unique_ptr<StreamResumption> plain = server.engine().Resumption();
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->resumable());
  EXPECT_EQ(plain->unacked, std::vector<std::string>{Printed("m1")});

  ScriptedServer resumable;
  LogInEnabled(resumable);
  resumable.Feed("<message><body>1</body></message>");
  resumable.engine().Send(*Message("m1"));
  resumable.engine().OnConnectionClosed(104);
  std::unique_ptr<StreamResumption> resumption = resumable.engine().Resumption();
  ASSERT_NE(resumption, nullptr);
  EXPECT_EQ(resumption->id, "sm-1");
  EXPECT_EQ(resumption->max_seconds, 30);
  EXPECT_EQ(resumption->inbound_count, 1u);
  EXPECT_EQ(resumption->outbound_acked, 0u);
  EXPECT_EQ(resumption->unacked, std::vector<std::string>{Printed("m1")});
  EXPECT_EQ(resumption->bound_jid.ToString(), kBoundJid);
  EXPECT_EQ(resumption->session_values.at("summoner_name"), "Sum One");
  std::vector<std::unique_ptr<XmlElement>> stanzas = resumption->UnackedStanzas();
  ASSERT_EQ(stanzas.size(), 1u);
  EXPECT_EQ(stanzas[0]->Name(), kQnMessage);
  EXPECT_EQ(stanzas[0]->GetAttribute(kQnId), "m1");
}

// Whatever was printed on the stream reads back: an error reply copies the attributes of the
// request it answers, and the server's stream root declares the "stream" prefix for them.
TEST(StreamManagementTest, EveryUnacknowledgedStanzaReadsBack) {
  ScriptedServer server;
  LogInEnabled(server);
  server.Feed(
      "<iq type='get' id='q1' from='sum9@arx.test/x' stream:p='1'><query xmlns='urn:x' "
      "xml:lang='en'/></iq>");
  server.engine().Send(*Message("m1"));
  server.engine().OnConnectionClosed(104);
  std::unique_ptr<StreamResumption> left = server.engine().Resumption();
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(left->unacked.size(), 2u);
  std::vector<std::unique_ptr<XmlElement>> stanzas = left->UnackedStanzas();
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_EQ(stanzas[0]->GetAttribute(QualifiedName(kNsStream, "p")), "1");
  EXPECT_EQ(stanzas[0]->GetAttribute(kQnType), "error");

  // A refused resume gives both back.
  auto closed = std::make_shared<StreamResumption>(*left);
  ScriptedServer again;
  again.engine().SetResumption(closed);
  again.engine().Open();
  again.Feed(ServerHeader() + SaslFeatures());
  again.Feed(SaslSuccess());
  again.Feed(ServerHeader() + BindFeaturesWithSm());
  again.Feed("<failed xmlns='urn:xmpp:sm:3'/>");
  again.Feed(BindResult("0"));
  again.Feed(SessionResult("1"));
  ASSERT_EQ(again.engine().GetResumeOutcome(), ResumeOutcome::kRefused);
  std::vector<std::string> returned;
  for (const auto& stanza : again.engine().TakeReturnedStanzas())
    returned.push_back(stanza->GetAttribute(kQnId));
  EXPECT_EQ(returned, (std::vector<std::string>{"q1", "m1"}));
}

// A resumption as a closed connection leaves it: `count` stanzas acknowledged up to `acked`,
// then m1, m2, m3 unacknowledged; 5 stanzas handled from the server.
std::shared_ptr<StreamResumption> Closed(uint32_t acked) {
  auto resumption = std::make_shared<StreamResumption>();
  resumption->id = "sm-1";
  resumption->inbound_count = 5;
  resumption->outbound_acked = acked;
  resumption->unacked = {Printed("m1"), Printed("m2"), Printed("m3")};
  resumption->bound_jid = Jid(kBoundJid);
  resumption->session_values["summoner_name"] = "Sum One";
  return resumption;
}

// A new engine with the resumption logs in up to the point where it resumes or binds; the
// stanza "new" was sent during the login. Returns what it wrote in place of the bind.
std::string LogInResuming(ScriptedServer& server, std::shared_ptr<StreamResumption> resumption,
                          const std::string& bind_features = BindFeaturesWithSm()) {
  server.engine().SetStreamManagement(AckEvery(100));
  server.engine().SetResumption(std::move(resumption));
  server.engine().Open();
  server.engine().Send(*Message("new"));
  server.Feed(ServerHeader() + SaslFeatures());
  server.Feed(SaslSuccess());
  server.TakeOutput();
  server.Feed(ServerHeader() + bind_features);
  return server.TakeOutput();
}

TEST(StreamManagementTest, ResumedSessionGoesOnWithoutBinding) {
  struct Case {
    const char* name;
    uint32_t acked;  // the old connection's count at its last acknowledgement
    std::string h;   // what the server says it handled
    std::string resent;
  } cases[] = {
      {"none seen", 7, "7", Printed("m1") + Printed("m2") + Printed("m3")},
      {"some seen", 7, "9", Printed("m3")},
      {"all seen", 7, "10", ""},
      // Counts wrap at 2^32.
      {"across the wrap", 0xFFFFFFFE, "0", Printed("m3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Recorder recorder;
    server.engine().RegisterStanzaHandler(&recorder, 3);
    EXPECT_EQ(LogInResuming(server, Closed(c.acked)),
              "<resume xmlns=\"urn:xmpp:sm:3\" h=\"5\" previd=\"sm-1\"/>");
    EXPECT_EQ(server.engine().State(), EngineState::Opening);
    // What the server sends again after <resumed> counts on from the old count.
    server.Feed("<resumed xmlns='urn:xmpp:sm:3' h='" + c.h + "' previd='sm-1'/>" +
                "<message><body>again</body></message><r xmlns='urn:xmpp:sm:3'/>");
    EXPECT_EQ(server.engine().State(), EngineState::Open);
    EXPECT_EQ(server.engine().GetResumeOutcome(), ResumeOutcome::kResumed);
    EXPECT_TRUE(server.engine().StreamManagementEnabled());
    EXPECT_EQ(server.engine().BoundJid().ToString(), kBoundJid);
    EXPECT_EQ(server.engine().SessionValue("summoner_name"), "Sum One");
    EXPECT_EQ(server.TakeOutput(), c.resent + Printed("new") + kRequest + Ack(6));
    EXPECT_EQ(recorder.names, std::vector<std::string>{"message"});
    EXPECT_TRUE(server.engine().TakeReturnedStanzas().empty());
    // The server's count of ours goes on past the resent ones.
    size_t unacked = server.engine().UnackedStanzas();
    uint32_t all = static_cast<uint32_t>(std::stoul(c.h)) + static_cast<uint32_t>(unacked);
    server.Feed("<a xmlns='urn:xmpp:sm:3' h='" + std::to_string(all) + "'/>");
    EXPECT_EQ(server.engine().UnackedStanzas(), 0u);
    EXPECT_EQ(server.engine().State(), EngineState::Open);
    // Only two ids of the counter went to a login: none.
    EXPECT_EQ(server.engine().NewId(), "0");
  }
}

TEST(StreamManagementTest, RefusedResumeBindsAFreshSessionAndReturnsTheRest) {
  struct Case {
    const char* name;
    std::string answer;  // to <resume>; empty when the server offers no stream management
    std::vector<std::string> returned;
  } cases[] = {
      {"failed",
       "<failed xmlns='urn:xmpp:sm:3'><item-not-found "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>",
       {"m1", "m2", "m3"}},
      {"failed with a count", "<failed xmlns='urn:xmpp:sm:3' h='8'/>", {"m2", "m3"}},
      {"failed with a count beyond", "<failed xmlns='urn:xmpp:sm:3' h='11'/>", {"m1", "m2", "m3"}},
      {"not offered", "", {"m1", "m2", "m3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    bool offered = !c.answer.empty();
    std::string sent =
        LogInResuming(server, Closed(7), offered ? BindFeaturesWithSm() : BindFeatures());
    if (offered) {
      EXPECT_EQ(sent, "<resume xmlns=\"urn:xmpp:sm:3\" h=\"5\" previd=\"sm-1\"/>");
      server.Feed(c.answer);
      sent = server.TakeOutput();
    }
    EXPECT_EQ(sent, ClientBind("0"));
    server.Feed(BindResult("0"));
    server.Feed(SessionResult("1"));
    ASSERT_EQ(server.engine().State(), EngineState::Open);
    EXPECT_EQ(server.engine().GetResumeOutcome(), ResumeOutcome::kRefused);
    std::vector<std::string> returned;
    for (const auto& stanza : server.engine().TakeReturnedStanzas()) {
      returned.push_back(stanza->GetAttribute(kQnId));
    }
    EXPECT_EQ(returned, c.returned);
    EXPECT_TRUE(server.engine().TakeReturnedStanzas().empty());  // taken once
    std::string output = server.TakeOutput();
    EXPECT_EQ(output, ClientSession("1") + (offered ? kEnable : "") + Printed("new"));
  }
}

TEST(StreamManagementTest, InvalidResumedCountFailsTheLogin) {
  ScriptedServer server;
  LogInResuming(server, Closed(7));
  server.Feed("<resumed xmlns='urn:xmpp:sm:3' h='11' previd='sm-1'/>");
  EXPECT_EQ(server.engine().LastError(nullptr), EngineError::BindNegotiation);
  EXPECT_EQ(server.engine().State(), EngineState::Closed);
}

TEST(StreamManagementTest, LinkLostDuringTheResumeLeavesItToResumeAgain) {
  ScriptedServer server;
  LogInResuming(server, Closed(7));
  server.engine().OnConnectionClosed(104);
  std::unique_ptr<StreamResumption> again = server.engine().Resumption();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, "sm-1");
  EXPECT_EQ(again->inbound_count, 5u);
  EXPECT_EQ(again->outbound_acked, 7u);
  // The stanza sent during the failed login joins the old ones.
  EXPECT_EQ(again->unacked, (std::vector<std::string>{Printed("m1"), Printed("m2"), Printed("m3"),
                                                      Printed("new")}));

  // Refused, and lost before the fresh session came up: nothing to resume, everything to tell.
  ScriptedServer refused;
  LogInResuming(refused, Closed(7));
  refused.Feed("<failed xmlns='urn:xmpp:sm:3'/>");
  refused.engine().OnConnectionClosed(104);
  std::unique_ptr<StreamResumption> told = refused.engine().Resumption();
  ASSERT_NE(told, nullptr);
  EXPECT_FALSE(told->resumable());
  EXPECT_EQ(told->unacked, (std::vector<std::string>{Printed("m1"), Printed("m2"), Printed("m3"),
                                                     Printed("new")}));

  // Without a resumption, what waited for a login that never finished is told too.
  ScriptedServer fresh;
  fresh.engine().Open();
  fresh.engine().Send(*Message("lost"));
  fresh.engine().OnConnectionClosed(104);
  std::unique_ptr<StreamResumption> lost = fresh.engine().Resumption();
  ASSERT_NE(lost, nullptr);
  EXPECT_FALSE(lost->resumable());
  EXPECT_EQ(lost->unacked, std::vector<std::string>{Printed("lost")});
}

TEST(StreamManagementTest, CountsAreWrittenModulo2To32) {
  auto resumption = Closed(0);
  resumption->inbound_count = 0xFFFFFFFF;
  ScriptedServer server;
  LogInResuming(server, resumption);
  server.Feed("<resumed xmlns='urn:xmpp:sm:3' h='3'/>");
  server.TakeOutput();
  server.Feed("<message><body>wraps</body></message><r xmlns='urn:xmpp:sm:3'/>");
  EXPECT_EQ(server.TakeOutput(), Ack(0));
}

TEST(StreamManagementTest, CountsParseAsUnsigned32BitDecimals) {
  struct Case {
    const char* text;
    std::optional<uint32_t> count;
  } cases[] = {{"0", 0},
               {"4294967295", 0xFFFFFFFF},
               {"4294967296", std::nullopt},
               {"-1", std::nullopt},
               {"", std::nullopt},
               {"12a", std::nullopt},
               {" 1", std::nullopt},
               {"+1", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(StreamManagement::ParseCount(c.text), c.count) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace arx::xmpp::testing
