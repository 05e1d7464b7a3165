// The development host's parts that need no plugin: path templates, percent escapes,
// body checks, event names, value conversion, the core's answers, the command line and
// the host functions handed to in-process code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devhost/call_clock.h"
#include "devhost/console_files.h"
#include "devhost/core_service.h"
#include "devhost/core_store.h"
#include "devhost/devhost_options.h"
#include "devhost/event_stream.h"
#include "devhost/event_value.h"
#include "devhost/host_log.h"
#include "devhost/native_value_json.h"
#include "devhost/percent_codec.h"
#include "devhost/plugin_host.h"
#include "devhost/request_body.h"
#include "devhost/route_table.h"
#include "devhost/secret_mask.h"
#include "devhost/subscription_table.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace arx::devhost {
namespace {

// A template that does not parse fails the test here, and the caller gets the empty template
// instead, so it never dereferences an empty optional. This relies on "" being a template that
// parses.
PathTemplate Template(const char* text) {
  std::string error;
  std::optional<PathTemplate> parsed = PathTemplate::Parse(text, &error);
  EXPECT_TRUE(parsed) << text << ": " << error;
  return parsed ? *parsed : *PathTemplate::Parse("", &error);
}

TEST(PathTemplateTest, MatchesLikeTheRouter) {
  // A plain capture takes any text up to the next "/", nothing included, and {+x} crosses slashes.
  // In "/{a}{+b}/{c}" against "/p/q/r", a can take "p", b "/q" and c "r". Against "/p" it fails,
  // since no slash is left for the one before {c}. "/{a}{b}{c}x" refuses "/y/x" because none of
  // its captures may cross the slash.
  struct Case {
    const char* templ;
    const char* path;
    bool matches;
  } cases[] = {
      {"/arx-chat/v1/friends", "/arx-chat/v1/friends", true},
      {"/arx-chat/v1/friends/", "/arx-chat/v1/friends", true},  // trailing slash dropped
      {"/arx-chat/v1/friends", "/arx-chat/v1/Friends", false},  // case-sensitive
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/abc", true},
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/", true},  // empty capture
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/a/b", false},
      {"/arx-chat/v1/friends/{id}", "/arx-chat/v1/friends/a%2Fb+c", true},
      {"/c/{id}/messages", "/c/7/messages", true},
      {"/c/{id}/messages", "/c/7/messages/x", false},
      {"/files/{+path}", "/files/x/y/z", true},
      {"/a/{x}-{y}", "/a/1-2-3", true},  // the first capture takes a "-" too
      {"/doc{#frag}", "/doc#top", true},
      {"/doc{#frag}", "/doc", false},
      {"/", "/", true},
      // Captures in a row: each may take nothing, and a segment capture stops at "/".
      {"/{a}{b}{c}x", "/x", true},
      {"/{a}{b}{c}x", "/yyyx", true},
      {"/{a}{b}{c}x", "/y/x", false},
      {"/{a}{+b}/{c}", "/p/q/r", true},
      {"/{a}{+b}/{c}", "/p", false},
      {"/{+a}{+b}{c}", "/p/q/r", true},
      {"{x}", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Template(c.templ).Matches(c.path), c.matches) << c.templ << " vs " << c.path;
  }
  // The operator is dropped in the OpenAPI form, which knows plain names in braces.
  EXPECT_EQ(Template("/files/{+path}").OpenApiPath(), "/files/{path}");
  // Names come in the order they stand in the template.
  EXPECT_EQ(Template("/a/{x}/b/{y}").parameters(), (std::vector<std::string>{"x", "y"}));
}

// Gives the entries an address to hold; the test looks routes up and calls none of them.
int NoInvoke(NativeResponse*, NativeRequest*) { return 0; }

TEST(RouteTableTest, LiteralRoutesWinAndUnreadableTemplatesAreLeftOut) {
  // Zeroed at first, so the last entry's `next` stays null and ends the linked list.
  EndpointEntry entries[4] = {};
  // The router would read the last one's rest as a parameter; the table leaves it out.
  const char* templates[] = {"/c/{id}", "/c/active", "/c/{id}/m", "/c/{id}/x/{y"};
  for (int i = 0; i < 4; ++i) {
    entries[i].pathTemplate = templates[i];
    entries[i].method = 2;  // GET
    entries[i].invoke = NoInvoke;
    // Chains the four entries in order. The literal /c/active comes second on purpose: a table
    // that took the first match would give /c/{id} for it.
    if (i < 3) entries[i].next = &entries[i + 1];
  }
  ApiDescription api{};
  api.endpoints = entries;
  api.endpointCount = 4;
  RouteTable table(&api);
  // "/c/active" fits both the capture and the literal, and the literal wins. "/c/active/m" fits
  // just the longer capture template. The last two paths try the refused template, once by its
  // literal text and once with a value in place of the capture, and neither finds a route.
  struct Case {
    const char* path;
    const EndpointEntry* entry;
  } cases[] = {{"/c/active", &entries[1]},
               {"/c/7", &entries[0]},
               {"/c/active/m", &entries[2]},
               {"/c/7/x/{y", nullptr},
               {"/c/7/x/8", nullptr}};
  for (const Case& c : cases) {
    RouteTable::Lookup lookup = table.Find("GET", c.path);
    // A path without a match has a null route, which compares equal to the null entry of the last
    // two cases.
    EXPECT_EQ(lookup.route ? lookup.route->entry : nullptr, c.entry) << c.path;
  }
  EXPECT_EQ(table.routes().size(), 3u);
  // Offsets count from zero: in "/c/{id}/x/{y" the unclosed brace is at 10. The text names method
  // and template, so the faulty endpoint can be found.
  EXPECT_EQ(table.refused(),
            std::vector<std::string>{"GET /c/{id}/x/{y: unclosed '{' at offset 10"});
}

TEST(PercentCodecTest, ValidatesAndDecodes) {
  // An escape needs two hex digits: "%zz" and "%g0" have wrong ones, "end%4" and "end%" too few.
  // The empty text is valid and decodes to itself.
  struct Case {
    const char* text;
    bool valid;
    const char* decoded;  // with "+" as blank
  } cases[] = {
      {"plain", true, "plain"},  {"a%2Fb+c", true, "a/b c"},
      {"%41%62", true, "Ab"},    {"bad%zz", false, nullptr},
      {"end%4", false, nullptr}, {"end%", false, nullptr},
      {"%g0", false, nullptr},   {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasValidEscapes(c.text), c.valid) << c.text;
    // Checker and decoder must agree: text that passes HasValidEscapes decodes, and text that
    // fails gives no value. The second argument turns "+" into a blank, which holds for queries.
    auto decoded = PercentDecode(c.text, true);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text;
    if (decoded && c.decoded) {
      EXPECT_EQ(*decoded, c.decoded);
    }
  }
  // Without that flag a plus stays a plus, as in a path.
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  // The query is split before it is decoded, so "%26" becomes a "&" inside a value and separates
  // nothing. "empty=" and a bare "flag" both give an empty value, and the order of the pairs is
  // kept.
  auto query = ParseQuery("text=hello+world&empty=&flag&x=%26");
  ASSERT_TRUE(query);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"text", "hello world"}, {"empty", ""}, {"flag", ""}, {"x", "&"}};
  EXPECT_EQ(*query, expected);
  // One broken escape refuses the whole query, not just its pair.
  EXPECT_FALSE(ParseQuery("a=%zz"));
}

