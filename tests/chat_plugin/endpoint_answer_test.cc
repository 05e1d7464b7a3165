// How the chat back end's results become the API's answers.
#include "chat/plugin/endpoint_answer.h"

#include "gtest/gtest.h"

namespace arx::chat {
namespace {

using Orvo::Client::XmppResult;

// Not connected and conflict share 409, so a caller can tell them apart only by the text, which
// passes through unchanged.
TEST(EndpointAnswerTest, EachKindOfFailureHasItsStatusAndText) {
  struct Case {
    ChatError error;
    int32_t status;
  } cases[] = {
      {ChatError::kNotConnected, 409}, {ChatError::kNotFound, 404},  {ChatError::kInvalid, 400},
      {ChatError::kConflict, 409},     {ChatError::kForbidden, 403}, {ChatError::kLocked, 423},
      {ChatError::kTimeout, 408},      {ChatError::kRefused, 451},   {ChatError::kFailed, 500}};
  for (const Case& c : cases) {
    runtime::EndpointResult answer = FailureAnswer({c.error, "what went wrong"});
    // The enum is cast to a number so that a failing case can be identified in the output.
    EXPECT_EQ(answer.status, c.status) << static_cast<int>(c.error);
    EXPECT_EQ(answer.result.error(), "what went wrong");
  }
  EXPECT_TRUE(Answer(ChatResult<>()).result.ok());
}

// The cases sit on both sides of the limits: 400 and 599 are kept, while 399 and 600 become 500,
// as do 0 and 4.
TEST(EndpointAnswerTest, ResponseStatusIsTheCodeOnlyWhenItIsAnHttpError) {
  struct Case {
    uint32_t code;
    int32_t status;
  } cases[] = {{404, 404}, {400, 400}, {599, 599}, {0, 500},
               {4, 500},   {399, 500}, {600, 500}, {403, 403}};
  for (const Case& c : cases) {
    auto answer = ResultToResponse(XmppResult{false, c.code, "cancel", "gone", "text"});
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_FALSE(answer.result.ok());
    // The error text is the type, the condition and the text joined by spaces.
    EXPECT_EQ(answer.result.error(), "cancel gone text");
  }
  EXPECT_TRUE(ResultToResponse(XmppResult::Success()).result.ok());
}

// The service's failure answers as the service said it.
TEST(EndpointAnswerTest, ServiceFailuresAnswerWithTheServicesCode) {
  // FromService keeps the service's result inside the failure, so the status comes from its code
  // 403 and not from the fixed table of kinds.
  runtime::EndpointResult answer =
      FailureAnswer(ChatFailure::FromService(XmppResult{false, 403, "auth", "forbidden", "no"}));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.result.error(), "auth forbidden no");
}

}  // namespace
}  // namespace arx::chat
