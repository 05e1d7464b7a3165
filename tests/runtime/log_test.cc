/*
 * Checks the way of a log entry from the Log call through the manager's level and suppression
 * mask, then a target's own filter, to the formatted line. A recording target stands at the end of
 * that way and keeps the lines it gets. The manager is one instance shared by the tests, so the
 * fixture sets its state before each test and takes its target out again. The formatter, the XML
 * event target and the time conversions are also tested directly on fixed entries and values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/event_xml_log_target.h"
#include "runtime/log.h"
#include "runtime/log_formatter.h"
#include "runtime/log_manager.h"
#include "runtime/time_text.h"

namespace arx::runtime {
namespace {

class RecordingTarget : public LogTarget {
 public:
  RecordingTarget() : LogTarget("RecordingTarget", "#L|#G|#M") {}
  std::vector<std::string> lines;

 protected:
  bool Write(const LogEntry& entry, const std::string& format) override {
    lines.push_back(LogFormatter::Format(format, entry));
    return true;
  }
};

// Each test starts from the plugin's settings with only a recording target enabled.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogManager& m = LogManager::Instance();
    m.StdErrTarget().Disable();
    m.StdOutTarget().Disable();
    m.DebuggerTarget().Disable();
    m.SetMinimumLevel(0);
    m.SetSuppressionMask(kLogXtr);
    // A new target starts disabled and would refuse entries, so it is enabled before the manager
    // gets it.
    target_.SetLevel(0);
    target_.Enable();
    m.AddTarget(&target_);
  }
  void TearDown() override {
    LogManager& m = LogManager::Instance();
    // The manager refers to the fixture's own target, so it must let go before the fixture is
    // destroyed.
    m.RemoveTarget(&target_);
    m.SetMinimumLevel(1);
  }
  RecordingTarget target_;
};

// The fixed time makes #D predictable; its last number is milliseconds, so 42 is printed as .042.
LogEntry MakeEntry(int level, uint64_t categories, std::string message) {
  LogEntry e;
  e.time = LocalTime{2024, 3, 7, 9, 5, 1, 42};
  e.level = level;
  e.categories = categories;
  e.message = std::move(message);
  return e;
}

TEST(LogFormatterTest, Directives) {
  struct Case {
    const char* format;
    int level;
    uint64_t categories;
    const char* message;
    const char* expected;
  } cases[] = {
      {"#L##M", 0, 1, "hi", "  OKAY#hi\n"},
      {"#D| #L| #G| #M", 2, kLogDbg | kLogNet, "x",
       "2024-03-07T09:05:01.042|  ERROR| DBG;NET| x\n"},
      {"[#G]", 3, 0, "", "[]\n"},
      {"#L", 1, 0, "", "  WARN\n"},
      {"#M", 0, 0, "ends\n", "ends\n"},
      {"#Q#", 0, 0, "", "Q#\n"},
      {"#G", 0, 1ull << 63, "", "???\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFormatter::Format(c.format, MakeEntry(c.level, c.categories, c.message)),
              c.expected)
        << c.format;
  }
}

// The message is inserted twice, asking for 10000 characters, so the test needs a smaller buffer.
// Even a cut line keeps its closing newline, because the next entry would otherwise run on in the
// same line.
TEST(LogFormatterTest, LongMessageIsCut) {
  std::string line = LogFormatter::Format("#M#M", MakeEntry(0, 0, std::string(5000, 'a')));
  EXPECT_EQ(line.size(), kLogBufferSize - 1);
  EXPECT_EQ(line.back(), '\n');
}

TEST(LogFormatterTest, ExecutableAndThread) {
  std::string line = LogFormatter::Format("#E(#T)", MakeEntry(0, 0, ""));
  EXPECT_EQ(line.rfind(LogManager::ExecutableName() + "(0x", 0), 0u) << line;
  // This is the name of the test binary, so renaming that binary means changing this text.
  EXPECT_EQ(LogManager::ExecutableName(), "runtime_log_test");
}

TEST(LogTargetTest, Filter) {
  struct Case {
    int target_level;
    uint64_t include, exclude;
    int level;
    uint64_t categories;
    bool accepted;
  } cases[] = {
      {1, 0, 0, 0, 1, false},  // below the target's level
      {1, 0, 0, 1, 1, true},   // no masks
      {0, 1, 2, 0, 2, false},  // excluded
      {0, 1, 2, 0, 3, false},  // excluded even when also included
      {0, 1, 0, 0, 4, false},  // include mask shares no bit
      {0, 1, 0, 0, 5, true},   // include mask shares a bit
      {0, 1, 2, 0, 0, true},   // no categories: masks do not apply
  };
  for (const Case& c : cases) {
    RecordingTarget t;
    t.SetLevel(c.target_level);
    t.SetMasks(c.include, c.exclude);
    // Accepts looks at level and masks only: the target was never enabled, yet entries pass.
    EXPECT_EQ(t.Accepts(MakeEntry(c.level, c.categories, "m")), c.accepted)
        << c.level << " " << c.categories;
  }
}

// The table reaches a target through plain functions that take it as their first argument. Values
// set this way read back the same, and write returns false while the target is disabled, so only
// one line is recorded.
TEST(LogTargetTest, OpsTableDrivesTarget) {
  RecordingTarget t;
  const LogTargetOps& ops = LogTarget::Ops();
  EXPECT_EQ(ops.version(&t), 1);
  ops.set_level(&t, 2);
  ops.set_masks(&t, 8, 16);
  ops.set_format(&t, "#M");
  EXPECT_EQ(ops.get_level(&t), 2);
  EXPECT_EQ(ops.get_include_mask(&t), 8u);
  EXPECT_EQ(ops.get_exclude_mask(&t), 16u);
  EXPECT_STREQ(ops.name(&t), "RecordingTarget");
  EXPECT_FALSE(ops.is_enabled(&t));
  LogEntry e = MakeEntry(2, 8, "m");
  EXPECT_FALSE(ops.write(&t, &e));  // disabled
  ops.enable(&t);
  EXPECT_TRUE(ops.write(&t, &e));
  ops.disable(&t);
  EXPECT_FALSE(ops.is_enabled(&t));
  EXPECT_EQ(t.lines, std::vector<std::string>{"m\n"});
}

// The target takes level 0 and up, so what is missing here was stopped by the manager. Suppression
// also stops a warning, and with output disabled even kLogAlways does not pass.
TEST_F(LogTest, ManagerLevelAndSuppression) {
  LogManager& m = LogManager::Instance();
  Log(kLogOkay, kLogDbg, "level %d", 0);
  m.SetMinimumLevel(1);
  Log(kLogOkay, kLogDbg, "dropped by level");
  Log(kLogWarn, kLogXtr, "dropped by suppression");
  Log(kLogWarn, kLogDbg | kLogNet, "timer %s", "t");
  m.DisableOutput();
  Log(kLogAlways, kLogDbg, "dropped while disabled");
  m.EnableOutput();
  EXPECT_EQ(target_.lines,
            (std::vector<std::string>{"  OKAY|DBG|level 0\n", "  WARN|DBG;NET|timer t\n"}));
}

// The mask is cleared and both levels are 0, so neither suppression nor a level can explain the
// missing line.
TEST_F(LogTest, TraceReachesNoTarget) {
  LogManager::Instance().SetSuppressionMask(0);
  Trace("verbose %s", "text");
  EXPECT_TRUE(target_.lines.empty());
}

// A null description leaves out the whole Description part, heading included.
TEST_F(LogTest, AssertionReport) {
  ReportAssertion("ALE-1", nullptr);
  ReportAssertion("ALE-2", "why");
  EXPECT_EQ(target_.lines,
            (std::vector<std::string>{
                " ERROR|DBG|Assertion failed!\n\nExpression: ALE-1\n",
                " ERROR|DBG|Assertion failed!\n\nExpression: ALE-2\n\nDescription: why\n"}));
}

// An unknown category name is given a bit of its own, above the low eight, and asking again
// returns the same bit instead of using up another.
TEST_F(LogTest, CategoryBits) {
  LogManager& m = LogManager::Instance();
  EXPECT_EQ(m.CategoryBit("NET"), kLogNet);
  uint64_t fresh = m.CategoryBit("ZZQ");
  EXPECT_GE(fresh, 1ull << 8);
  EXPECT_EQ(m.CategoryBit("ZZQ"), fresh);
  EXPECT_EQ(m.CategoryNames(fresh | kLogDbg), "DBG;ZZQ");
}

TEST_F(LogTest, FindTargetByName) {
  EXPECT_EQ(LogManager::Instance().FindTarget("RecordingTarget"), &target_);
  EXPECT_EQ(LogManager::Instance().FindTarget("StdErrLogTarget"),
            &LogManager::Instance().StdErrTarget());
  EXPECT_EQ(LogManager::Instance().FindTarget("nope"), nullptr);
}

// The closing Message tag starts a new line because the formatter ends the text with a newline.
// Type keeps the padding of the level name, and an entry without categories gives empty Tags.
TEST(EventXmlLogTargetTest, DocumentKeepsMessageUnescaped) {
  std::string xml = EventXmlLogTarget::BuildEvent(MakeEntry(2, 0, "a<b & c"), "#M");
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n<Event>\n   <Name>Log</Name>\n   <Params>\n"
            "      <Type> ERROR</Type>\n      <Tags></Tags>\n      <Message>a<b & c\n"
            "</Message>\n   </Params>\n</Event>\n");
}

// The callback takes no user argument, so it finds its destination through this global, which must
// be set before an entry can arrive.
std::vector<std::string>* g_events = nullptr;
int32_t RecordEvent(const char* xml) {
  g_events->push_back(xml);
  return 1;
}

TEST_F(LogTest, EventXmlTargetForwardsToCallbackOnce) {
  std::vector<std::string> events;
  g_events = &events;
  // The second call must not add the target again, or "one" would be recorded twice.
  EventXmlLogTarget::EnableOnce();
  EventXmlLogTarget::EnableOnce();
  EXPECT_EQ(EventXmlLogTarget::SetCallback(&RecordEvent), &RecordEvent);
  Log(kLogAlways, kLogGen, "one");
  // With the callback null, the still registered target has nowhere to send "two".
  EventXmlLogTarget::SetCallback(nullptr);
  Log(kLogAlways, kLogGen, "two");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("<Tags>GEN</Tags>\n      <Message>one\n</Message>"), std::string::npos);
  // Taken out because the target is a shared instance that would otherwise stay in the manager for
  // later tests.
  LogManager::Instance().RemoveTarget(&EventXmlLogTarget::Instance());
  g_events = nullptr;
}

// Milliseconds always take three digits, so 5 becomes .005. Parsing reads the time as UTC with or
// without the Z, drops the fraction, and returns -1 for text that is no time.
TEST(TimeTextTest, FormatsAndParses) {
  EXPECT_EQ(TimeText::FromUnixSeconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(TimeText::FromUnixMillis(5), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(TimeText::FromUnixMillis(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(TimeText::ParseUnixSeconds("2023-11-14T22:13:20"), 1700000000);
  EXPECT_EQ(TimeText::ParseUnixSeconds("2023-11-14T22:13:20.123Z"), 1700000000);
  EXPECT_EQ(TimeText::ParseUnixSeconds("yesterday"), -1);
  EXPECT_GT(TimeText::NowUnixMillis(), 1700000000000);
}

}  // namespace
}  // namespace arx::runtime
