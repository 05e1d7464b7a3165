// The client over real TLS against a development chat service: CTest runs these tests against
// Prosody with our service modules and again against a standard ejabberd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dev_service.h"
#include "fault_relay.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/base64.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/stream_management.h"
#include "xmpp/engine/xmpp_engine.h"
#include "xmpp/tasks/xmpp_task.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"
#include "xmpp_connection.h"

namespace arx::xmpp::testing {
namespace {

class XmppClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(DevService::Load(&service_, &error)) << error;
    TrustAuthority(service_.ca_file);
  }

  // The client trusts OpenSSL's default store, which this points at one authority.
  static void TrustAuthority(const std::string& file) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }

  static std::unique_ptr<XmlElement> Message(const std::string& to, const std::string& id,
                                             const std::string& body) {
    return XmlElement::ParseElement("<message xmlns='jabber:client' type='chat' to='" + to +
                                    "' id='" + id + "'><body>" + body + "</body></message>");
  }

  DevService service_;
};

using Stanzas = std::vector<std::unique_ptr<XmlElement>>;

// Keeps a copy of every stanza of one kind ("message", "presence", "iq") that reaches the client.
class StanzaCatcher : public XmppTask {
 public:
  StanzaCatcher(XmppTaskParentInterface* parent, XmppConnection* connection, std::string kind,
                Stanzas* stanzas)
      : XmppTask(parent), connection_(connection), kind_(std::move(kind)), stanzas_(stanzas) {}

  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != kind_) return false;
    QueueStanza(stanza);
    return true;
  }

 protected:
  int ProcessStart() override {
    while (const XmlElement* stanza = NextStanza()) {
      std::lock_guard<std::mutex> lock(connection_->mutex());
      stanzas_->push_back(std::make_unique<XmlElement>(*stanza));
    }
    connection_->Notify();
    return STATE_BLOCKED;
  }

 private:
  XmppConnection* connection_;
  std::string kind_;
  Stanzas* stanzas_;
};

// Starts a catcher for each kind as soon as the connection opens. The lists must outlive the
// connection (declare them before it): its thread can still catch a stanza while it closes.
void CatchOnOpen(XmppConnection* connection,
                 std::vector<std::pair<std::string, Stanzas*>> catchers) {
  connection->on_state = [=](XmppClient* client, EngineState state) {
    if (state != EngineState::Open) return;
    for (const auto& [kind, stanzas] : catchers)
      (new StanzaCatcher(client, connection, kind, stanzas))->Start();
  };
}

void Send(XmppConnection* connection, const std::string& stanza) {
  connection->RunOnThread([&] {
    std::unique_ptr<XmlElement> element = XmlElement::ParseElement(stanza);
    ASSERT_NE(element, nullptr) << stanza;
    ASSERT_EQ(connection->pump()->Client()->SendStanza(*element), XmppReturn::Ok);
  });
}

std::vector<std::string> Ids(const Stanzas& stanzas) {
  std::vector<std::string> ids;
  for (const auto& stanza : stanzas) ids.push_back(stanza->GetAttribute(kQnId));
  return ids;
}

// The first child element with this local name, whatever its namespace.
const XmlElement* ChildNamed(const XmlElement* element, const std::string& local_part) {
  if (element == nullptr) return nullptr;
  for (const XmlElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->Name().LocalPart() == local_part) return child;
  }
  return nullptr;
}

TEST_F(XmppClientTest, PlainLoginOpensWithTheRequestedResource) {
  XmppConnection connection;
  connection.Start(XmppConnection::Settings(service_, 0));
  ASSERT_TRUE(connection.WaitForState(EngineState::Open));
  EXPECT_EQ(connection.States(),
            (std::vector<EngineState>{EngineState::Opening, EngineState::Open}));
  EXPECT_EQ(connection.BoundJid(), service_.accounts[0].first + "@" + service_.domain + "/QS");
  EXPECT_TRUE(connection.ClosedReports().empty());
  // Raw-output listeners see the authentication, but with its credential masked.
  std::string output;
  for (const XmppConnection::Traffic& t : connection.TrafficLog()) {
    if (!t.input) output += t.bytes;
  }
  const std::string password = service_.LoginPassword(0);
  std::string plain = std::string(1, '\0') + service_.accounts[0].first + '\0' + password;
  EXPECT_EQ(output.find(Base64::Encode(plain)), std::string::npos);
  EXPECT_EQ(output.find(password), std::string::npos);
  EXPECT_NE(output.find("mechanism=\"PLAIN\">" + std::string(Base64::Encode(plain).size(), '*') +
                        "</auth>"),
            std::string::npos)
      << output;
}

