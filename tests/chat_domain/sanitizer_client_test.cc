/*
 * Runs the client against an in-process service instead of a network one: the client's post
 * callback builds a JSON body, hands it to the service and turns the reply back into a response.
 * Each posted request is also kept in a list, so a test can tell an answer from the service from
 * one given out of memory by whether the list grew. Readiness exists twice, in the service's store
 * and in the inputs passed to the client, and the two fail at different points. The later tests
 * leave the service out: they compare two ways of reading an answer, and check how list helpers
 * put a batch of filtered texts back in place.
 */
#include "chat/domain/sanitizer_client.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "binding/native_conversion.h"
#include "binding/native_value.h"
#include "chat/core/chat_api_types_registration.h"
#include "chat/domain/chat_model_services.h"
#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "log_capture.h"
#include "null_chat_services.h"

namespace arx::chat {
namespace {

using namespace Orvo::Client::Api;

// The development host's sanitizer, called directly, with the word list and
// readiness in its store.
class SanitizerClientTest : public ::testing::Test {
 public:
  // Both readiness switches start on, so a test that wants a failure turns off just the one it is
  // about.
  SanitizerClientTest() {
    std::string error;
    EXPECT_TRUE(store_.LoadSeed(R"({"resources": {
      "/sanitizer/v1/status": {"ready": true},
      "/sanitizer/v1/words": ["darn"]}})",
                                &error))
        << error;
    inputs_.ready = true;
  }

  // Stands in for the transport: the client calls it through the callback given to its
  // constructor. A reply with status 400 or above becomes a Failure carrying the service's code
  // and error text, which the client's log line then shows.
  runtime::Outcome<SanitizeResponse> Post(const SanitizeRequest& request) {
    // Recorded before the service sees it, so a refused request counts as posted too.
    sent_.push_back(request);
    rapidjson::Document body;
    body.SetObject();
    rapidjson::Value texts(rapidjson::kArrayType);
    for (const std::string& text : request.texts) {
      // The allocator argument makes rapidjson copy the characters into the document, which then
      // owns them.
      texts.PushBack(rapidjson::Value(text.c_str(), body.GetAllocator()), body.GetAllocator());
    }
    body.AddMember("texts", texts, body.GetAllocator());
    devhost::CoreReply reply = core_.Handle("POST", "/sanitizer/v1/sanitize", &body);
    if (reply.status >= 400)
      return runtime::Outcome<SanitizeResponse>::Failure(reply.status, reply.error);
    SanitizeResponse response;
    response.modified = (*reply.value)["modified"].GetBool();
    // With the switch set, `texts` stays an unset optional, which differs from an answer holding
    // an empty list.
    if (!drop_texts_) {
      response.texts.emplace();
      for (const auto& text : (*reply.value)["texts"].GetArray()) {
        response.texts->push_back(text.GetString());
      }
    }
    return runtime::Outcome<SanitizeResponse>::Success(response);
  }

  devhost::CoreStore store_;
  // Must stay below `store_`, since members are initialised in declaration order and this one is
  // built from it.
  devhost::CoreService core_{store_};
  std::vector<SanitizeRequest> sent_;
  bool drop_texts_ = false;
  SanitizerInputs inputs_;
  // The callback captures `this`, so what a test changes in the fixture later, such as
  // `drop_texts_`, takes effect on the next post.
  SanitizerClient client_{[this](const SanitizeRequest& r) { return Post(r); }};
};

// Matching ignores case and covers repeats within a word: each listed word becomes one star per
// letter, so "darndarn" gives eight.
TEST_F(SanitizerClientTest, ListedWordsAreMaskedInEveryText) {
  SanitizeRequest request;
  request.texts = {"oh DARN it", "fine", "darndarn"};
  ASSERT_TRUE(client_.Sanitize(request, inputs_));
  EXPECT_EQ(request.texts, (std::vector<std::string>{"oh **** it", "fine", "********"}));
}

