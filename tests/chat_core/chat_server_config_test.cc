/*
 * Builds region entries by hand and checks what LoadChatServerConfig makes of them. A usable entry
 * gives host, port and certificate flag, and a bad one gives no config and an assertion in the
 * log. Each case has its own LogCapture, made before the call, so the lines of one case can't
 * satisfy another.
 */
#include "chat/core/chat_server_config.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace arx::chat {
namespace {

using binding::BindingProperty;

// An empty port leaves chat_port out altogether, which is how the table below reaches the default
// of 5223.
BindingProperty RegionEntry(const BindingProperty& port) {
  BindingProperty entry = BindingProperty::Structure();
  BindingProperty& chat = entry["servers"]["chat"];
  chat["chat_host"].SetString("chat.arx.test");
  chat["allow_self_signed_cert"].SetBool(true);
  if (!port.IsEmpty()) chat["chat_port"] = port;
  return entry;
}

// Code and description must stand on the same line, so two unrelated messages can't add up to a
// match.
bool ReportedAssertion(const testing::LogCapture& log, const std::string& code,
                       const std::string& description) {
  for (const auto& line : log.lines()) {
    if (line.level == 2 && line.text.find(code) != std::string::npos &&
        line.text.find(description) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Both ends of the range are valid, and a port may also come as text: "5222" is read as 5222. None
// of these cases may log anything, not even the one that falls back to the default.
TEST(ChatServerConfigTest, AcceptsPortsFromOneTo65535AndDefaultsTo5223) {
  struct Case {
    BindingProperty port;
    uint16_t expected;
  };
  const Case cases[] = {
      {BindingProperty::Signed(1), 1},
      {BindingProperty::Unsigned(65535), 65535},
      {BindingProperty::String("5222"), 5222},
      {BindingProperty(), 5223},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto config = LoadChatServerConfig(RegionEntry(c.port));
    ASSERT_TRUE(config.has_value()) << c.expected;
    EXPECT_EQ(*config, (ChatServerConfig{"chat.arx.test", c.expected, true}));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ChatServerConfigTest, PortsOutOfRangeRaiseTheirAssertions) {
  struct Case {
    BindingProperty port;
    const char* code;
    const char* description;
  };
  const Case cases[] = {
      {BindingProperty::Signed(0), "ALE-6F566C83", "chat_port must be larger than 0, but was 0"},
      {BindingProperty::Signed(-7), "ALE-6F566C83", "chat_port must be larger than 0, but was -7"},
      {BindingProperty::Signed(65536), "ALE-A0063A4F",
       "chat_port cannot be larger than 65535, but was 65536"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_FALSE(LoadChatServerConfig(RegionEntry(c.port)).has_value()) << c.description;
    EXPECT_TRUE(ReportedAssertion(log, c.code, c.description)) << c.description;
  }
}

TEST(ChatServerConfigTest, EntryThatIsNotAnObjectRaisesItsAssertion) {
  for (const BindingProperty& entry :
       {BindingProperty(), BindingProperty::String("eu"), BindingProperty::Collection()}) {
    testing::LogCapture log;
    EXPECT_FALSE(LoadChatServerConfig(entry).has_value());
    EXPECT_TRUE(ReportedAssertion(log, "ALE-CA900A20", ""));
  }
}

// An empty object is accepted, unlike the entries above that are no objects.
TEST(ChatServerConfigTest, MissingChatNodeGivesAnEmptyHostOnTheDefaultPort) {
  testing::LogCapture log;
  auto config = LoadChatServerConfig(BindingProperty::Structure());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, (ChatServerConfig{"", 5223, false}));
}

}  // namespace
}  // namespace arx::chat