TEST(RequestBodyTest, ClassifiesContentTypes) {
  // The type is compared without regard to case and without its parameters, and a "+json" ending
  // counts as JSON. An empty type is unsupported; it does not default to JSON.
  struct Case {
    const char* type;
    BodyFormat format;
  } cases[] = {
      {"application/json", BodyFormat::kJson},
      {"Application/JSON; charset=utf-8", BodyFormat::kJson},
      {"application/vnd.api+json", BodyFormat::kJson},
      {"application/x-msgpack", BodyFormat::kMessagePack},
      {"application/x-msgpack-ext", BodyFormat::kMessagePack},
      {"application/x-yaml", BodyFormat::kYaml},
      {"text/x-yaml", BodyFormat::kYaml},
      {"text/plain", BodyFormat::kUnsupported},
      {"", BodyFormat::kUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyContentType(c.type), c.format) << c.type;
}

TEST(RequestBodyTest, ChecksMessagePack) {
  // Lengths are given because several cases hold zero bytes, and literals are split where a letter
  // or digit would extend the hex escape before it. The array case adds up to 11 bytes: a marker
  // for two elements, one for true, one for a double and the eight bytes of that double.
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {std::string("\x81\xa1"
                   "a\x01",
                   4),
       true},  // {"a": 1}
      {std::string("\x92\xc3\xcb"
                   "12345678",
                   11),
       true},                                          // [true, 1.0-ish]
      {std::string("\xdc\x00\x02\x01\x02", 5), true},  // array16 of 2
      {std::string("\xc4\x03"
                   "abc",
                   5),
       true},  // bin8
      {std::string("\xd6\x01"
                   "abcd",
                   6),
       false},  // fixext4: the plugin reads no extension types
      {std::string("\x81\xa1"
                   "a",
                   3),
       false},  // map lacks its value
      {std::string("\x81\xa1"
                   "a\x01\x02",
                   5),
       false},                                          // one extra byte
      {std::string("\xc1", 1), false},                  // unused marker
      {std::string("\xdd\xff\xff\xff\xff", 5), false},  // count beyond the data
      {std::string("\xdb\x00\x00\x00\x10"
                   "ab",
                   7),
       false},  // str32 cut short
      {std::string(), false},
      {std::string("\x81\xa1"
                   "a\xa2\xc3\xa9",
                   6),
       true},                                       // {"a": "é"}
      {std::string("\xa2\xc3\x28", 3), false},      // a string that is not UTF-8, as in JSON
      {std::string("\x81\xa1\xff\x01", 4), false},  // a key that is not UTF-8
  };
  for (const Case& c : cases) {
    // The check returns a description of the problem, or nothing when the bytes are good, hence
    // the negation. The bytes are printed as numbers since many are unreadable as text.
    EXPECT_EQ(!CheckMessagePack(c.bytes).has_value(), c.valid) << testing::PrintToString(c.bytes);
  }
  // 10000 arrays of one element around a single number are complete and well-formed, so the
  // nesting limit alone can refuse them.
  std::string deep(10000, '\x91');
  deep += '\x01';
  auto error = CheckMessagePack(deep);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("nest more than"), std::string::npos) << *error;
}

TEST(RequestBodyTest, ChecksJsonAndYaml) {
  // CheckBody returns an error text or nothing, so EXPECT_FALSE means that the body was accepted.
  EXPECT_FALSE(CheckBody(BodyFormat::kJson, R"({"a": [1, 2]})"));
  auto bad = CheckBody(BodyFormat::kJson, R"({"a": )");
  ASSERT_TRUE(bad);
  // The format's own prefix comes first in the message, and the parser's reason follows.
  EXPECT_EQ(bad->rfind("Malformed JSON body: ", 0), 0u) << *bad;
  EXPECT_TRUE(CheckBody(BodyFormat::kJson, std::string(100000, '[')));  // too deep, no crash
  // A number past the largest double would be infinity, which no JSON writer writes (a fuzz
  // finding: it came back from a core resource as no JSON at all).
  for (const char* huge : {"[2e308]", R"({"d":-1e309})", "1.8e308"}) {
    // The three cases put the number in an array, in an object and at the top, so the check does
    // not depend on where it stands.
    auto refused = CheckBody(BodyFormat::kJson, huge);
    ASSERT_TRUE(refused) << huge;
    EXPECT_NE(refused->find("Number too big"), std::string::npos) << *refused;
  }
  // The other side of the limit: 1.7e308 is below the largest double of about 1.797e308, and
  // 5e-324 is the smallest one above zero.
  EXPECT_FALSE(CheckBody(BodyFormat::kJson, "[1.7e308, -1.7e308, 5e-324]"));
  // A key with a zero byte would lose all after it as a key of the host interface (a fuzz
  // finding); in a string value it stays.
  auto cut = CheckBody(BodyFormat::kJson, R"({"a\u0000b": 1})");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find("zero byte"), std::string::npos) << *cut;
  EXPECT_FALSE(CheckBody(BodyFormat::kJson, R"({"a": "b\u0000c"})"));
  // The length 9 takes in the zero byte, four characters before it and four after; without it the
  // text would end at "a: 1" and pass.
  EXPECT_TRUE(CheckBody(BodyFormat::kYaml, std::string("a: 1\0b: 2", 9)));
  EXPECT_FALSE(CheckBody(BodyFormat::kYaml, "a: 1\n"));
}

