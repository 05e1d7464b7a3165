// The texts that other layers show for states, errors, return codes and
// stanza error conditions.
#include <gtest/gtest.h>

#include <string>

#include "xmpp/engine/engine_error.h"
#include "xmpp/engine/engine_state.h"
#include "xmpp/engine/stanza_error_condition.h"
#include "xmpp/engine/xmpp_return.h"

namespace arx::xmpp {
namespace {

// A value outside the named states, here 17, gives an empty text, so a caller can show the result
// without checking the state first.
TEST(EngineTextsTest, EngineStates) {
  const std::pair<EngineState, std::string> cases[] = {
      {EngineState::Nonexistent, "Nonexistent state"},
      {EngineState::Initial, "Initial state"},
      {EngineState::Opening, "Exchanging stream headers, authenticating and so on"},
      {EngineState::Open, "Authenticated and bound"},
      {EngineState::Closed, "Session closed, possibly due to error"},
      {static_cast<EngineState>(17), ""},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(EngineStateText(state), text);
}

// The codes are written as numbers and cast, so the test pins the enum's values along with the
// texts: moving an enumerator that has a text would put that text at another code and fail. 0 has
// an empty text, and so has 14, the first number past the last text at 13.
TEST(EngineTextsTest, EngineErrors) {
  const std::pair<int, std::string> cases[] = {
      {0, ""},
      {1, "Malfored XML or encoding error"},
      {2, "XMPP stream error"},
      {3, "XMPP version error"},
      {4, "User is not authorized"},
      {5, "TLS could not be negotiatied"},
      {6, "Authentication could not be negotiated"},
      {7, "Resource or session binding could not be negotiated"},
      {8, "Connection closed by output handler"},
      {9, "XML stream document closed"},
      {10, "Socket error"},
      {11, "Network related timeout"},
      {12, "Connection throttled by a login rate limiter"},
      {13, "Problems with establishing SSL connection"},
      {14, ""},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(EngineErrorText(static_cast<EngineError>(code)), text) << code;
  }
}

// Named enumerators are used here, so this pins the texts but not the numbers behind them. The
// comparison is exact: whoever changes a text has to change it here too.
TEST(EngineTextsTest, ReturnCodes) {
  const std::pair<XmppReturn, std::string> cases[] = {
      {XmppReturn::Ok, "OK"},
      {XmppReturn::BadArgument, "Bad argument"},
      {XmppReturn::BadState, "Bad state"},
      {XmppReturn::Pending, "Pending"},
      {XmppReturn::Unexpected, "Unexpected"},
      {XmppReturn::NotYetImplemented, "Not yet implemented"},
      {XmppReturn::QueueFull, "Queue full"},
      {XmppReturn::TooLarge, "Too large"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(XmppReturnText(code), text);
}

// Each number from 0 to 20 is tied to a condition, a type and a code together. The code alone does
// not identify a condition: 404 belongs to 6, 11 and 14, of which 11 has the type wait and the
// others cancel.
TEST(EngineTextsTest, StanzaErrorConditions) {
  struct Row {
    int value;
    std::string condition, type, code;
  };
  const Row rows[] = {
      {0, "bad-request", "modify", "400"},
      {1, "conflict", "cancel", "409"},
      {2, "feature-not-implemented", "cancel", "501"},
      {3, "forbidden", "auth", "403"},
      {4, "gone", "modify", "302"},
      {5, "internal-server-error", "wait", "500"},
      {6, "item-not-found", "cancel", "404"},
      {7, "jid-malformed", "modify", "400"},
      {8, "not-acceptable", "cancel", "406"},
      {9, "not-allowed", "cancel", "405"},
      {10, "payment-required", "auth", "402"},
      {11, "recipient-unavailable", "wait", "404"},
      {12, "redirect", "modify", "302"},
      {13, "registration-required", "auth", "407"},
      {14, "remote-server-not-found", "cancel", "404"},
      {15, "remote-server-timeout", "wait", "502"},
      {16, "resource-constraint", "wait", "500"},
      {17, "service-unavailable", "cancel", "503"},
      {18, "subscription-required", "auth", "407"},
      {19, "undefined-condition", "wait", "500"},
      {20, "unexpected-request", "wait", "400"},
  };
  for (const Row& row : rows) {
    const StanzaErrorInfo* info = FindStanzaErrorInfo(static_cast<StanzaErrorCondition>(row.value));
    // Ends the test at a missing row, because the checks below read through the pointer.
    ASSERT_NE(info, nullptr) << row.value;
    EXPECT_EQ(info->condition, row.condition);
    EXPECT_EQ(info->type, row.type);
    EXPECT_EQ(info->code, row.code);
  }
  // 21 and -1 lie just outside the table on either side, so a lookup that guards only one end
  // fails here.
  EXPECT_EQ(FindStanzaErrorInfo(static_cast<StanzaErrorCondition>(21)), nullptr);
  EXPECT_EQ(FindStanzaErrorInfo(static_cast<StanzaErrorCondition>(-1)), nullptr);
}

}  // namespace
}  // namespace arx::xmpp
