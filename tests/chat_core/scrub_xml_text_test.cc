#include "chat/core/scrub_xml_text.h"

#include <gtest/gtest.h>

namespace arx::chat {
namespace {

TEST(ScrubXmlTextTest, ReplacesWhatXmlCannotCarry) {
  struct Case {
    std::string in;
    std::string out;
    bool replaced;
  };
  const Case cases[] = {
      {"", "", false},
      {"plain text", "plain text", false},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r", false},
      {"bell\x07", "bell ", true},
      {std::string("nul\0x", 5), "nul x", true},
      {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad", false},  // é and a CJK character
      {"\xef\xbf\xbd", "\xef\xbf\xbd", false},                          // U+FFFD is allowed
      {"\xef\xbf\xbe", " ", true},                                      // U+FFFE is not
      {"a\xf0\x9f\x98\x80z", "a  z", true},  // outside the basic plane: two units
      {"\xed\xa0\x80", " ", true},           // an encoded surrogate half
      {"bad\xff", "bad ", true},
      {"cut\xe4\xb8", "cut  ", true},  // truncated sequence: one space per byte
      {"\xc0\xaf", "  ", true},        // overlong form
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(ScrubXmlText(text), c.replaced) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace arx::chat