TEST(SubscriptionTableTest, ResourceEventNames) {
  // The name takes the first three segments, so changes to /arx-chat/v1/friends/abc and to its
  // siblings share one event. Paths under namespaces keep all their segments. Empty segments are
  // skipped, and the root gives the bare prefix.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/arx-chat/v1/friends/abc", "OnJsonApiEvent_arx-chat_v1_friends"},
      {"/arx-login/v1/session", "OnJsonApiEvent_arx-login_v1_session"},
      {"/arx-platform-config/v1/namespaces/Chat/GasTokenChatEnabled",
       "OnJsonApiEvent_arx-platform-config_v1_namespaces_Chat_GasTokenChatEnabled"},
      {"/arx-platform-config/v1/namespaces/VeySocial",
       "OnJsonApiEvent_arx-platform-config_v1_namespaces_VeySocial"},
      {"//a//b", "OnJsonApiEvent_a_b"},
      {"/", "OnJsonApiEvent"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResourceEventName(c.path), c.name) << c.path;
}

TEST(SubscriptionTableTest, OneSubscriptionPerPluginAndName) {
  SubscriptionTable table;
  // A lambda without captures turns into the plain function pointer a subscription holds.
  auto callback = [](NativeEvent*) {};
  table.Subscribe("E", {1, callback, nullptr, 0});
  // The same plugin and name again replaces the first entry instead of adding one, which would
  // deliver each event twice. The pointer made from 8 is compared below and never followed.
  table.Subscribe("E", {1, callback, reinterpret_cast<void*>(8), 1});
  table.Subscribe("E", {2, callback, nullptr, 0});
  ASSERT_EQ(table.Find("E").size(), 2u);
  // The replacement sits at the old entry's place, with the new user pointer.
  EXPECT_EQ(table.Find("E")[0].user, reinterpret_cast<void*>(8));
  // The first call removes the entry and reports it; the second finds nothing. Plugin 2's
  // subscription to the same name stays.
  EXPECT_TRUE(table.Unsubscribe("E", 1));
  EXPECT_FALSE(table.Unsubscribe("E", 1));
  EXPECT_EQ(table.Find("E").size(), 1u);
  EXPECT_TRUE(table.Find("other").empty());
}

// Secrets in what the host shows: JSON in log text, and values on the event stream.
TEST(SecretMaskTest, MasksTheValuesOfSecretMembers) {
  // Names are matched whole and without regard to case, so "Password" is masked while "tokens" and
  // "asyncToken" stay. Null and empty values stay too, which shows that nothing was set. An object
  // is masked up to its own end: the "}" inside a string does not close it. Text cut off inside a
  // secret is masked to the end and closed with a quote.
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"({"username":"u","password":"p4ss","gasToken":null})",
       R"({"username":"u","password":"********","gasToken":null})"},
      {R"(login {"token" : "a\"b", "userAuthToken":"", "idToken":"x"} done)",
       R"(login {"token" : "********", "userAuthToken":"", "idToken":"********"} done)"},
      {R"({"gasToken":{"a":["}",1]},"n":1})", R"({"gasToken":"********","n":1})"},
      {R"({"asyncToken":7,"tokens":"x","Password":["x"]})",
       R"({"asyncToken":7,"tokens":"x","Password":"********"})"},
      {R"(a "quoted" word, then "password":"p")", R"(a "quoted" word, then "password":"********")"},
      {R"(cut short {"password":"p)", R"(cut short {"password":"********")"},
      {R"(no json: password=p)", R"(no json: password=p)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecretsInText(c.text), c.shown) << c.text;
    // The stream's handler gives the same for what is whole JSON.
    rapidjson::Document document;
    std::string error;
    // Log lines with words around the JSON, or cut short, do not parse and have just the text form
    // to compare.
    if (!ParseJsonText(c.text, &document, &error)) continue;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The handler stands between document and writer: it receives the same calls a writer would
    // and passes on masked ones. Output equals the text form because these cases are written
    // without blanks, as the writer does.
    SecretMaskingHandler<rapidjson::Writer<rapidjson::StringBuffer>> masked(writer);
    document.Accept(masked);
    EXPECT_EQ(std::string(buffer.GetString()), c.shown) << c.text;
  }

  // The log shows its lines masked.
  const std::string path = ::testing::TempDir() + "secret_mask_" + std::to_string(getpid());
  {
    HostLog log;
    log.SetQuiet(true);
    std::string error;
    ASSERT_TRUE(log.OpenFile(path, &error)) << error;
    log.Write(0, "plugin", R"(read {"password":"p4ss"})");
  }
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  // The mask is applied to the message, and level 0 is shown as OKAY, padded to the width of the
  // level column.
  EXPECT_EQ(line, R"(OKAY   plugin: read {"password":"********"})");
  std::remove(path.c_str());
}

TEST(NativeValueJsonTest, RoundTripsJson) {
  // Covers values that a careless conversion would lose: the largest unsigned 64-bit number, which
  // does not fit a signed one, a string with a zero byte in it, a null inside a list, and empty
  // containers.
  const char* text =
      R"({"b":true,"n":-5,"u":18446744073709551615,"f":1.5,"s":"x\u0000y","l":[1,"two",null],)"
      R"("o":{"z":{}},"e":[]})";
  rapidjson::Document in;
  std::string error;
  ASSERT_TRUE(ParseJsonText(text, &in, &error)) << error;
  // The native tree has its own memory and has to be given back with ReleaseHostValue.
  NativeValue native = JsonToNative(in);
  ASSERT_EQ(native.kind, static_cast<uint32_t>(kNativeStructure));
  rapidjson::Document out;
  // The document's own allocator is passed, so the built values live as long as the document.
  ASSERT_TRUE(NativeToJson(native, &out, out.GetAllocator(), &error)) << error;
  // Both sides are written by the same writer, so the comparison is about content and member
  // order, not about blanks in the literal.
  EXPECT_EQ(JsonText(out), JsonText(in));
  ReleaseHostValue(&native);
  // Release also resets the value to kind 0, the empty kind, so it no longer points at freed
  // memory.
  EXPECT_EQ(native.kind, 0u);
}

