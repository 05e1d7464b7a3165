// The client over real TLS against the development chat service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dev_service.h"
#include "xmpp/client/xmpp_client.h"
#include "xmpp/engine/base64.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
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

// Takes every chat message with a body and reports its id.
class MessageCatcher : public XmppTask {
 public:
  MessageCatcher(XmppTaskParentInterface* parent, XmppConnection* connection,
                 std::vector<std::string>* ids)
      : XmppTask(parent), connection_(connection), ids_(ids) {}

  bool HandleStanza(const XmlElement& stanza) override {
    if (stanza.Name().LocalPart() != "message") return false;
    QueueStanza(stanza);
    return true;
  }

 protected:
  int ProcessStart() override {
    while (const XmlElement* stanza = NextStanza()) {
      std::lock_guard<std::mutex> lock(connection_->mutex());
      ids_->push_back(stanza->GetAttribute(kQnId));
    }
    connection_->Notify();
    return STATE_BLOCKED;
  }

 private:
  XmppConnection* connection_;
  std::vector<std::string>* ids_;
};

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
  XmppConnection connection;
  ConnectionSettings settings = XmppConnection::Settings(service_, 0);
  std::string self = settings.user + "@" + settings.domain + "/QS";
  std::vector<std::string> received;
  connection.on_state = [&](XmppClient* client, EngineState state) {
    if (state == EngineState::Opening) {
      client->Engine()->Send(*Message(self, "early", "sent while logging in"));
    } else if (state == EngineState::Open) {
      (new MessageCatcher(client, &connection, &received))->Start();
    }
  };
  connection.Start(settings);
  ASSERT_TRUE(connection.WaitForState(EngineState::Open));
  // Sent to itself, so arriving back shows it reached the server.
  ASSERT_TRUE(connection.WaitFor([&] { return !received.empty(); })) << connection.RawInput();
  EXPECT_EQ(received.front(), "early");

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
  XmppConnection sender, receiver;
  std::vector<std::string> received;
  receiver.on_state = [&](XmppClient* client, EngineState state) {
    if (state == EngineState::Open) (new MessageCatcher(client, &receiver, &received))->Start();
  };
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
  EXPECT_EQ(received, std::vector<std::string>{"hello-1"});
  EXPECT_NE(receiver.RawInput().find("from='" + sender.BoundJid() + "'"), std::string::npos);
}

}  // namespace
}  // namespace arx::xmpp::testing