TEST_F(SanitizerClientTest, TextsStayUnfilteredWithOneLogLinePerFailure) {
  struct Case {
    const char* name;
    std::function<void(SanitizerClientTest&, SanitizeRequest&)> arrange;
    const char* log;  // nullptr: no line
    bool posted;
  };
  const Case cases[] = {
      {"debug switch off", [](auto& t, auto&) { t.inputs_.filtering_enabled = false; },
       "chat filtering disabled through debug settings - skipping sanitization for now", false},
      {"sanitizer not ready", [](auto& t, auto&) { t.inputs_.ready = false; },
       "chat sanitizer not ready - skipping sanitization for now", false},
      {"nothing to filter", [](auto&, auto& r) { r.texts.clear(); },
       "did not give any text to the sanitizer!", false},
      {"service refuses",
       [](auto& t, auto&) {
         // Replaces the status with an empty object, so `ready` is gone from the service while the
         // inputs still say ready. The client therefore posts and gets the 503.
         t.store_.Put("/sanitizer/v1/status",
                      devhost::CopyJson(rapidjson::Value(rapidjson::kObjectType)));
       },
       "failed to post to chat sanitizer, code 503 - Sanitizer is not ready", true},
      {"answer without texts", [](auto& t, auto&) { t.drop_texts_ = true; }, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SanitizerClientTest& t = *this;
    // The cases share one fixture and each changes it, so inputs, switch, request list and the
    // service's status are all put back before the next one.
    t.inputs_ = SanitizerInputs{};
    t.inputs_.ready = true;
    t.drop_texts_ = false;
    t.sent_.clear();
    std::string error;
    t.store_.LoadSeed(R"({"resources": {"/sanitizer/v1/status": {"ready": true}}})", &error);
    SanitizeRequest request;
    request.texts = {"darn"};
    c.arrange(t, request);
    // Taken after `arrange`, because one case empties the list and must be compared with that
    // empty list.
    std::vector<std::string> before = request.texts;
    testing::LogCapture log;
    // All cases use the same client and mostly the same text "darn". No case here succeeds, so
    // nothing is remembered and the later cases still reach the service.
    EXPECT_FALSE(client_.Sanitize(request, inputs_));
    EXPECT_EQ(request.texts, before);
    EXPECT_EQ(!sent_.empty(), c.posted);
    if (c.log) EXPECT_TRUE(log.Contains(1, c.log));
  }
}

TEST_F(SanitizerClientTest, FilterSwitchesDecideTheRemovalOfDisallowedCharacters) {
  struct Case {
    bool force, disabled;
    std::optional<bool> asked;
    bool expected;
  };
  // Forcing wins over the disabled switch, and so does an explicit request for removal. With
  // neither, removal follows the switch: on by default, off when the filter is disabled.
  for (const Case& c : {Case{false, false, {}, true}, Case{false, true, {}, false},
                        Case{true, true, {}, true}, Case{false, true, true, true}}) {
    inputs_.force_filter = c.force;
    inputs_.filter_disabled = c.disabled;
    inputs_.aggressive_scan = true;
    SanitizeRequest request;
    // A text of its own each time, which the client cannot have remembered.
    request.texts = {"x" + std::to_string(sent_.size())};
    request.removeDisallowedChars = c.asked;
    client_.Sanitize(request, inputs_);
    // `sent_.back()` belongs to this case only if the client really posted; a text answered from
    // memory would leave the previous case's request there.
    EXPECT_EQ(sent_.back().removeDisallowedChars, c.expected);
    EXPECT_EQ(sent_.back().aggressiveScan, true);
  }
}

// A message is refused when filtering would alter it. If the sanitizer isn't ready there is no
// verdict and the message passes, even one refused a moment earlier.
TEST_F(SanitizerClientTest, OnlyAChangedStatusMessageIsRefused) {
  EXPECT_TRUE(client_.RefusesStatusMessage("darn queue", inputs_));
  EXPECT_FALSE(client_.RefusesStatusMessage("good games", inputs_));
  EXPECT_TRUE(sent_.back().removeDisallowedChars.value_or(false));
  inputs_.ready = false;
  EXPECT_FALSE(client_.RefusesStatusMessage("darn queue", inputs_));
}

// A text filtered once is served from the sanitizer's answer, alone or in a batch, and only
// the texts it does not know are asked; a changed switch, Forget or an older answer ask anew.
TEST_F(SanitizerClientTest, EachTextIsAskedOnceUntilForgotten) {
  // A clock the test moves by hand. The client reads it through the captured reference, so answers
  // age only when a step adds time.
  std::chrono::steady_clock::time_point now{};
  SanitizerClient client([this](const SanitizeRequest& r) { return Post(r); },
                         [&now] { return now; });
  auto filter = [&](std::vector<std::string> texts) {
    SanitizeRequest request;
    request.texts = std::move(texts);
    bool modified = false;
    EXPECT_TRUE(client.Sanitize(request, inputs_, &modified));
    return std::make_pair(request.texts, modified);
  };
  using Texts = std::vector<std::string>;
  struct Step {
    const char* what;
    std::chrono::seconds later;
    Texts texts;
    bool filter_disabled;
    bool forget;
    size_t posts;  // the sanitizer's requests so far
    Texts asked;   // the texts of the last one
  };
  const std::chrono::seconds no_time{0};
  // The steps build on each other: `posts` is a running total, and where a step is served from
  // memory, `asked` still shows the request of an earlier step. Reordering or inserting one shifts
  // the numbers after it.
  const Step steps[] = {
      {"first time", no_time, {"darn it"}, false, false, 1, {"darn it"}},
      {"again a little later", std::chrono::seconds(10), {"darn it"}, false, false, 1, {"darn it"}},
      {"another text", no_time, {"fine"}, false, false, 2, {"fine"}},
      {"the first again", no_time, {"darn it"}, false, false, 2, {"fine"}},
      {"with the filter switched off", no_time, {"darn it"}, true, false, 3, {"darn it"}},
      // One answer is kept per text: the one under the other switch went.
      {"the switch back on", no_time, {"darn it"}, false, false, 4, {"darn it"}},
      {"known texts in a batch", no_time, {"darn it", "fine"}, false, false, 4, {"darn it"}},
      {"a batch with one new text",
       no_time,
       {"darn it", "oh darn", "fine"},
       false,
       false,
       5,
       {"oh darn"}},
      {"once the answer is old",
       SanitizerClient::kFreshFor,
       {"oh darn"},
       false,
       false,
       6,
       {"oh darn"}},
      {"after Forget", no_time, {"darn it", "fine"}, false, true, 7, {"darn it", "fine"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // "oh darn" was answered at 10 seconds and is asked for again exactly `kFreshFor` later, which
    // must post. An answer of that exact age is therefore already too old.
    now += step.later;
    inputs_.filter_disabled = step.filter_disabled;
    if (step.forget) client.Forget();
    auto [texts, modified] = filter(step.texts);
    EXPECT_EQ(sent_.size(), step.posts);
    EXPECT_EQ(sent_.back().texts, step.asked);
    ASSERT_EQ(texts.size(), step.texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string expected = step.texts[i];
      // Replacing the first match is enough, as no text in the steps holds the word twice.
      if (size_t at = expected.find("darn"); at != std::string::npos)
        expected.replace(at, 4, "****");
      EXPECT_EQ(texts[i], expected);
    }
    // `modified` has to be true for remembered answers as well, not just fresh ones. Only the step
    // with "fine" alone has nothing to mask.
    EXPECT_EQ(modified, step.texts != Texts{"fine"});
  }

  // Past kRemembered texts the oldest goes first.
  client.Forget();
  // The `<=` makes this one text more than the client keeps, which pushes out exactly "text 0".
  // The two checks below then ask for the newest, still known, and for the oldest, which needs a
  // new post.
  for (size_t i = 0; i <= SanitizerClient::kRemembered; ++i) filter({"text " + std::to_string(i)});
  size_t asked = sent_.size();
  filter({"text " + std::to_string(SanitizerClient::kRemembered)});
  EXPECT_EQ(sent_.size(), asked);
  filter({"text 0"});
  EXPECT_EQ(sent_.size(), asked + 1);

  // An answer without texts is not remembered: the next call asks again.
  drop_texts_ = true;
  SanitizeRequest failing;
  failing.texts = {"new text"};
  EXPECT_FALSE(client.Sanitize(failing, inputs_));
  drop_texts_ = false;
  // Counted after the failed call, which posted as well, so the one extra request belongs to the
  // retry.
  size_t before = sent_.size();
  auto [texts, modified] = filter({"new text"});
  EXPECT_EQ(sent_.size(), before + 1);
  EXPECT_EQ(texts, Texts{"new text"});
}

// The caller's views are not rewritten. The callback receives the index and new text of each entry
// that changed, and unchanged entries such as "fine" are not reported.
TEST_F(SanitizerClientTest, TextsReadInPlaceGetOnlyTheirChangesAndAskOnlyWhatIsUnknown) {
  std::vector<std::pair<size_t, std::string>> replaced;
  auto filter = [&](const std::vector<std::string_view>& texts) {
    replaced.clear();
    return client_.SanitizeViews(texts, inputs_, [&](size_t i, const std::string& filtered) {
      replaced.emplace_back(i, filtered);
    });
  };
  using Replaced = std::vector<std::pair<size_t, std::string>>;
  ASSERT_TRUE(filter({"fine", "oh darn", "fine too"}));
  EXPECT_EQ(replaced, (Replaced{{1, "oh ****"}}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_.back().texts, (std::vector<std::string>{"fine", "oh darn", "fine too"}));
  // Known texts are answered from memory, in any order; only the new one is asked.
  ASSERT_TRUE(filter({"darn that", "oh darn", "fine"}));
  // Remembered texts are reported before newly answered ones, so index 1 comes ahead of index 0.
  // Callers must go by the index and not by the order of calls.
  EXPECT_EQ(replaced, (Replaced{{1, "oh ****"}, {0, "**** that"}}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_.back().texts, (std::vector<std::string>{"darn that"}));
  // A failed answer changes nothing, and the list callers see it as before.
  drop_texts_ = true;
  // "oh darn" is already known, yet it isn't reported when asking for "darn again" fails.
  // Replacements have to wait until the whole batch is answered, or the caller would end up with a
  // half-filtered list.
  EXPECT_FALSE(filter({"oh darn", "darn again"}));
  EXPECT_TRUE(replaced.empty());
  drop_texts_ = false;
  inputs_.ready = false;
  // Readiness is checked ahead of memory, so even a known text fails here.
  EXPECT_FALSE(filter({"oh darn"}));
  EXPECT_TRUE(replaced.empty());
}

// The sanitizer's answer read from its interface form takes what the general assignment takes,
// the same way, and leaves every other shape to it.
TEST(ReadSanitizeResponseTest, ReadsWhatTheAssignmentReadsAndLeavesTheRest) {
  binding::BindingRegistry registry;
  RegisterChatApiTypes(registry);
  // The value borrows its characters; the string literals passed in outlive it. The cast is there
  // because the field is a non-const pointer.
  auto text = [](const char* t) {
    NativeValue v{};
    v.kind = kNativeStringBorrowed;
    v.u.str.data = const_cast<char*>(t);
    v.u.str.length = static_cast<uint32_t>(std::strlen(t));
    return v;
  };
  NativeValue flag{};
  flag.kind = kNativeBool;
  flag.u.boolean = 1;
  NativeValue number{};
  number.kind = kNativeSigned;
  number.u.i64 = 7;
  // The empty value in the middle tests that a gap among the texts is still read, and read the
  // same way on both paths.
  NativeValue items[] = {text("one"), NativeValue{}, text("th\0ree")};
  NativeValue mixed[] = {text("one"), number};
  // Borrows the array as well, so `items` and `mixed` must outlive the cases. The count is
  // separate, which lets one case use just the first element.
  auto list = [](NativeValue* values, uint32_t count) {
    NativeValue v{};
    v.kind = kNativeCollection;
    v.u.list.items = values;
    v.u.list.count = count;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<NativeField> fields;
    bool read;
  } cases[] = {
      {"texts and flag",
       {{const_cast<char*>("modified"), flag, 0}, {const_cast<char*>("texts"), list(items, 3), 0}},
       true},
      {"no texts", {{const_cast<char*>("modified"), flag, 0}}, true},
      {"empty members",
       {{const_cast<char*>("modified"), NativeValue{}, 0},
        {const_cast<char*>("texts"), NativeValue{}, 0}},
       true},
      {"an empty list", {{const_cast<char*>("texts"), list(nullptr, 0), 0}}, true},
      {"a number among the texts", {{const_cast<char*>("texts"), list(mixed, 2), 0}}, false},
      {"a flag as text", {{const_cast<char*>("modified"), text("true"), 0}}, false},
      {"another member",
       {{const_cast<char*>("level"), number, 0}, {const_cast<char*>("texts"), list(items, 1), 0}},
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeValue answer{};
    answer.kind = kNativeStructure;
    answer.u.record.fields = c.fields.data();
    answer.u.record.count = static_cast<uint32_t>(c.fields.size());
    SanitizeResponse direct;
    // A false result means the caller has to use the general assignment, so for those shapes there
    // is nothing to compare.
    ASSERT_EQ(ReadSanitizeResponse(answer, direct), c.read);
    if (!c.read) continue;
    SanitizeResponse general;
    binding::BindingResult value = binding::FromNativeValue(answer);
    ASSERT_TRUE(value.ok());
    ASSERT_TRUE(binding::AssignFromProperty(value.value(), general, &registry, "<result>").ok());
    EXPECT_EQ(direct.modified, general.modified);
    // Compares the optionals themselves, so an answer without texts and one with an empty list
    // must stay distinct on both paths.
    EXPECT_EQ(direct.texts, general.texts);
  }
  NativeValue not_a_record = text("no");
  SanitizeResponse untouched;
  EXPECT_FALSE(ReadSanitizeResponse(not_a_record, untouched));
}

// The plugin's services with only Sanitize doing anything: it hands back a
// fixed set of texts.
class ReplyingServices : public testing::NullChatServices {
 public:
  std::vector<std::string> reply;
  // Reports success whatever the count, so a false result from the list helpers comes from their
  // own check of the number of texts.
  bool Sanitize(SanitizeRequest& request) override {
    request.texts = reply;
    return true;
  }
};

// Texts go back by position, so a count that is off in either direction leaves no reliable match
// and none are applied. One reply is too short for two friends, the next too long, and only the
// exact count is written back.
TEST(SanitizeLists, ABatchWithTheWrongNumberOfTextsStaysUnfiltered) {
  ReplyingServices services;
  std::vector<FriendResource> friends(2);
  friends[0].statusMessage = "one";
  friends[1].statusMessage = "two";
  services.reply = {"1"};
  EXPECT_FALSE(SanitizeFriends(services, friends));
  EXPECT_EQ(friends[1].statusMessage, "two");
  services.reply = {"1", "2", "3"};
  EXPECT_FALSE(SanitizeFriends(services, friends));
  EXPECT_EQ(friends[0].statusMessage, "one");
  services.reply = {"1", "2"};
  EXPECT_TRUE(SanitizeFriends(services, friends));
  EXPECT_EQ(friends[1].statusMessage, "2");
}

// The status message in a friend's game data is filtered with it: sent once when it is the
// same text, at its own position after the friend's when it differs.
TEST(SanitizeLists, FriendsGameDataStatusIsFilteredInTheSameBatch) {
  ReplyingServices services;
  std::vector<FriendResource> friends(3);
  friends[0].statusMessage = "same";
  friends[0].arx["statusMsg"] = "same";
  friends[1].statusMessage = "shown";
  friends[1].arx["statusMsg"] = "other";
  friends[2].statusMessage = "plain";
  // Four texts for three friends: the first friend's two equal messages share one, the second
  // friend's differing ones take two, and the third has one.
  services.reply = {"SAME", "SHOWN", "OTHER", "PLAIN"};
  ASSERT_TRUE(SanitizeFriends(services, friends));
  EXPECT_EQ(friends[0].statusMessage, "SAME");
  EXPECT_EQ(friends[0].arx["statusMsg"], "SAME");
  EXPECT_EQ(friends[1].statusMessage, "SHOWN");
  EXPECT_EQ(friends[1].arx["statusMsg"], "OTHER");
  EXPECT_EQ(friends[2].statusMessage, "PLAIN");
  // Uses `count` because `operator[]` would insert the key whose absence is being checked.
  EXPECT_EQ(friends[2].arx.count("statusMsg"), 0u);
}

TEST(SanitizeLists, ConversationsWithoutALastMessageKeepTheirPosition) {
  ReplyingServices services;
  std::vector<ConversationResource> conversations(3);
  conversations[0].lastMessage.emplace().body = "a";
  conversations[2].lastMessage.emplace().body = "c";
  // The middle conversation still takes a slot, so "C" reaches the third one. Its empty text must
  // not create a last message where there was none.
  services.reply = {"A", "", "C"};
  ASSERT_TRUE(SanitizeConversations(services, conversations));
  EXPECT_EQ(conversations[0].lastMessage->body, "A");
  EXPECT_FALSE(conversations[1].lastMessage.has_value());
  EXPECT_EQ(conversations[2].lastMessage->body, "C");
}

}  // namespace
}  // namespace arx::chat
