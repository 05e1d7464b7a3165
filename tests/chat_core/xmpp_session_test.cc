// The session's traffic filters: credentials never reach the trace, and the
// SASL failure condition is read from what the service sends.
#include "chat/core/xmpp_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace arx::chat {
namespace {

// The name becomes the test's suffix, so it must be unique within its table and hold only letters,
// digits or underscores.
struct MaskCase {
  const char* name;
  std::string text;
  std::string expected;
};

class MaskCredentialsTest : public ::testing::TestWithParam<MaskCase> {};

// The size check also guards the table: an expected text with the wrong number of asterisks fails
// even if the mask agrees with it.
TEST_P(MaskCredentialsTest, CredentialTextIsMaskedWithTheSameLength) {
  const MaskCase& c = GetParam();
  std::string masked = XmppSession::MaskCredentials(c.text);
  EXPECT_EQ(masked, c.expected);
  EXPECT_EQ(masked.size(), c.text.size());
}

// Only character data inside auth is replaced, one asterisk per character. In SpansLines, 4
// characters, the CR LF and 4 more give 10 asterisks. A child tag is kept while the text on both
// sides is masked, and a missing end tag masks up to the end of the text. The name must match in
// full, so authx is left alone, and a self-closing auth must not start masking what follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskCredentialsTest,
    ::testing::Values(
        MaskCase{
            "OneLine",
            "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AHN1bQBw</auth>",
            "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">********</auth>"},
        MaskCase{"SpansLines", "<auth mechanism=\"X-Orvo-OSA\">dG9r\r\nZW4=</auth>",
                 "<auth mechanism=\"X-Orvo-OSA\">**********</auth>"},
        MaskCase{"CarriesAChild", "<auth mechanism=\"PLAIN\">c2Vj<x/>cmV0</auth>",
                 "<auth mechanism=\"PLAIN\">****<x/>****</auth>"},
        MaskCase{"UnclosedToTheEnd", "<auth mechanism=\"PLAIN\">c2VjcmV0",
                 "<auth mechanism=\"PLAIN\">********"},
        MaskCase{"TwoElements", "<auth>YQ==</auth><auth>Yg==</auth>",
                 "<auth>****</auth><auth>****</auth>"},
        MaskCase{"OtherElementsUntouched", "<authx>keep</authx><message><body>hi</body></message>",
                 "<authx>keep</authx><message><body>hi</body></message>"},
        MaskCase{"EmptyAuth", "<auth mechanism=\"PLAIN\"/><presence/>",
                 "<auth mechanism=\"PLAIN\"/><presence/>"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  std::string chunk;
  // An empty string means a failure element without a child, nullopt that no failure element was
  // found. The two must not be merged.
  std::optional<std::string> expected;
};

class FailureConditionTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureConditionTest, FirstChildOfTheFailureNamesTheCondition) {
  EXPECT_EQ(XmppSession::FailureCondition(GetParam().chunk), GetParam().expected);
}

// The input is a raw chunk, not one well-formed document: it may hold an element before the
// failure, or end with a stream end tag that was never opened in it. The condition is the first
// child's name, so the text element after it is ignored. Malformed input gives nullopt, just like
// a chunk holding only success.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureConditionTest,
    ::testing::Values(
        FailureCase{
            "Bare",
            "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><token-expired/></failure>",
            "token-expired"},
        FailureCase{"WithText",
                    "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><not-authorized/>"
                    "<text xml:lang=\"en\">Invalid username or password</text></failure>",
                    "not-authorized"},
        FailureCase{"FollowedByStreamEnd",
                    "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><account-disabled/>"
                    "<text>off</text></failure></stream:stream>",
                    "account-disabled"},
        FailureCase{"AfterAnotherElement",
                    "<challenge xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"
                    "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><aborted/></failure>",
                    "aborted"},
        FailureCase{"EmptyFailure", "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>", ""},
        FailureCase{"NoFailure", "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>",
                    std::nullopt},
        FailureCase{"Garbage", "<<<>>>", std::nullopt}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace arx::chat
