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
      // Past the basic plane every character stays: players type emoji.
      {"gg \xf0\x9f\x8e\xae wp \xf0\x9f\x98\x80", "gg \xf0\x9f\x8e\xae wp \xf0\x9f\x98\x80", false},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       false},                                   // U+10000, U+10FFFF
      {"\xf4\x90\x80\x80", "    ", true},        // past U+10FFFF: malformed, one space per byte
      {"\xed\xa0\x80", " ", true},               // an encoded surrogate half, unpaired
      {"\xed\xa0\xbd\xed\xb8\x80", "  ", true},  // a pair encoded half by half (CESU-8)
      {"\xef\xbf\xbf\x1b", "  ", true},          // U+FFFF and escape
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