TEST(NativeValueJsonTest, ConvertsPluginKinds) {
  uint8_t bytes[] = {'h', 'i', '!'};
  NativeValue blob{};
  // Blobs become base64 text: the three bytes of "hi!" give the four characters "aGkh".
  blob.kind = kNativeBlobBorrowed;
  blob.u.blob.data = bytes;
  blob.u.blob.length = 3;
  NativeValue nan{};
  nan.kind = kNativeFloat;
  // JSON has no NaN, so it is written as null instead of making the whole value fail.
  nan.u.f64 = std::numeric_limits<double>::quiet_NaN();
  NativeValue unknown{};
  unknown.kind = 42;
  rapidjson::Document out;
  std::string error;
  ASSERT_TRUE(NativeToJson(blob, &out, out.GetAllocator(), &error));
  EXPECT_EQ(JsonText(out), "\"aGkh\"");
  ASSERT_TRUE(NativeToJson(nan, &out, out.GetAllocator(), &error));
  EXPECT_EQ(JsonText(out), "null");
  EXPECT_FALSE(NativeToJson(unknown, &out, out.GetAllocator(), &error));
  // The number is part of the text, and this text is what a client finds in the 502 answer to such
  // a value.
  EXPECT_EQ(error, "unknown value kind 42");
  // A structure claiming fields it does not have.
  NativeValue broken{};
  broken.kind = kNativeStructure;
  // The pointer to the fields is still null from the initialization, so the count alone has to
  // lead to a refusal before a field is read.
  broken.u.record.count = 3;
  EXPECT_FALSE(NativeToJson(broken, &out, out.GetAllocator(), &error));
}

// Deep comparison of two values; the first difference is described in `why`.
bool SameNative(const NativeValue& a, const NativeValue& b, std::string* why) {
  // Compared first, since the kind decides which member of the union may be read below.
  if (a.kind != b.kind) {
    *why = "kind " + std::to_string(a.kind) + " vs " + std::to_string(b.kind);
    return false;
  }
  switch (a.kind) {
    case kNativeBool:
      // When the comparison fails, the right side notes the reason and the comma operator makes
      // the result false. The numeric cases use the same form.
      return a.u.boolean == b.u.boolean || (*why = "bool", false);
    case kNativeSigned:
    case kNativeUnsigned:
      // Signed and unsigned share this case: both are 64 bits wide in the same union, so comparing
      // the bits is enough once the kinds agree.
      return a.u.u64 == b.u.u64 || (*why = "number", false);
    case kNativeFloat:
      return a.u.f64 == b.u.f64 || (*why = "float", false);
    case kNativeStringOwned:
      // Besides the text, both strings must have a zero byte right behind their length, as the
      // plugin side reads them as C strings.
      if (std::string_view(a.u.str.data, a.u.str.length) !=
              std::string_view(b.u.str.data, b.u.str.length) ||
          a.u.str.data[a.u.str.length] != '\0' || b.u.str.data[b.u.str.length] != '\0') {
        *why = "text";
        return false;
      }
      return true;
    case kNativeCollection:
      if (a.u.list.count != b.u.list.count) return (*why = "count", false);
      for (uint32_t i = 0; i < a.u.list.count; ++i) {
        if (!SameNative(a.u.list.items[i], b.u.list.items[i], why)) return false;
      }
      return true;
    case kNativeStructure:
      if (a.u.record.count != b.u.record.count) return (*why = "fields", false);
      for (uint32_t i = 0; i < a.u.record.count; ++i) {
        const NativeField& x = a.u.record.fields[i];
        const NativeField& y = b.u.record.fields[i];
        // Fields are compared in order, and who owns the key must match too, since that decides
        // whether a release frees it.
        if (std::string_view(x.key) != y.key || x.keyOwned != y.keyOwned) {
          *why = std::string("key ") + x.key + " vs " + y.key;
          return false;
        }
        if (!SameNative(x.value, y.value, why)) return false;
      }
      return true;
    default:
      // Kinds without a case of their own, the empty one and the borrowed ones among them, count
      // as equal once the kinds match.
      return true;
  }
}

// Subscribers of a plugin's event receive a copy made without JSON; it must be exactly what
// the plugin's value turned into JSON and back gives, and refuse what that refuses. Answers
// are written as JSON text without the tree, which must give the tree's bytes.
TEST(EventStreamTest, HandsEachListenerTheLinesQueuedForItInOrder) {
  EventStream stream;
  // A listener gets the lines published after it joined: the first sees a, b and c, the second,
  // added after "a", just b and c.
  const uint64_t first = stream.AddListener();
  stream.Publish("a");
  const uint64_t second = stream.AddListener();
  stream.Publish("b");
  stream.Publish("c");
  // Filled beforehand to show that Next replaces what is in the vector instead of adding to it.
  std::vector<std::string> lines = {"left over"};
  // With a wait of zero, Next returns at once and hands over all queued lines in one go.
  ASSERT_EQ(stream.Next(first, std::chrono::milliseconds(0), &lines), EventStream::Wait::kLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(stream.Next(second, std::chrono::milliseconds(0), &lines), EventStream::Wait::kLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"b", "c"}));
  // The queue was emptied by the earlier call, so there is nothing left and the wait runs out.
  EXPECT_EQ(stream.Next(first, std::chrono::milliseconds(0), &lines), EventStream::Wait::kTimeout);
  stream.Publish("d");
  ASSERT_EQ(stream.Next(first, std::chrono::milliseconds(0), &lines), EventStream::Wait::kLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"d"}));
  stream.Close();
  // After Close a listener with nothing queued is told so, which lets its serving loop end instead
  // of waiting on.
  EXPECT_EQ(stream.Next(second, std::chrono::milliseconds(0), &lines), EventStream::Wait::kClosed);
}

