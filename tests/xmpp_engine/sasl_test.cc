/*
 * Follows a login's credentials from their holders to the text sent to the server. The crypt
 * string classes hold the password, the mechanisms turn it or a token into an auth element, and
 * XmppAuth picks a mechanism from the server's offer and creates it. StartPreAuth comes first in
 * these tests, since it supplies the account, password, mechanism name and token that the later
 * calls work from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/engine/base64.h"
#include "xmpp/engine/crypt_string_impl.h"
#include "xmpp/engine/sasl_plain_mechanism.h"
#include "xmpp/engine/sasl_token_mechanism.h"
#include "xmpp/engine/secret_crypt_string_impl.h"
#include "xmpp/engine/xmpp_auth.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// Bad Base64 yields a marker that matches no expected message, so the comparison fails with a
// readable text.
std::string DecodedAuthText(const XmlElement& auth) {
  return Base64::Decode(auth.GetText()).value_or("<not base64>");
}

TEST(CryptStringTest, EmptyHolder) {
  EmptyCryptStringImpl empty;
  EXPECT_EQ(empty.Length(), 0u);
  // Filled with 'x' so that the terminator is seen to be written even when there is nothing to
  // copy.
  char buffer[2] = {'x', 'x'};
  empty.CopyTo(buffer, true);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(empty.EscapedText(), "");
  EXPECT_EQ(empty.Clone()->Length(), 0u);
  // Starts with content to show that CopyToBytes replaces what the vector held and does not
  // append.
  std::vector<uint8_t> bytes = {1, 2, 3};
  empty.CopyToBytes(&bytes);
  EXPECT_TRUE(bytes.empty());
}

TEST(CryptStringTest, SecretHolderCopiesAndClonesWithoutShowingItself) {
  SecretCryptStringImpl secret("p@ss");
  auto clone = secret.Clone();
  ASSERT_EQ(clone->Length(), 4u);
  // Four characters and the terminator that the true argument asks for.
  char buffer[5];
  clone->CopyTo(buffer, true);
  EXPECT_STREQ(buffer, "p@ss");
  std::vector<uint8_t> bytes;
  secret.CopyToBytes(&bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "p@ss");
  EXPECT_EQ(secret.EscapedText(), "****");
}

// The clear message is a zero byte, the user, a zero byte and the password. The expected strings
// give their length because the zeros would otherwise end the literal: "\0alice.smith\0Secret" is
// 1 + 11 + 1 + 6 = 19 bytes. Only the user name is lowered; the password keeps its case.
TEST(SaslPlainMechanismTest, AuthCarriesZeroUserZeroPassword) {
  struct Case {
    std::string user;
    std::string password;
    std::string expected;  // the clear message
  };
  const Case cases[] = {
      {"u", "p", std::string("\0u\0p", 4)},
      // The user name is sent as prepared: lowered in the ASCII range.
      {"Alice.Smith", "Secret", std::string("\0alice.smith\0Secret", 19)},
      {"", "", std::string("\0\0", 2)},
      // Longer than the first scratch buffer, so it has to grow.
      {"sum123456789", std::string(100, 'x'),
       std::string("\0sum123456789\0", 14) + std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    Jid user(c.user, "arx.test", "");
    SecretCryptStringImpl password(c.password);
    SaslPlainMechanism plain(c.user.empty() ? Jid() : user, password);
    EXPECT_EQ(plain.Name(), "PLAIN");
    auto auth = plain.BuildAuth();
    ASSERT_NE(auth, nullptr);
    EXPECT_TRUE(auth->Name() == kQnSaslAuth);
    EXPECT_EQ(auth->GetAttribute(kQnMechanism), "PLAIN");
    EXPECT_EQ(auth->GetAttribute(kQnXmlns), kNsSasl);
    EXPECT_EQ(DecodedAuthText(*auth), c.expected) << c.user;
  }
}

// PLAIN says everything in its first message, so there is nothing to answer a challenge with and
// the exchange is given up.
TEST(SaslPlainMechanismTest, ChallengeIsAnsweredWithAbort) {
  SaslPlainMechanism plain(Jid("u@arx.test"), EmptyCryptStringImpl());
  XmlElement challenge(kQnSaslChallenge);
  auto answer = plain.AnswerChallenge(challenge);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->ToString(), "<abort xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
}

// Unlike PLAIN, the payload has no user name and no zero separators: it is the Base64 of the token
// alone.
TEST(SaslTokenMechanismTest, AuthCarriesTheTokenBytesOnly) {
  SaslTokenMechanism token(kTokenMechanismName, "eyJ0b2tlbiI6MX0.sig");
  EXPECT_EQ(token.Name(), "X-Orvo-OSA");
  auto auth = token.BuildAuth();
  EXPECT_EQ(auth->ToString(),
            "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"X-Orvo-OSA\">" +
                Base64::Encode("eyJ0b2tlbiI6MX0.sig") + "</auth>");
  auto answer = token.AnswerChallenge(XmlElement(kQnSaslChallenge));
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->Name() == kQnSaslAbort);
}

struct ChoiceCase {
  std::string configured;  // mechanism given to StartPreAuth
  std::vector<std::string> offered;
  std::string expected;
};

class XmppAuthChoiceTest : public testing::TestWithParam<ChoiceCase> {};

// The configured mechanism wins wherever it stands in the offer, then PLAIN, and an empty string
// means nothing fits. The flag passed as the second argument changes nothing in these rows.
TEST_P(XmppAuthChoiceTest, ChoosesConfiguredTokenThenPlain) {
  const ChoiceCase& c = GetParam();
  XmppAuth auth;
  auth.StartPreAuth(Jid("u@arx.test"), "chat.arx.test:5223", EmptyCryptStringImpl(), c.configured,
                    "tok");
  EXPECT_EQ(auth.ChooseMechanism(c.offered, false), c.expected);
  EXPECT_EQ(auth.ChooseMechanism(c.offered, true), c.expected);
}

// Names match by exact case: an offered "plain" is not PLAIN, and the lower-case token name is not
// chosen even when it is both configured and offered.
INSTANTIATE_TEST_SUITE_P(
    Offers, XmppAuthChoiceTest,
    testing::Values(ChoiceCase{"X-Orvo-OSA", {"PLAIN", "X-Orvo-OSA"}, "X-Orvo-OSA"},
                    ChoiceCase{"X-Orvo-OSA", {"PLAIN"}, "PLAIN"},
                    ChoiceCase{"", {"X-Orvo-OSA", "PLAIN"}, "PLAIN"},
                    ChoiceCase{"", {"X-Orvo-OSA"}, ""}, ChoiceCase{"", {"plain", "DIGEST-MD5"}, ""},
                    ChoiceCase{"x-orvo-osa", {"x-orvo-osa", "X-Orvo-OSA"}, ""},
                    ChoiceCase{"X-Orvo-OSA", {}, ""}));

TEST(XmppAuthTest, PreAuthFinishesAtOnceAndRaisesAuthDone) {
  struct Receiver : net::SignalReceiver {
    int calls = 0;
    void OnDone() { ++calls; }
  } receiver;
  XmppAuth auth;
  // Connected before the start, because the signal is raised inside StartPreAuth and a later
  // receiver would miss it.
  auth.AuthDone().Connect(&receiver, &Receiver::OnDone);
  EXPECT_FALSE(auth.IsDone());
  auth.StartPreAuth(Jid("u@arx.test"), "", SecretCryptStringImpl("pw"), "X-Orvo-OSA", "tok");
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_TRUE(auth.IsDone());
  EXPECT_TRUE(auth.IsAuthorized());
  EXPECT_FALSE(auth.HadError());
  EXPECT_EQ(auth.ErrorCode(), 0);
  EXPECT_EQ(auth.ChallengeData().code, 0);
  EXPECT_EQ(auth.MechanismName(), "X-Orvo-OSA");
  EXPECT_EQ(auth.Token(), "tok");
}

// Each mechanism gets its own secret: the token mechanism carries "tok", PLAIN the lowered user
// name and the password. Names with other case or of unsupported mechanisms give null, so callers
// have to check.
TEST(XmppAuthTest, CreatesTheMechanismsItChooses) {
  XmppAuth auth;
  auth.StartPreAuth(Jid("User@Arx.Test"), "", SecretCryptStringImpl("pw"), "X-Orvo-OSA", "tok");
  auto token = auth.CreateMechanism("X-Orvo-OSA");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(DecodedAuthText(*token->BuildAuth()), "tok");
  auto plain = auth.CreateMechanism("PLAIN");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(DecodedAuthText(*plain->BuildAuth()), std::string("\0user\0pw", 8));
  EXPECT_EQ(auth.CreateMechanism("plain"), nullptr);
  EXPECT_EQ(auth.CreateMechanism("SCRAM-SHA-1"), nullptr);
}

// "AAA=" is two zero bytes, the PLAIN message with an empty user and an empty password. The token
// is not put in the password's place.
TEST(XmppAuthTest, TokenLoginOfferedOnlyPlainSendsEmptyCredentials) {
  XmppAuth auth;
  auth.StartPreAuth(Jid(), "", EmptyCryptStringImpl(), "X-Orvo-OSA", "tok");
  std::string choice = auth.ChooseMechanism({"PLAIN"}, true);
  ASSERT_EQ(choice, "PLAIN");
  EXPECT_EQ(auth.CreateMechanism(choice)->BuildAuth()->GetText(), "AAA=");
}

}  // namespace
}  // namespace arx::xmpp