TEST_F(XmppClientTest, WrongPasswordClosesWithNotAuthorized) {
  XmppConnection connection;
  ConnectionSettings settings = XmppConnection::Settings(service_, 0);
  settings.password = std::make_unique<SecretCryptStringImpl>("not-the-password");
  connection.Start(settings);
  ASSERT_TRUE(connection.WaitForState(EngineState::Closed));
  std::vector<XmppConnection::Closed> closed = connection.ClosedReports();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.front().error, EngineError::NotAuthorized);
  std::vector<EngineState> states = connection.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), EngineState::Open), 0);
  std::string input = connection.RawInput();
  EXPECT_NE(input.find("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"), std::string::npos)
      << input;
  EXPECT_NE(input.find("not-authorized"), std::string::npos) << input;
}

TEST_F(XmppClientTest, UntrustedAuthorityFailsUnlessSelfSignedIsAllowed) {
  TrustAuthority(service_.other_ca_file);
  for (bool allow_self_signed : {false, true}) {
    SCOPED_TRACE(allow_self_signed ? "allowSelfSigned" : "verified");
    XmppConnection connection;
    ConnectionSettings settings = XmppConnection::Settings(service_, 0);
    settings.allowSelfSigned = allow_self_signed;
    connection.Start(settings);
    if (allow_self_signed) {
      EXPECT_TRUE(connection.WaitForState(EngineState::Open));
      EXPECT_TRUE(connection.ClosedReports().empty());
    } else {
      ASSERT_TRUE(connection.WaitForState(EngineState::Closed, 10))
          << "states seen: " << connection.States().size();
      std::vector<XmppConnection::Closed> closed = connection.ClosedReports();
      ASSERT_FALSE(closed.empty());
      EXPECT_EQ(closed.front().error, EngineError::SslFailure);
      std::vector<EngineState> states = connection.States();
      EXPECT_EQ(std::count(states.begin(), states.end(), EngineState::Open), 0);
      EXPECT_EQ(connection.RawInput(), "");  // nothing got through TLS
    }
  }
}

// A server that dies drops the connection without a word: the transport's close ends the
// session with SslFailure.
TEST_F(XmppClientTest, ServerKilledDuringASessionClosesWithSslFailure) {
  XmppConnection connection;
  connection.Start(XmppConnection::Settings(service_, 0));
  ASSERT_TRUE(connection.WaitForState(EngineState::Open));
  ASSERT_TRUE(service_.Run("kill"));
  bool failed = connection.WaitForClosed(EngineError::SslFailure);
  ASSERT_TRUE(service_.Run("start"));  // for the tests that follow
  EXPECT_TRUE(failed);
  std::vector<XmppConnection::Closed> reports = connection.ClosedReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().error, EngineError::SslFailure);
  EXPECT_EQ(reports.back().error, EngineError::SslFailure);
}

// A stopping server first sends a stream error and then closes the connection. Which of the two
// the client sees first is a race: the stream error closes the engine, which ends the client
// task and deletes the socket, so the transport close may never be read. Either way the first
// Closed names what happened, and any transport close after it reports SslFailure.
TEST_F(XmppClientTest, ServerStoppedDuringASessionClosesTheConnection) {
  XmppConnection connection;
  connection.Start(XmppConnection::Settings(service_, 0));
  ASSERT_TRUE(connection.WaitForState(EngineState::Open));
  ASSERT_TRUE(service_.Run("stop"));
  bool closed = connection.WaitForState(EngineState::Closed);
  ASSERT_TRUE(service_.Run("start"));  // for the tests that follow
  ASSERT_TRUE(closed);
  std::vector<XmppConnection::Closed> reports = connection.ClosedReports();
  ASSERT_FALSE(reports.empty());
  EngineError first = reports.front().error;
  if (first == EngineError::StreamError) {
    EXPECT_NE(connection.RawInput().find("system-shutdown"), std::string::npos)
        << connection.RawInput();
  } else {
    EXPECT_EQ(first, EngineError::SslFailure);
  }
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].error, EngineError::SslFailure) << "report " << i;
  }
}