TEST(EventValueTest, PluginValueIsWhatItsJsonGivesBack) {
  // The last byte is zero, so a copy that treated the blob as a C string would come out short.
  uint8_t bytes[] = {'h', 'i', '!', 0};
  char borrowed[] = "borrowed";
  // Twelve zeroed values, one for each kind or edge case; all become the items of one list below.
  std::vector<NativeValue> items(12);
  // Any number but zero counts as true, and the copy must hold the plain true that JSON would give
  // back.
  items[0].kind = kNativeBool, items[0].u.boolean = 7;
  items[1].kind = kNativeSigned, items[1].u.i64 = -5;
  items[2].kind = kNativeUnsigned, items[2].u.u64 = 42;  // fits: comes back signed
  items[3].kind = kNativeUnsigned, items[3].u.u64 = UINT64_MAX;
  // JSON has no infinity; the value is here so that the copy, the tree and the written text are
  // seen to agree on it.
  items[4].kind = kNativeFloat, items[4].u.f64 = 1.5;
  items[5].kind = kNativeFloat, items[5].u.f64 = std::numeric_limits<double>::infinity();
  items[6].kind = kNativeStringBorrowed, items[6].u.str.data = borrowed,
  items[6].u.str.length = 3;           // a part of the text, no zero after it
  // With the pointer null the length is zero as well. It must become an empty text with its zero
  // byte, not a null pointer.
  items[7].kind = kNativeStringOwned;  // null data: empty text
  items[8].kind = kNativeBlobBorrowed, items[8].u.blob.data = bytes, items[8].u.blob.length = 4;
  items[9].kind = kNativeCollection;  // empty
  items[10].kind = kNativeStructure;  // empty
  // items[11] stays empty
  std::vector<NativeField> fields(3);
  char key_a[] = "a", key_b[] = "b";
  fields[0].key = key_b, fields[0].value.kind = kNativeCollection;
  fields[0].value.u.list.items = items.data(), fields[0].value.u.list.count = 12;
  // A field without a key: the copy has to treat it just as the way through JSON does.
  fields[1].key = nullptr, fields[1].value.kind = kNativeSigned;
  fields[2].key = key_a, fields[2].value.kind = kNativeStringBorrowed;
  fields[2].value.u.str.data = borrowed, fields[2].value.u.str.length = 8;
  NativeValue root{};
  root.kind = kNativeStructure;
  root.u.record.fields = fields.data();
  root.u.record.count = 3;

  std::string error;
  // The whole record, and then single values on their own, so that a scalar, a partial text, an
  // empty list and an empty value are also tried at the top level.
  for (const NativeValue* value : {&root, &items[0], &items[6], &items[9], &items[11]}) {
    rapidjson::Document json;
    ASSERT_TRUE(NativeToJson(*value, &json, json.GetAllocator(), &error)) << error;
    // Answers are written as text straight from the value: the same bytes as the tree gives.
    std::string text;
    ASSERT_TRUE(WriteNativeJson(*value, &text, &error)) << error;
    EXPECT_EQ(text, JsonText(json));
    // The reference result: the plugin's value turned into JSON and back. It owns memory and is
    // released at the end of the round, while the copy is freed by its shared pointer.
    NativeValue expected = JsonToNative(json);
    std::shared_ptr<const EventValue> copy = EventValue::FromPlugin(*value, &error);
    ASSERT_NE(copy, nullptr) << error;
    std::string why;
    // The copy made without JSON must match in kinds, texts, key ownership and order.
    EXPECT_TRUE(SameNative(copy->value(), expected, &why)) << JsonText(json) << ": " << why;
    ReleaseHostValue(&expected);
  }

  // Refused with the texts the conversion to JSON gives.
  NativeValue unknown{};
  unknown.kind = 42;
  NativeValue broken{};
  broken.kind = kNativeStructure;
  broken.u.record.count = 3;
  // A list that claims one item while its pointer is null.
  NativeValue no_items{};
  no_items.kind = kNativeCollection;
  no_items.u.list.count = 1;
  // Two more values than the nesting limit make one list too many from chain[0]: each value but
  // the last is a list of one, which gives kMaxNesting + 1 lists around an empty value. From
  // chain[1] it is exactly kMaxNesting.
  std::vector<NativeValue> chain(kMaxNesting + 2);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].kind = kNativeCollection;
    chain[i].u.list.items = &chain[i + 1];
    chain[i].u.list.count = 1;
  }
  // Assigned in place, so the pointer in `root` stays valid and the record now holds an unknown
  // kind inside its list.
  items[11] = unknown;  // deep inside a sound value
  for (const NativeValue* value : {&unknown, &broken, &no_items, &chain[0], &root}) {
    rapidjson::Document json;
    std::string json_error, copy_error;
    EXPECT_FALSE(NativeToJson(*value, &json, json.GetAllocator(), &json_error));
    EXPECT_EQ(EventValue::FromPlugin(*value, &copy_error), nullptr) << json_error;
    // A plugin author sees the same reason whichever way the value took, so the texts are compared
    // and not just the failures.
    EXPECT_EQ(copy_error, json_error);
    std::string text, text_error;
    EXPECT_FALSE(WriteNativeJson(*value, &text, &text_error));
    EXPECT_EQ(text_error, json_error);
  }
  // One link less is within the limit.
  rapidjson::Document json;
  EXPECT_TRUE(NativeToJson(chain[1], &json, json.GetAllocator(), &error)) << error;
  EXPECT_NE(EventValue::FromPlugin(chain[1], &error), nullptr) << error;
}

// A core on its own, without host or HTTP. Requests go straight to Handle, and each change it
// announces is kept as one line, such as "/a/v1/y Create", so a test can check kind and order
// together.
class CoreServiceTest : public testing::Test {
 protected:
  CoreServiceTest() : core_(store_) {
    // Set before the seed is loaded, yet the tests find no line for the seeded resource: loading a
    // seed is not announced as a change.
    core_.SetChangeListener([this](const ResourceChange& c) {
      changes_.push_back(c.path + " " + ChangeTypeName(c.type));
    });
    std::string error;
    // A constructor returns nothing an ASSERT could leave with, so this check is an EXPECT.
    EXPECT_TRUE(store_.LoadSeed(R"({"resources": {"/a/v1/x": {"k": 1, "m": 2}}})", &error));
  }

  // Parses literals of this file and does not check for errors; a typo would give a null document.
  rapidjson::Document Json(const char* text) {
    rapidjson::Document d;
    d.Parse(text);
    return d;
  }

  // Declared before core_, which is built on it.
  CoreStore store_;
  CoreService core_;
  std::vector<std::string> changes_;
};

