/*
 * Pins down the text handling behind HTTP routes: naming a handler from method and template,
 * normalising a template, compiling and matching it against a path, and decoding percent escapes.
 * Naming, normalising and decoding are static functions checked on their own, while matching goes
 * through a `Route` built by `Compile`. Most tests walk a table of cases, so a new rule is usually
 * one more row.
 */
#include "runtime/route.h"

#include <gtest/gtest.h>

#include <string>

namespace arx::runtime {
namespace {

// Each run of letters or digits becomes a capitalised word and punctuation only separates words,
// so `/a.b_c!d/x` yields `ABCDX`. A captured segment adds `By` before its name, with or without
// `+`. The root path adds nothing to the method.
TEST(RouteTest, FunctionNames) {
  struct Case {
    const char* method;
    const char* path;
    const char* name;
  } cases[] = {
      {"GET", "/arx-chat/v1/friends/{id}", "GetArxChatV1FriendsById"},
      {"POST", "/arx-chat/v1/friend-groups", "PostArxChatV1FriendGroups"},
      {"DELETE", "/arx-chat/v1/conversations/{id}/messages",
       "DeleteArxChatV1ConversationsByIdMessages"},
      {"PUT", "/files/{+path}", "PutFilesByPath"},
      {"PATCH", "/a.b_c!d/x", "PatchABCDX"},
      {"OPTIONS", "/", "Options"},
  };
  for (const Case& c : cases) EXPECT_EQ(Route::FunctionName(c.method, c.path), c.name);
}

// The root keeps its slash, since dropping it would leave no path.
TEST(RouteTest, TrailingSlashIsDropped) {
  EXPECT_EQ(Route::NormalizeTemplate("/arx-chat/v1/friends/"), "/arx-chat/v1/friends");
  EXPECT_EQ(Route::NormalizeTemplate("/arx-chat/v1/friends"), "/arx-chat/v1/friends");
  EXPECT_EQ(Route::NormalizeTemplate("/"), "/");
}

TEST(RouteTest, Matching) {
  struct Case {
    const char* templ;
    const char* path;
    bool matches;
    const char* captures;  // "name=value;" for each capture
  } cases[] = {
      {"/arx-chat/v1/friends", "/arx-chat/v1/friends", true, ""},
      {"/arx-chat/v1/friends", "/arx-chat/v1/Friends", false, ""},
      {"/arx-chat/v1/friends", "/arx-chat/v1/friends/", false, ""},
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/abc", true, "id=abc;"},
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/", true, "id=;"},
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/a/b", false, ""},
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friend", false, ""},
      {"/files/{+path}", "/files/x/y/z", true, "path=x/y/z;"},
      {"/a/{x}.{y}", "/a/1.2.3", true, "x=1.2;y=3;"},  // greedy, "." literal
      {"/a/{+x}/{y}", "/a/b/c/d", true, "x=b/c;y=d;"},
      {"/a/{x}/{y}/z", "/a/1/2/z", true, "x=1;y=2;"},
      {"/a/{#frag}", "/a/#top", true, "frag=top;"},
      {"/a/{#frag}", "/a/top", false, ""},
      {"/a(b)/{x}", "/a(b)/1", true, "x=1;"},
      {"/a(b)/{x}", "/ab/1", false, ""},
      {"/{a}{b}", "/xy", true, "a=xy;b=;"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the loop shares its expectations among all rows.
    SCOPED_TRACE(std::string(c.templ) + " ~ " + c.path);
    Route route = Route::Compile(c.templ);
    Route::Captures captures;
    bool matched = route.Match(c.path, &captures);
    EXPECT_EQ(matched, c.matches);
    // A row that must not match has no captures to compare.
    if (!matched) continue;
    std::string got;
    // Joining the pairs in sequence checks their order as well as their values.
    for (const auto& [name, value] : captures) got += name + "=" + value + ";";
    EXPECT_EQ(got, c.captures);
  }
}

// The first path captures 1,048,576 characters; the second has 65,536 slashes and an ending that
// cannot match, so the failing search is exercised too. A matcher that recursed once per character
// could overflow here.
TEST(RouteTest, LongPathsDoNotExhaustTheStack) {
  Route route = Route::Compile("/files/{+path}/end");
  std::string path = "/files/" + std::string(1 << 20, 'x') + "/end";
  Route::Captures captures;
  // Stops the test on a failed match, because the next line reads the first capture.
  ASSERT_TRUE(route.Match(path, &captures));
  EXPECT_EQ(captures[0].second.size(), 1u << 20);
  EXPECT_FALSE(route.Match("/files/" + std::string(1 << 16, '/') + "/nope", &captures));
}

// A digit outside hexadecimal counts as 16: `%zz` gives 16 * 16 + 16 = 272, which is 16 in one
// byte, and `%g1` gives 257, which is 1. An escape cut short loses only its percent sign.
TEST(RouteTest, PercentDecoding) {
  struct Case {
    const char* in;
    // A `std::string`, because the result of `%00` holds a zero byte that would end a C string.
    std::string out;
  } cases[] = {
      {"a%2Fb+c", "a/b c"},
      {"x%4", "x4"},
      {"%", ""},
      {"%41%62", "Ab"},
      {"%zz", std::string(1, static_cast<char>((16 * 16 + 16) & 0xff))},
      {"%g1", std::string(1, static_cast<char>(16 * 16 + 1))},
      {"%00", std::string(1, '\0')},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(Route::PercentDecode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace arx::runtime