TEST_F(XmppClientTest, StanzaSentDuringLoginLeavesAfterTheSessionResult) {
  Stanzas received;
  XmppConnection connection;
  ConnectionSettings settings = XmppConnection::Settings(service_, 0);
  std::string self = settings.user + "@" + settings.domain + "/QS";
  connection.on_state = [&](XmppClient* client, EngineState state) {
    if (state == EngineState::Opening) {
      client->Engine()->Send(*Message(self, "early", "sent while logging in"));
    } else if (state == EngineState::Open) {
      (new StanzaCatcher(client, &connection, "message", &received))->Start();
    }
  };
  connection.Start(settings);
  ASSERT_TRUE(connection.WaitForState(EngineState::Open));
  // Sent to itself, so arriving back shows it reached the server.
  ASSERT_TRUE(connection.WaitFor([&] { return !received.empty(); })) << connection.RawInput();
  EXPECT_EQ(received.front()->GetAttribute(kQnId), "early");

  std::vector<XmppConnection::Traffic> traffic = connection.TrafficLog();
  int session_request = -1, session_result = -1, early = -1;
  std::string session_id;
  for (size_t i = 0; i < traffic.size(); ++i) {
    const std::string& bytes = traffic[i].bytes;
    if (!traffic[i].input && bytes.find("xmpp-session") != std::string::npos &&
        session_request < 0) {
      session_request = static_cast<int>(i);
      size_t at = bytes.find("id=\"");
      ASSERT_NE(at, std::string::npos) << bytes;
      session_id = bytes.substr(at + 4, bytes.find('"', at + 4) - at - 4);
    }
    if (traffic[i].input && session_request >= 0 && session_result < 0 &&
        bytes.find("id='" + session_id + "'") != std::string::npos) {
      session_result = static_cast<int>(i);
    }
    if (!traffic[i].input && bytes.find("id=\"early\"") != std::string::npos && early < 0) {
      early = static_cast<int>(i);
    }
  }
  ASSERT_GE(session_request, 0);
  ASSERT_GE(session_result, 0);
  ASSERT_GE(early, 0);
  EXPECT_GT(early, session_result);
}

TEST_F(XmppClientTest, TwoAccountsExchangeAMessage) {
  Stanzas received;
  XmppConnection sender, receiver;
  CatchOnOpen(&receiver, {{"message", &received}});
  receiver.Start(XmppConnection::Settings(service_, 1));
  sender.Start(XmppConnection::Settings(service_, 0));
  ASSERT_TRUE(receiver.WaitForState(EngineState::Open));
  ASSERT_TRUE(sender.WaitForState(EngineState::Open));

  std::string to = receiver.BoundJid();
  sender.RunOnThread([&] {
    ASSERT_EQ(sender.pump()->Client()->SendStanza(*Message(to, "hello-1", "hello")),
              XmppReturn::Ok);
  });
  ASSERT_TRUE(receiver.WaitFor([&] { return !received.empty(); })) << receiver.RawInput();
  EXPECT_EQ(Ids(received), std::vector<std::string>{"hello-1"});
  EXPECT_NE(receiver.RawInput().find("from='" + sender.BoundJid() + "'"), std::string::npos);
}

constexpr char kNsForward[] = "urn:xmpp:forward:0";
constexpr char kNsMuc[] = "http://jabber.org/protocol/muc";
constexpr char kNsMucUser[] = "http://jabber.org/protocol/muc#user";

// A one-to-one message of an account reaches the account's other resource as a carbon from the
// account's own bare address, whichever way it went: with carbons the client enabled by itself
// once discovery listed them, or that the test asked for with the client's own request off.
struct CarbonCase {
  const char* name;
  bool sent;         // the account's first resource sent the message; else it got it
  bool client_asks;  // the other resource's client enables carbons; else the test does
};

class CarbonsTest : public XmppClientTest, public ::testing::WithParamInterface<CarbonCase> {};