TEST_F(CoreServiceTest, ReadsAndChangesResources) {
  EXPECT_EQ(core_.Handle("GET", "/a/v1/x", nullptr).status, 200);
  CoreReply missing = core_.Handle("GET", "/a/v1/none", nullptr);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error, "No core resource at /a/v1/none");

  auto value = Json(R"({"k": 3})");
  // The same PUT twice tells creating from replacing: 201 and an event Create, then 200 and an
  // event Update, although the value is equal.
  EXPECT_EQ(core_.Handle("PUT", "/a/v1/y", &value).status, 201);
  EXPECT_EQ(core_.Handle("PUT", "/a/v1/y", &value).status, 200);
  // Works as a merge patch: null removes a member, other members are set, and those not named
  // stay. {"k":1,"m":2} loses m, gains n and keeps k.
  auto patch = Json(R"({"m": null, "n": {"deep": true}})");
  CoreReply patched = core_.Handle("PATCH", "/a/v1/x", &patch);
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(JsonText(*patched.value), R"({"k":1,"n":{"deep":true}})");
  // PATCH does not create: without a resource to merge into it answers 404.
  EXPECT_EQ(core_.Handle("PATCH", "/a/v1/none", &patch).status, 404);
  EXPECT_EQ(core_.Handle("DELETE", "/a/v1/y", nullptr).status, 204);
  EXPECT_EQ(core_.Handle("DELETE", "/a/v1/y", nullptr).status, 404);
  EXPECT_EQ(core_.Handle("OPTIONS", "/a/v1/x", nullptr).status, 405);
  // Four lines for four successful changes. The refused PATCH, the second DELETE and the 405 are
  // not announced.
  EXPECT_EQ(changes_, (std::vector<std::string>{"/a/v1/y Create", "/a/v1/y Update",
                                                "/a/v1/x Update", "/a/v1/y Delete"}));
}

TEST_F(CoreServiceTest, AcceptsTheCoreActions) {
  // Actions store nothing; each call is counted, and the count is how a test sees that it
  // happened. The telemetry count below is named after the last segment of its path.
  EXPECT_EQ(core_.Handle("POST", "/orvoshell/ux-flash", nullptr).status, 204);
  EXPECT_EQ(core_.Handle("POST", "/orvoshell/ux-flash", nullptr).status, 204);
  auto data = Json(R"({"failure": "x"})");
  EXPECT_EQ(core_.Handle("POST", "/telemetry/v1/events/settings-upload", &data).status, 204);
  auto counters = core_.Counters();
  EXPECT_EQ(counters["ux-flash"], 2u);
  EXPECT_EQ(counters["telemetry/settings-upload"], 1u);

  // The sanitizer answers only while its status says ready, and masks the listed words.
  auto texts = Json(R"({"texts": ["a Heck", "b"], "removeDisallowedChars": true})");
  EXPECT_EQ(core_.Handle("POST", "/sanitizer/v1/sanitize", &texts).status, 503);
  auto ready = Json(R"({"ready": true})");
  auto words = Json(R"(["heck"])");
  // Put straight into the store, not through Handle, so these writes reach no change listener. The
  // check at the end counts on that.
  core_.store().Put("/sanitizer/v1/status", CopyJson(ready));
  core_.store().Put("/sanitizer/v1/words", CopyJson(words));
  CoreReply sanitized = core_.Handle("POST", "/sanitizer/v1/sanitize", &texts);
  // The listed word "heck" also hits "Heck", and each letter becomes a star, so the text keeps its
  // length. `modified` tells whether something was masked.
  EXPECT_EQ(JsonText(*sanitized.value), R"({"texts":["a ****","b"],"modified":true})");
  auto clean = Json(R"({"texts": ["b"]})");
  sanitized = core_.Handle("POST", "/sanitizer/v1/sanitize", &clean);
  EXPECT_EQ(JsonText(*sanitized.value), R"({"texts":["b"],"modified":false})");

  auto preference = Json(R"({"type": "VeySocialPreferences", "data": "{}", "hash": "h"})");
  EXPECT_EQ(core_.Handle("PUT", "/arx-player-preferences/v1/preference", &preference).status, 201);
  // The body's type becomes the last segment of the resource's path, so preferences of different
  // types are kept apart.
  EXPECT_EQ(
      core_.Handle("GET", "/arx-player-preferences/v1/preference/VeySocialPreferences", nullptr)
          .status,
      200);
  // While this resource is true, uploads are answered with 503 and counted, which lets a test play
  // a failing store.
  auto failing = Json("true");
  core_.store().Put("/arx-player-preferences/v1/store-failing", CopyJson(failing));
  EXPECT_EQ(core_.Handle("PUT", "/arx-player-preferences/v1/preference", &preference).status, 503);
  EXPECT_EQ(core_.Counters()["preference-upload-failed"], 1u);
  auto untyped = Json(R"({"data": "{}"})");
  // The failure switch is still on, so 400 shows that the body is checked before it.
  EXPECT_EQ(core_.Handle("PUT", "/arx-player-preferences/v1/preference", &untyped).status, 400);
  // One line in all: the first upload. The failed and the refused one changed nothing, and neither
  // did the actions.
  EXPECT_TRUE(changes_.size() == 1 &&
              changes_[0].find("VeySocialPreferences Create") != std::string::npos);
}

TEST(CoreStoreTest, RefusesBadSeeds) {
  // Four ways to be wrong: no JSON, JSON that is no object, an object with another member in place
  // of "resources", and a path that does not start with a slash.
  const char* seeds[] = {"not json", "[]", R"({"other": {}})", R"({"resources": {"no-slash": 1}})"};
  for (const char* seed : seeds) {
    CoreStore store;
    std::string error;
    EXPECT_FALSE(store.LoadSeed(seed, &error)) << seed;
    EXPECT_FALSE(error.empty());
    // A refused seed leaves the store empty, not half filled.
    EXPECT_TRUE(store.Paths().empty());
  }
}

