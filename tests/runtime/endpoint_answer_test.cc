// A handler's answer reaches the host the same however it was made: as a value, straight
// from native records (SetNative), or as a native return value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/json_writer.h"
#include "binding/native_value.h"
#include "binding/type_builder.h"
#include "runtime/app_module.h"
#include "runtime/router.h"

namespace arx::runtime {
namespace {

using binding::BindingProperty;
using binding::BindingResult;

enum class Mood : int32_t { kCalm = 0, kHappy = 1 };

// Has one member for each kind of conversion compared here: a 64-bit number, text, an enum, a list
// and a flag registered with kFieldOmitDefault.
struct Pal {
  uint64_t id = 0;
  std::string name;
  Mood mood = Mood::kCalm;
  std::vector<std::string> tags;
  bool muted = false;
};

// Deliberately left out of RegisterApi, so that converting it fails.
struct Stranger {
  int a = 0;
};

// The second entry has a non-ASCII character and quotes that JSON must escape, next to an empty
// list. The third has an empty name and a list holding one empty string, which must not be
// mistaken for an empty list.
std::vector<Pal> Pals() {
  return {{7, "Ahri", Mood::kHappy, {"duo", "ranked"}, true},
          {8, "caf\xc3\xa9 \"quoted\"", Mood::kCalm, {}, false},
          {9, "", static_cast<Mood>(5), {""}, false}};  // a number without a name
}

// Serves the same list through four handlers that differ only in how the answer is made, so their
// JSON can be compared directly. A fifth handler covers a failed conversion.
class AnswerModule final : public AppModule {
 public:
  void RegisterApi() override {
    binding::RegisterEnum<Mood>(registry(), "Mood")
        .Value("calm", Mood::kCalm)
        .Value("happy", Mood::kHappy);
    binding::RegisterRecord<Pal>(registry(), "Pal")
        .Field("id", &Pal::id)
        .Field("name", &Pal::name)
        .Field("mood", &Pal::mood)
        .Field("tags", &Pal::tags)
        .Field("muted", &Pal::muted, "", binding::kFieldOmitDefault);
    // No function name is given here. It is made from the method and the path, so GET on /t/value
    // is later looked up as GetTValue.
    Router::Register(*this, HttpMethod::kGet, "/t/value", this, &AnswerModule::AsValue);
    Router::Register(*this, HttpMethod::kGet, "/t/native", this, &AnswerModule::AsNative);
    Router::Register(*this, HttpMethod::kGet, "/t/returned", this, &AnswerModule::Returned);
    Router::Register(*this, HttpMethod::kGet, "/t/tree", this, &AnswerModule::TreeAsNative);
    Router::Register(*this, HttpMethod::kGet, "/t/stranger", this, &AnswerModule::Stranger);
  }

  EndpointResult AsValue() {
    BindingResult value = binding::ToBindingProperty(Pals(), &registry());
    return EndpointResult::Value(value.TakeValue(), 203);
  }
  EndpointResult AsNative() {
    EndpointResult answer;
    // Set before SetNative, which must leave the status alone: the host is expected to see 203.
    answer.status = 203;
    EXPECT_TRUE(answer.SetNative(Pals(), &registry()).ok());
    return answer;
  }
  // A plain return value has no place for a status, so the response keeps the 0 it was initialized
  // with.
  std::vector<Pal> Returned() { return Pals(); }
  EndpointResult TreeAsNative() {
    BindingResult value = binding::ToBindingProperty(Pals(), &registry());
    EndpointResult answer;
    answer.status = 203;
    // SetNative takes an already converted tree as well as C++ records, and both must look the
    // same to the host.
    EXPECT_TRUE(answer.SetNative(value.value(), &registry()).ok());
    return answer;
  }
  EndpointResult Stranger() {
    EndpointResult answer = EndpointResult::Value(BindingProperty::String("kept"));
    // The qualified name is needed because the member function Stranger hides the struct of that
    // name inside this class. The failed call must leave "kept" as the answer.
    BindingResult failed = answer.SetNative(std::vector<::arx::runtime::Stranger>(2), &registry());
    EXPECT_EQ(failed.error(),
              "Couldn't convert native value because it's an unregistered "
              "structure.");
    return answer;
  }
};

class EndpointAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_.SetIdentity("arx-chat");
    module_.RegisterApi();
  }

  // The response's value as JSON, after the response's own release checks out.
  std::string Answer(const char* function, const char* path, uint32_t* status) {
    const binding::FunctionDescription* f = module_.registry().FindFunction(function);
    // EXPECT followed by a return, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_NE(f, nullptr) << function;
    if (!f) return "";
    NativeRequest request{};
    request.method = kNativeMethodGet;
    request.path = path;
    NativeResponse response{};
    response.free = &Router::FreeResponse;
    Router::Answer(module_, *f, request, &response);
    *status = response.status;
    // The value and the error text are read out before FreeResponse releases the response. Only
    // the independent JSON string is returned.
    BindingResult back = binding::FromNativeValue(response.value);
    EXPECT_TRUE(back.ok());
    std::string json = response.hasError ? std::string("error ") + response.error
                                         : binding::WriteJson(back.value());
    Router::FreeResponse(&response);
    return json;
  }

  AnswerModule module_;
};

TEST_F(EndpointAnswerTest, NativeAnswersReachTheHostAsValueAnswersDo) {
  uint32_t status = 0;
  const std::string expected = Answer("GetTValue", "/t/value", &status);
  EXPECT_EQ(status, 203u);
  // The value route is the yardstick for the others, so it is checked first: mood 1 is written by
  // its name, while 5 has no registered name and stays a number.
  EXPECT_NE(expected.find(R"("mood":"happy")"), std::string::npos) << expected;
  EXPECT_NE(expected.find(R"("mood":5)"), std::string::npos) << expected;
  struct Case {
    const char* function;
    const char* path;
  } cases[] = {{"GetTNative", "/t/native"}, {"GetTTree", "/t/tree"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(c.function, c.path, &status), expected) << c.function;
    EXPECT_EQ(status, 203u) << c.function;
  }
  EXPECT_EQ(Answer("GetTReturned", "/t/returned", &status), expected);
  EXPECT_EQ(status, 0u);
}

TEST_F(EndpointAnswerTest, AFailedNativeAnswerLeavesTheResultAsItWas) {
  uint32_t status = 0;
  EXPECT_EQ(Answer("GetTStranger", "/t/stranger", &status), R"("kept")");
}

// AnswerValue yields a tree from a plain value and from native form alike, and an error result
// passes on its message. No registry is needed to convert a tree, and its members come out by
// name: b is set first, but a is written first.
TEST(EndpointResultTest, AnswerValueReadsEitherForm) {
  EndpointResult plain = EndpointResult::Value(BindingProperty::String("x"));
  EXPECT_EQ(binding::WriteJson(plain.AnswerValue().value()), R"("x")");
  EndpointResult native;
  BindingProperty tree;
  tree["b"].SetSigned(-2);
  tree["a"].SetString("y");
  ASSERT_TRUE(native.SetNative(tree, nullptr).ok());
  EXPECT_EQ(binding::WriteJson(native.AnswerValue().value()), R"({"a":"y","b":-2})");
  EndpointResult failed = EndpointResult::Error(409, "no");
  EXPECT_EQ(failed.AnswerValue().error(), "no");
}

}  // namespace
}  // namespace arx::runtime