TEST_P(CarbonsTest, CopyReachesTheOtherResourceFromTheOwnBareAddress) {
  const CarbonCase& c = GetParam();
  Stanzas copies, first_results, other_results;
  XmppConnection first, other, peer;
  CatchOnOpen(&first, {{"iq", &first_results}});
  CatchOnOpen(&other, {{"message", &copies}, {"iq", &other_results}});
  ConnectionSettings other_settings = XmppConnection::Settings(service_, 0);
  other_settings.resource = "Other";
  other_settings.enableCarbons = c.client_asks;
  other.Start(other_settings);
  first.Start(XmppConnection::Settings(service_, 0));
  peer.Start(XmppConnection::Settings(service_, 1));
  ASSERT_TRUE(other.WaitForState(EngineState::Open));
  ASSERT_TRUE(first.WaitForState(EngineState::Open));
  ASSERT_TRUE(peer.WaitForState(EngineState::Open));

  // A standard server copies only between available resources: each resource of the account
  // announces itself, then sends a request and waits for its answer, which comes after the
  // server has taken both.
  auto announce = [&](XmppConnection* connection, Stanzas* results, const std::string& request) {
    Send(connection, "<presence xmlns='jabber:client'/>");
    Send(connection, "<iq xmlns='jabber:client' id='ready' " + request + "</iq>");
    ASSERT_TRUE(connection->WaitFor([&] {
      return !results->empty() && results->back()->GetAttribute(kQnId) == "ready";
    })) << connection->RawInput();
    ASSERT_EQ(results->back()->GetAttribute(kQnType), "result") << connection->RawInput();
  };
  const std::string ping = "type='get' to='" + service_.domain + "'><ping xmlns='urn:xmpp:ping'/>";
  ASSERT_NO_FATAL_FAILURE(announce(&first, &first_results, ping));
  if (c.client_asks) {
    XmppClient::CarbonsState carbons = XmppClient::CarbonsState::kOff;
    ASSERT_TRUE(other.WaitOnThread([&](XmppClient* client) {
      carbons = client->Carbons();
      return carbons != XmppClient::CarbonsState::kOff &&
             carbons != XmppClient::CarbonsState::kRequested;
    })) << other.RawInput();
    ASSERT_EQ(carbons, XmppClient::CarbonsState::kEnabled) << other.RawInput();
  }
  ASSERT_NO_FATAL_FAILURE(announce(
      &other, &other_results,
      c.client_asks ? ping : std::string("type='set'><enable xmlns='") + kNsCarbons + "'/>"));

  const std::string id = std::string("carbon-") + c.name;
  XmppConnection* from = c.sent ? &first : &peer;
  std::string to = c.sent ? peer.BoundJid() : first.BoundJid();
  Send(from, "<message xmlns='jabber:client' type='chat' to='" + to + "' id='" + id +
                 "'><body>copied</body></message>");
  ASSERT_TRUE(other.WaitFor([&] { return !copies.empty(); })) << other.RawInput();

  const XmlElement& copy = *copies.front();
  EXPECT_EQ(copy.GetAttribute(kQnFrom), service_.accounts[0].first + "@" + service_.domain);
  EXPECT_EQ(copy.GetAttribute(kQnTo), other.BoundJid());
  const XmlElement* direction =
      copy.FindChild(QualifiedName(kNsCarbons, c.sent ? "sent" : "received"));
  ASSERT_NE(direction, nullptr) << other.RawInput();
  const XmlElement* forwarded = direction->FindChild(QualifiedName(kNsForward, "forwarded"));
  // Our service forwards the copy without a namespace of its own, which makes it read as the
  // forwarding one; a standard server keeps jabber:client.
  const XmlElement* original = ChildNamed(forwarded, "message");
  ASSERT_NE(original, nullptr) << other.RawInput();
  EXPECT_EQ(original->GetAttribute(kQnId), id);
  EXPECT_EQ(original->GetAttribute(kQnFrom), from->BoundJid());
  EXPECT_EQ(original->GetAttribute(kQnTo), to);
  const XmlElement* body = ChildNamed(original, "body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->GetText(), "copied");
}

// Names the cases in test listings.
void PrintTo(const CarbonCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Directions, CarbonsTest,
                         ::testing::Values(CarbonCase{"Sent", true, false},
                                           CarbonCase{"Received", false, false},
                                           CarbonCase{"SentByTheClientsRequest", true, true},
                                           CarbonCase{"ReceivedByTheClientsRequest", false, true}));

// A peer that wraps a message in a carbon of its own making cannot make it come from the
// player's bare address, the only sender whose carbons the chat layer takes: the server either
// refuses it or delivers it from the peer's own address.
TEST_F(XmppClientTest, ForgedCarbonOfAPeerNeverComesFromTheOwnBareAddress) {
  Stanzas received;
  XmppConnection player, peer;
  CatchOnOpen(&player, {{"message", &received}});
  player.Start(XmppConnection::Settings(service_, 0));
  peer.Start(XmppConnection::Settings(service_, 1));
  ASSERT_TRUE(player.WaitForState(EngineState::Open));
  ASSERT_TRUE(peer.WaitForState(EngineState::Open));
  const std::string own = service_.accounts[0].first + "@" + service_.domain;
  const std::string to = player.BoundJid();
  Send(&peer, std::string("<message xmlns='jabber:client' type='chat' to='") + to +
                  "' id='forged'><received xmlns='" + kNsCarbons + "'><forwarded xmlns='" +
                  kNsForward + "'><message xmlns='jabber:client' type='chat' from='" + own +
                  "/phone' to='" + to + "' id='inner'><body>forged</body></message></forwarded>" +
                  "</received></message>");
  // The streams are ordered: once the next message is there, the forged one came or never will.
  Send(&peer, Message(to, "after", "after")->ToString());
  ASSERT_TRUE(player.WaitFor([&] {
    return !received.empty() && received.back()->GetAttribute(kQnId) == "after";
  })) << player.RawInput();
  std::lock_guard<std::mutex> lock(player.mutex());
  for (const auto& message : received) {
    EXPECT_NE(Jid(message->GetAttribute(kQnFrom)).Bare().ToString(), own) << message->ToString();
    EXPECT_EQ(message->GetAttribute(kQnFrom), peer.BoundJid()) << message->ToString();
  }
}

// Whether the room's presence carries the status `code`.
bool HasStatus(const XmlElement& presence, const std::string& code) {
  const XmlElement* x = presence.FindChild(QualifiedName(kNsMucUser, "x"));
  if (x == nullptr) return false;
  for (const XmlElement* status = x->FindChild(QualifiedName(kNsMucUser, "status"));
       status != nullptr; status = status->NextSiblingNamed(QualifiedName(kNsMucUser, "status"))) {
    if (status->GetAttribute(QualifiedName("", "code")) == code) return true;
  }
  return false;
}

// The presence of occupant `address` (room@domain/nick) with the room's user data; the
// joiner's own carries status 110.
const XmlElement* Occupant(const Stanzas& presences, const std::string& address, bool own) {
  for (const auto& presence : presences) {
    if (presence->GetAttribute(kQnFrom) != address || presence->HasAttribute(kQnType)) continue;
    const XmlElement* x = presence->FindChild(QualifiedName(kNsMucUser, "x"));
    if (x == nullptr || x->FindChild(QualifiedName(kNsMucUser, "item")) == nullptr) continue;
    if (HasStatus(*presence, "110") == own) return presence.get();
  }
  return nullptr;
}

// Joining a room on each room domain the client uses: the joiner gets its own presence and that
// of the occupant already there, each from the room under the occupant's nick, and the occupant
// learns of the joiner the same way.
TEST_F(XmppClientTest, RoomJoinAnnouncesOccupantsUnderTheirNicks) {
  ASSERT_FALSE(service_.room_domains.empty());
  Stanzas first_seen, second_seen, first_results;
  XmppConnection first, second;
  CatchOnOpen(&first, {{"presence", &first_seen}, {"iq", &first_results}});
  CatchOnOpen(&second, {{"presence", &second_seen}});
  first.Start(XmppConnection::Settings(service_, 0));
  second.Start(XmppConnection::Settings(service_, 1));
  ASSERT_TRUE(first.WaitForState(EngineState::Open));
  ASSERT_TRUE(second.WaitForState(EngineState::Open));

  const std::string first_nick = "Ravenholt", second_nick = "Mira Sol";
  for (size_t n = 0; n < service_.room_domains.size(); ++n) {
    SCOPED_TRACE(service_.room_domains[n]);
    // A room of this run only: a room another test left behind would have other occupants.
    std::string room = "join-" + std::to_string(getpid()) + "-" + std::to_string(n) + "@" +
                       service_.room_domains[n];
    auto join = [&](XmppConnection* connection, const std::string& nick) {
      Send(connection, "<presence xmlns='jabber:client' to='" + room + "/" + nick + "'><x xmlns='" +
                           kNsMuc + "'/></presence>");
    };
    join(&first, first_nick);
    const XmlElement* created = nullptr;
    ASSERT_TRUE(first.WaitFor([&] {
      created = Occupant(first_seen, room + "/" + first_nick, true);
      return created != nullptr;
    })) << first.RawInput();
    if (HasStatus(*created, "201")) {
      // A server that keeps a new room locked until its owner configures it (Prosody as
      // shipped): the owner takes the default configuration, as a client makes an instant room.
      const std::string id = "instant-" + std::to_string(n);
      Send(&first, "<iq xmlns='jabber:client' type='set' id='" + id + "' to='" + room +
                       "'><query xmlns='http://jabber.org/protocol/muc#owner'><x "
                       "xmlns='jabber:x:data' type='submit'/></query></iq>");
      ASSERT_TRUE(first.WaitFor([&] {
        for (const auto& iq : first_results)
          if (iq->GetAttribute(kQnId) == id) return iq->GetAttribute(kQnType) == "result";
        return false;
      })) << first.RawInput();
    }
    join(&second, second_nick);
    ASSERT_TRUE(second.WaitFor([&] {
      return Occupant(second_seen, room + "/" + second_nick, true) != nullptr &&
             Occupant(second_seen, room + "/" + first_nick, false) != nullptr;
    })) << second.RawInput();
    EXPECT_TRUE(first.WaitFor([&] {
      return Occupant(first_seen, room + "/" + second_nick, false) != nullptr;
    })) << first.RawInput();
  }
}

// ---------------------------------------------------------------------------
// Stream management, resumption and liveness, with a relay of ours between client and server.

using arx::testing::FaultRelay;
using namespace std::chrono_literals;

// Occurrences of `needle` in `text`.
size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::string RawOutput(XmppConnection& connection) {
  std::string all;
  for (const XmppConnection::Traffic& t : connection.TrafficLog()) {
    if (!t.input) all += t.bytes;
  }
  return all;
}

// A tick time after anything heard, so that a probe asks.
std::chrono::steady_clock::time_point Later() { return std::chrono::steady_clock::now() + 1h; }

class LinkTest : public XmppClientTest {
 protected:
  void SetUp() override {
    XmppClientTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    relay_ = FaultRelay::Start(service_.tls_port, &error);
    ASSERT_NE(relay_, nullptr) << error;
  }

  ConnectionSettings ThroughRelay(size_t account) {
    ConnectionSettings settings = XmppConnection::Settings(service_, account);
    settings.serverAddress = net::SocketAddress(service_.host, relay_->port());
    return settings;
  }

  static bool Enabled(XmppConnection& connection) {
    return connection.WaitOnThread(
        [](XmppClient* client) { return client->Engine()->StreamManagementEnabled(); });
  }

  // Asks for an acknowledgement and waits until it covers everything sent.
  static bool AllAcknowledged(XmppConnection& connection) {
    connection.RunOnThread([&] { connection.pump()->Client()->Engine()->RequestAck(); });
    return connection.WaitOnThread(
        [](XmppClient* client) { return client->Engine()->UnackedStanzas() == 0; });
  }

  static XmppClient::LivenessProbe Probe(XmppConnection& connection,
                                         std::chrono::milliseconds deadline) {
    XmppClient::LivenessProbe probe = XmppClient::LivenessProbe::kNotOpen;
    connection.RunOnThread(
        [&] { probe = connection.pump()->Client()->ProbeLiveness(deadline, Later()); });
    return probe;
  }

  // Waits until input arrived after `offset` bytes of it and contains `answer` there.
  static bool Answered(XmppConnection& connection, size_t offset, const std::string& answer) {
    return connection.WaitForTraffic([&](const std::string& input, const std::string&) {
      return input.size() > offset && input.find(answer, offset) != std::string::npos;
    });
  }

  // A probe of `kind` is answered (with `answer` in it) on the live link, which stays open;
  // once the relay stalls, the next probe goes unanswered and the link closes.
  void ExpectProbesNoticeAStall(XmppConnection& player, XmppClient::LivenessProbe kind,
                                const std::string& answer) {
    size_t heard = player.RawInput().size();
    ASSERT_EQ(Probe(player, 2000ms), kind);
    ASSERT_TRUE(Answered(player, heard, answer)) << player.RawInput();
    relay_->Stall();
    ASSERT_EQ(Probe(player, 1000ms), kind);
    ASSERT_TRUE(player.WaitForClosed(EngineError::SocketError));
    EXPECT_EQ(player.ClosedReports().front().subcode, ETIMEDOUT);
    EXPECT_GT(relay_->stats().bytes_held, 0u);  // the probe went into the void
  }

  std::unique_ptr<FaultRelay> relay_;
};

class StreamManagementWireTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (!HasFatalFailure() && !service_.stream_management) {
      GTEST_SKIP() << "this service offers no stream management";
    }
  }
};