// Only the listed files come out of the console folder, whatever the path says; a file beside
// the folder stays out of reach.
TEST(ConsoleFilesTest, ServesTheListedFilesOnly) {
  // mkdtemp replaces the X's in the string itself, so it needs writable memory, and afterwards
  // `scratch` holds the real folder name.
  std::string scratch = ::testing::TempDir() + "console-XXXXXX";
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  const std::string folder = scratch + "/console";
  std::filesystem::create_directories(folder);
  // Each unnamed stream is closed at the end of its statement, so the files are complete before
  // they are looked up.
  std::ofstream(folder + "/index.html") << "<p>index</p>";
  std::ofstream(folder + "/console.js") << "// script";
  std::ofstream(folder + "/console.css") << "body {}";
  std::ofstream(folder + "/notes.txt") << "not listed";
  // Lies one level above the console folder, where the paths with ".." in the cases point.
  std::ofstream(scratch + "/secret") << "secret";

  using Lookup = ConsoleFiles::Lookup;
  // Paths are compared as given with a fixed list, so encoded dots, an encoded slash, a trailing
  // or doubled slash and a listed name without its /console prefix all fall outside it. The
  // existing notes.txt is refused because it is not on the list.
  struct Case {
    const char* path;
    Lookup lookup;
    const char* content;
    const char* type_prefix;
  } cases[] = {
      {"/", Lookup::kFound, "<p>index</p>", "text/html"},
      {"/index.html", Lookup::kFound, "<p>index</p>", "text/html"},
      {"/console/console.js", Lookup::kFound, "// script", "text/javascript"},
      {"/console/console.css", Lookup::kFound, "body {}", "text/css"},
      {"/console/notes.txt", Lookup::kNotConsole, "", ""},
      {"/console/../secret", Lookup::kNotConsole, "", ""},
      {"/console/%2e%2e/secret", Lookup::kNotConsole, "", ""},
      {"/console/..%2Fsecret", Lookup::kNotConsole, "", ""},
      {"/console/console.js/", Lookup::kNotConsole, "", ""},
      {"/console.js", Lookup::kNotConsole, "", ""},
      {"//", Lookup::kNotConsole, "", ""},
      {"/arx-chat/v1/friends", Lookup::kNotConsole, "", ""},
  };
  ConsoleFiles files(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ConsoleFiles::File file;
    ASSERT_EQ(files.Find(c.path, &file), c.lookup);
    // Content and type are looked at just for files that were found.
    if (c.lookup != Lookup::kFound) continue;
    EXPECT_EQ(file.content, c.content);
    // Checked as a prefix because a charset may follow the type.
    EXPECT_EQ(file.content_type.rfind(c.type_prefix, 0), 0u) << file.content_type;
  }

  // A folder without the files, or none at all, says so for the console's paths only.
  ConsoleFiles::File file;
  // A missing file of the console is told apart from a path that is not the console's at all. That
  // lets /openapi.json and the plugin's paths go on to their own handlers even when there is no
  // console folder.
  EXPECT_EQ(ConsoleFiles(scratch + "/missing").Find("/", &file), Lookup::kMissing);
  EXPECT_EQ(ConsoleFiles("").Find("/console/console.js", &file), Lookup::kMissing);
  EXPECT_EQ(ConsoleFiles("").Find("/openapi.json", &file), Lookup::kNotConsole);
  std::filesystem::remove_all(scratch);
}

TEST(DevhostOptionsTest, ParsesTheCommandLine) {
  std::string message;
  // Both spellings work, a value as the next argument and a value behind "=". Port 0 is valid and
  // leaves the choice to the system.
  auto options = ParseOptions({"--plugin", "p.so", "--port=0", "--seed", "s.json", "--quiet",
                               "--log-file", "l.txt", "--max-body", "100"},
                              &message);
  ASSERT_TRUE(options) << message;
  EXPECT_EQ(options->plugin_path, "p.so");
  EXPECT_EQ(options->http.port, 0);
  // Not given above, so this is the default: the host listens on loopback unless told otherwise.
  EXPECT_EQ(options->http.address, "127.0.0.1");
  EXPECT_EQ(options->seed_path, "s.json");
  EXPECT_TRUE(options->quiet);
  EXPECT_FALSE(options->time_calls);
  EXPECT_EQ(options->log_file, "l.txt");
  EXPECT_EQ(options->http.max_body, 100u);
  // The console comes from the tree unless told otherwise.
  EXPECT_TRUE(options->http.console_folder.ends_with("/devhost/console"))
      << options->http.console_folder;
  // Parsing starts afresh each time; nothing from the first command line carries over.
  options = ParseOptions({"--console", "/srv/console", "--time-calls"}, &message);
  ASSERT_TRUE(options) << message;
  EXPECT_EQ(options->http.console_folder, "/srv/console");
  EXPECT_TRUE(options->time_calls);
  // In turn: a port above 65535, a port that is no number, an unknown option, an option without
  // its value, and a body limit of zero.
  const std::vector<std::string> bad[] = {
      {"--port", "70000"}, {"--port", "x"}, {"--bogus", "1"}, {"--seed"}, {"--max-body", "0"}};
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args, &message)) << args[0];
    EXPECT_FALSE(message.empty());
  }
}

// The clock's time, moved by the test.
int64_t g_now = 0;
// A plain function because the clock takes its time source as a function pointer. The values are
// nanoseconds.
int64_t TestNow() { return g_now; }

TEST(CallClockTest, AStretchEndsAtAYieldAndTheNextBeginsAtItsReturn) {
  CallClock clock;
  clock.SetTimeSource(&TestNow);
  // A call that yields, with another call run inside the yield and a request after it; then
  // a host function called outside any call into the plugin (from one of its own threads).
  auto play = [&] {
    // Set back so that both runs of `play` see the same times.
    g_now = 0;
    {
      // Entry and HostCall measure from construction to the end of their block, so the braces in
      // this lambda are the timeline.
      CallClock::Entry outer(clock, "outer");
      g_now = 5000;
      {
        // The `true` marks a call that splits its caller's stretch: "outer" ends here at 5000 and
        // starts again at 10000. The inner call, from 6000 to 8000, then counts as its own stretch
        // and not as time of "outer".
        CallClock::HostCall yield(clock, "yield", true);
        g_now = 6000;
        {
          CallClock::Entry inner(clock, "inner");
          g_now = 8000;
        }
        g_now = 10000;
      }
      {
        // Without the flag the stretch goes on through the call, and the call's time is just left
        // out of the stretch's own time.
        CallClock::HostCall request(clock, "request");
        g_now = 12000;
      }
      g_now = 13000;
    }
    {
      // No Entry is open here, and the clock files such a call under a name of its own, "log
      // (plugin thread)".
      CallClock::HostCall log(clock, "log");
      g_now = 13500;
    }
  };
  // Run once with the clock off, to show that the guards then leave nothing behind.
  play();  // off: nothing is filed
  EXPECT_TRUE(clock.stretches().empty());
  EXPECT_TRUE(clock.host_functions().empty());
  clock.Enable(true);
  play();
  std::map<std::string, CallClock::Figures> stretches = clock.stretches();
  ASSERT_EQ(stretches.size(), 2u);
  const CallClock::Figures& outer = stretches["outer"];
  EXPECT_EQ(outer.count, 2u);  // 0-5 us, then 10-13 us
  // The stretch from 0 to 5000 and the one from 10000 to 13000 add up to 8000; the yield's five
  // microseconds between them are in neither.
  EXPECT_EQ(outer.total_ns, 8000);
  EXPECT_EQ(outer.longest_ns, 5000);
  EXPECT_EQ(outer.own_total_ns, 6000);  // the request's two microseconds are the host's
  EXPECT_EQ(stretches["inner"].count, 1u);
  EXPECT_EQ(stretches["inner"].longest_ns, 2000);
  std::map<std::string, CallClock::Figures> functions = clock.host_functions();
  // The yield is filed with its full length, from 5000 to 10000, including the inner call that ran
  // in it.
  EXPECT_EQ(functions["yield"].total_ns, 5000);
  EXPECT_EQ(functions["request"].total_ns, 2000);
  EXPECT_EQ(functions["log (plugin thread)"].total_ns, 500);
  // The longest stretch over all labels is given in milliseconds: 5000 ns are 0.005 ms.
  EXPECT_NE(clock.ReportJson().find(R"("longest":{"label":"outer","ms":0.005})"), std::string::npos)
      << clock.ReportJson();
  clock.Reset();
  EXPECT_TRUE(clock.stretches().empty());
}

