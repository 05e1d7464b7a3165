/*
 * Checks how FormatText fills numbered placeholders and where it cuts long results.
 */
#include "binding/text_format.h"

#include <gtest/gtest.h>

namespace arx::binding {
namespace {

TEST(TextFormatTest, FillsPositionalPlaceholders) {
  // A placeholder without a matching argument, or a % without a number, is copied unchanged.
  struct Case {
    std::string expected;
    std::string actual;
  } cases[] = {
      {"b then a", FormatText("%2 then %1", "a", "b")},
      {"Value 12 for 'x'", FormatText("Value %1 for '%2'", 12, "x")},
      {"-5", FormatText("%1", int64_t{-5})},
      {"%3 stays", FormatText("%3 stays", "a")},
      {"100% sure %", FormatText("100% sure %", "a")},
      {"aa", FormatText("%1%1", "a")},
      {"", FormatText("")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(TextFormatTest, CutsAtTheLimitWithoutSplittingCharacters) {
  std::string big(5000, 'x');
  EXPECT_EQ(kFormattedTextLimit - 1, FormatText("%1", big).size());
  // A two-byte character straddling the limit is dropped whole.
  std::string text(kFormattedTextLimit - 2, 'a');
  // The text already has limit - 2 bytes and the result may hold limit - 1, so only one of these
  // two bytes would fit.
  text += "\xC3\xA9";
  std::string out = FormatText("%1", text);
  EXPECT_EQ(kFormattedTextLimit - 2, out.size());
  EXPECT_EQ('a', out.back());
}

}  // namespace
}  // namespace arx::binding