TEST_F(StreamManagementWireTest, EnabledAndAcknowledgedBothWays) {
  Stanzas received;
  XmppConnection connection;
  CatchOnOpen(&connection, {{"message", &received}});
  connection.Start(XmppConnection::Settings(service_, 0));
  ASSERT_TRUE(connection.WaitForState(EngineState::Open));
  ASSERT_TRUE(Enabled(connection)) << connection.RawInput();
  const std::string self = connection.BoundJid();
  for (const char* id : {"sm-1", "sm-2", "sm-3"}) {
    Send(&connection, Message(self, id, "counted")->ToString());
  }
  ASSERT_TRUE(connection.WaitFor([&] { return received.size() == 3; })) << connection.RawInput();
  EXPECT_TRUE(AllAcknowledged(connection)) << connection.RawInput();
  // Every request of the server was answered.
  ASSERT_TRUE(connection.WaitForTraffic([](const std::string& input, const std::string& output) {
    return Count(input, "<r ") == Count(output, "<a xmlns=");
  })) << connection.RawInput();

  // The features the next layers look for: client state indication among the stream's,
  // pings among those of service discovery.
  bool csi = false, ping = false;
  ASSERT_TRUE(connection.WaitOnThread([&](XmppClient* client) {
    const XmlElement* features = client->Engine()->StreamFeatures();
    csi = features != nullptr && features->FindChild(QualifiedName("urn:xmpp:csi:0", "csi"));
    ping = client->HasServerFeature(kNsPing);
    return client->ServerFeaturesKnown();
  }));
  EXPECT_TRUE(csi);
  EXPECT_TRUE(ping);
}