TEST(CallClockTest, PercentilesReadTheirBucketsUpperEdge) {
  CallClock::Figures figures;
  // 99 short values and one long one put the edge between the 99th and the 100th percentile: 0.99
  // must still read the short bucket and 1.0 the long value.
  for (int i = 0; i < 99; ++i) figures.Add(10000);  // 10 us
  figures.Add(50000000);                            // 50 ms
  EXPECT_GE(figures.Percentile(0.5), 10000);
  // Buckets grow by the fourth root of two, about 1.19, so the upper edge lies at most near 11900
  // for a value of 10000. A percentile may read too high by that much but not too low.
  EXPECT_LT(figures.Percentile(0.5), 12000);  // a quarter octave above
  EXPECT_LT(figures.Percentile(0.99), 12000);
  EXPECT_EQ(figures.Percentile(1.0), 50000000);  // the longest, exact
}

// What the attached code's callbacks saw, in order.
std::vector<std::string> g_calls;
void RecordEvent(NativeEvent* event) { g_calls.push_back(std::string("event ") + event->name); }
// The user pointer is the text to note, so each timer names itself.
void RecordTimer(void* user) { g_calls.push_back(static_cast<const char*>(user)); }

// Attaches code that runs in this process in place of a loaded plugin, then follows its host calls
// while attached and after the detach.
TEST(AttachedHostTest, HostCallsAreLiveUntilDetach) {
  HostLog log;
  log.SetQuiet(true);
  CoreStore store;
  CoreService core{store};
  EventStream events;
  PluginHost host(log, core, events);
  HostBoundary& boundary = host.boundary();
  // Timers and events are kept in a queue from here on and run when the test asks, so order and
  // counts do not depend on threads or time.
  boundary.HoldWork(true);
  HostContext* context = host.Attach();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(host.Attach(), nullptr) << "one attachment at a time";
  std::string error;
  // An attachment takes the plugin's place, so loading is refused before the path is even looked
  // at.
  EXPECT_FALSE(host.Load("/nonexistent/plugin.so", &error));
  EXPECT_EQ(error, "a plugin is already loaded");
  HostFunctions* f = context->functions;

  int hooked = 0;
  // The hook sees each request first; returning false declines it and lets it go on to the core.
  boundary.SetRequestHook([&](NativeResponse*, NativeRequest*) {
    ++hooked;
    return false;
  });
  NativeRequest request{};
  request.method = kNativeMethodGet;
  request.path = "/missing";
  NativeResponse response{};
  // 0 means that the call itself worked. The missing resource is reported in the response's status
  // and error.
  EXPECT_EQ(f->request(f, &response, &request), 0);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(response.status, 404u) << "a declined request goes to the core";
  EXPECT_STREQ(response.error, "No core resource at /missing");
  ASSERT_NE(response.free, nullptr);
  // The response brings its own release function. Its texts belong to it, so they are checked
  // before this call.
  response.free(&response);

  // A timer and a core change wait until they are run by hand.
  g_calls.clear();
  // Subscribed to the name that a change under /a/b/c gives, so the PUT below leads to an event.
  ASSERT_EQ(
      f->subscribe(f, "OnJsonApiEvent_a_b_c", context->pluginHandle, &RecordEvent, nullptr, 0), 0);
  // The cast drops const for the interface's void pointer; RecordTimer just reads the text.
  ASSERT_EQ(f->setTimer(f, "t", &RecordTimer, const_cast<char*>("timer"), 5, 0), 0);
  rapidjson::Document value;
  value.SetObject();
  EXPECT_EQ(core.Handle("PUT", "/a/b/c/d", &value).status, 201);
  ASSERT_EQ(boundary.held_timers().size(), 1u);
  EXPECT_EQ(boundary.held_timers()[0].name, "t");
  EXPECT_EQ(boundary.held_timers()[0].seconds, 5.0);
  // Both are due but held, so no callback has run yet.
  EXPECT_TRUE(g_calls.empty());
  // The timer and the event, run in the order they were queued. The five seconds of the timer are
  // not waited for.
  EXPECT_EQ(boundary.RunHeldWork(), 2u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"timer", "event OnJsonApiEvent_a_b_c"}));
  // Bypasses the queue: the subscriber has been called by the time this returns, and the result is
  // the number of subscribers reached.
  EXPECT_EQ(boundary.DeliverNow("OnJsonApiEvent_a_b_c", NativeValue{}), 1u);
  EXPECT_EQ(g_calls.size(), 3u);

  // Once detached, nothing reaches the attached code any more.
  host.Detach();
  // The function table still works after the detach, so a late call from the attached code does
  // not fail. Its timer is taken in, and running the held work counts it, but the callback is not
  // called: g_calls stays at 3.
  ASSERT_EQ(f->setTimer(f, "late", &RecordTimer, const_cast<char*>("late"), 0, 0), 0);
  EXPECT_EQ(boundary.RunHeldWork(), 1u);
  EXPECT_EQ(boundary.DeliverNow("OnJsonApiEvent_a_b_c", NativeValue{}), 0u);
  EXPECT_EQ(g_calls.size(), 3u);
  // The detach also dropped the subscription, which is why DeliverNow reaches nobody.
  EXPECT_EQ(host.subscription_count(), 0u);
}

}  // namespace
}  // namespace arx::devhost