TEST_F(StreamManagementWireTest, ResumeAfterAResetDeliversEveryStanzaOnceBothWays) {
  Stanzas at_peer, at_player, at_resumed;
  XmppConnection peer, player, resumed;
  CatchOnOpen(&peer, {{"message", &at_peer}});
  CatchOnOpen(&player, {{"message", &at_player}});
  CatchOnOpen(&resumed, {{"message", &at_resumed}});
  peer.Start(XmppConnection::Settings(service_, 1));
  player.Start(ThroughRelay(0));
  ASSERT_TRUE(peer.WaitForState(EngineState::Open));
  ASSERT_TRUE(player.WaitForState(EngineState::Open));
  ASSERT_TRUE(Enabled(player));
  const std::string to_peer = peer.BoundJid(), to_player = player.BoundJid();
  auto send = [&](XmppConnection* from, const std::string& to, const std::string& id) {
    Send(from, Message(to, id, "during the fault")->ToString());
  };
  send(&player, to_peer, "p1");
  send(&peer, to_player, "q1");
  ASSERT_TRUE(peer.WaitFor([&] { return at_peer.size() == 1; }));
  ASSERT_TRUE(player.WaitFor([&] { return at_player.size() == 1; }));
  ASSERT_TRUE(player.WaitOnThread([](XmppClient* client) {
    return client->Carbons() == XmppClient::CarbonsState::kEnabled;
  })) << player.RawInput();

  // The path goes deaf, both sides send on, then the connection is reset.
  relay_->Stall();
  send(&player, to_peer, "p2");
  send(&player, to_peer, "p3");
  send(&peer, to_player, "q2");
  send(&peer, to_player, "q3");
  relay_->Reset();
  ASSERT_TRUE(player.WaitForClosed(EngineError::SslFailure));
  std::shared_ptr<const StreamResumption> resumption = player.Resumption();
  ASSERT_NE(resumption, nullptr);
  ASSERT_TRUE(resumption->resumable());
  EXPECT_TRUE(resumption->server_features_known);
  EXPECT_TRUE(resumption->carbons_enabled);

  ConnectionSettings settings = ThroughRelay(0);
  settings.resumption = resumption;
  resumed.Start(settings);
  ASSERT_TRUE(resumed.WaitForState(EngineState::Open)) << resumed.RawInput();
  EXPECT_EQ(resumed.Outcome(), ResumeOutcome::kResumed);
  EXPECT_TRUE(resumed.ReturnedIds().empty());
  EXPECT_EQ(resumed.BoundJid(), to_player);
  // No bind, no session request, no second discovery, carbons as they were: the session goes
  // on.
  std::string output = RawOutput(resumed);
  EXPECT_EQ(output.find("xmpp-bind"), std::string::npos) << output;
  EXPECT_EQ(output.find("disco#info"), std::string::npos) << output;
  EXPECT_EQ(output.find(kNsCarbons), std::string::npos) << output;
  EXPECT_TRUE(resumed.WaitOnThread(
      [](XmppClient* client) { return client->Carbons() == XmppClient::CarbonsState::kEnabled; }));

  // One more each way: the streams are ordered, so a copy would have come before these.
  send(&resumed, to_peer, "p4");
  send(&peer, to_player, "q4");
  ASSERT_TRUE(peer.WaitFor([&] {
    return !at_peer.empty() && at_peer.back()->GetAttribute(kQnId) == "p4";
  })) << resumed.RawInput();
  ASSERT_TRUE(resumed.WaitFor([&] {
    return !at_resumed.empty() && at_resumed.back()->GetAttribute(kQnId) == "q4";
  })) << resumed.RawInput();
  EXPECT_EQ(Ids(at_peer), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_EQ(Ids(at_player), std::vector<std::string>{"q1"});
  EXPECT_EQ(Ids(at_resumed), (std::vector<std::string>{"q2", "q3", "q4"}));
}

TEST_F(StreamManagementWireTest, RefusedResumeHandsBackWhatWasNotAcknowledged) {
  XmppConnection player, again;
  player.Start(ThroughRelay(0));
  ASSERT_TRUE(player.WaitForState(EngineState::Open));
  ASSERT_TRUE(Enabled(player));
  const std::string self = player.BoundJid();
  Send(&player, Message(self, "before", "acknowledged")->ToString());
  ASSERT_TRUE(AllAcknowledged(player));
  relay_->Stall();
  Send(&player, Message(self, "lost-1", "never arrives")->ToString());
  Send(&player, Message(self, "lost-2", "never arrives")->ToString());
  relay_->Reset();
  ASSERT_TRUE(player.WaitForClosed(EngineError::SslFailure));
  std::shared_ptr<const StreamResumption> resumption = player.Resumption();
  ASSERT_NE(resumption, nullptr);
  ASSERT_TRUE(resumption->resumable());

  // A restarted service knows the session no more.
  bool restarted = service_.Run("restart");
  ASSERT_TRUE(restarted);
  ConnectionSettings settings = ThroughRelay(0);
  settings.resumption = resumption;
  again.Start(settings);
  ASSERT_TRUE(again.WaitForState(EngineState::Open)) << again.RawInput();
  EXPECT_EQ(again.Outcome(), ResumeOutcome::kRefused);
  EXPECT_EQ(again.ReturnedIds(), (std::vector<std::string>{"lost-1", "lost-2"}));
  // A fresh session: bound anew, with stream management enabled anew.
  EXPECT_EQ(again.BoundJid(), self);
  EXPECT_NE(RawOutput(again).find("xmpp-bind"), std::string::npos);
  EXPECT_TRUE(Enabled(again));
}

TEST_F(StreamManagementWireTest, StallIsNoticedByTheLivenessProbe) {
  XmppConnection player;
  player.Start(ThroughRelay(0));
  ASSERT_TRUE(player.WaitForState(EngineState::Open));
  ASSERT_TRUE(Enabled(player));
  ExpectProbesNoticeAStall(player, XmppClient::LivenessProbe::kAckRequested, "<a ");
}

// Against the development service started without stream management (its own fixture).
class NoStreamManagementTest : public LinkTest {};

TEST_F(NoStreamManagementTest, PingsProbeTheLink) {
  if (service_.stream_management) GTEST_SKIP() << "this service offers stream management";
  Stanzas received;
  XmppConnection player;
  CatchOnOpen(&player, {{"message", &received}});
  player.Start(ThroughRelay(0));
  ASSERT_TRUE(player.WaitForState(EngineState::Open));
  ASSERT_TRUE(
      player.WaitOnThread([](XmppClient* client) { return client->ServerFeaturesKnown(); }));
  bool ping = false, enabled = true;
  player.RunOnThread([&] {
    ping = player.pump()->Client()->HasServerFeature(kNsPing);
    enabled = player.pump()->Client()->Engine()->StreamManagementEnabled();
  });
  EXPECT_TRUE(ping);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(RawOutput(player).find("urn:xmpp:sm:3"), std::string::npos);
  // Messages flow as they always did.
  Send(&player, Message(player.BoundJid(), "plain", "no counting")->ToString());
  ASSERT_TRUE(player.WaitFor([&] { return received.size() == 1; }));
  ExpectProbesNoticeAStall(player, XmppClient::LivenessProbe::kPingSent, "ping_");
}

}  // namespace
}  // namespace arx::xmpp::testing
