/*
 * Checks the conversions between the service's time text, with a space and no zone, and the
 * client's, with T and Z, along with reading milliseconds, zoned standard times and day starts.
 * The two rewriting functions hand back text they do not recognise unchanged, while the two
 * parsing ones return an empty optional, so only the latter tell a caller that the input was bad.
 */
#include "chat/domain/chat_timestamp.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace arx::chat {
namespace {

// Each input goes through both directions. Text already in the target form comes out the same, and
// a fraction is neither added nor padded.
TEST(ChatTimestamp, OnlyWellFormedTimesAreRewritten) {
  struct Case {
    const char* in;
    const char* client;
    const char* server;
  } cases[] = {
      {"2024-05-01 10:20:30", "2024-05-01T10:20:30Z", "2024-05-01 10:20:30"},
      {"2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z", "2024-05-01 10:20:30.123"},
      {"2024-05-01T10:20:30.123Z", "2024-05-01T10:20:30.123Z", "2024-05-01 10:20:30.123"},
      // Short, malformed or trailing texts are kept exactly as they came.
      {"2024-05-01", "2024-05-01", "2024-05-01"},
      {"", "", ""},
      {"2024-05-01X10:20:30", "2024-05-01X10:20:30", "2024-05-01X10:20:30"},
      {"yesterday at noon, roughly", "yesterday at noon, roughly", "yesterday at noon, roughly"},
      {"2024-05-01 10:20:30 extra", "2024-05-01 10:20:30 extra", "2024-05-01 10:20:30 extra"},
      {"2024-05-01 10:20:30.", "2024-05-01 10:20:30.", "2024-05-01 10:20:30."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeTimestamp(c.in), c.client);
    EXPECT_EQ(ServerTimestamp(c.in), c.server);
  }
}

TEST(ChatTimestamp, MillisecondsOfBothForms) {
  EXPECT_EQ(TimestampMillis("1970-01-01T00:00:01.250Z"), 1250);
  EXPECT_EQ(TimestampMillis("1970-01-01 00:00:02"), 2000);
  // The fraction is read as a decimal, not as a count of milliseconds: .5 is 500 ms, giving 2500.
  EXPECT_EQ(TimestampMillis("1970-01-01 00:00:02.5"), 2500);
  // The shape is right but there is no month 13, so the field ranges count too.
  EXPECT_FALSE(TimestampMillis("1970-13-01 00:00:02"));
  EXPECT_FALSE(TimestampMillis("soon"));
}

// Results are in UTC with exactly three fraction digits. The offset is subtracted: 12:20:30+02:00
// gives 10:20:30, and 00:10 at +00:30 falls back into the previous year.
TEST(ChatTimestamp, StandardDateTimesBecomeTheClientForm) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.000Z"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.500Z"},
      // Servers write microseconds; the client keeps milliseconds.
      {"2024-05-01T10:20:30.123456Z", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30.000Z"},
      {"2024-05-01T00:20:30.250-01:30", "2024-05-01T01:50:30.250Z"},
      {"2024-01-01T00:10:00+00:30", "2023-12-31T23:40:00.000Z"},
      // Without a zone, or in any other shape, it is not a standard time.
      {"2024-05-01T10:20:30", std::nullopt},
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-05-01T10:20:30.Z", std::nullopt},
      {"2024-05-01T10:20:30+2:00", std::nullopt},
      {"2024-05-01T10:20:30+24:00", std::nullopt},
      {"2024-05-01T10:20:30Z trailing", std::nullopt},
      {"20240501T10:20:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FromXmppDateTime(c.in), c.out);
  }
}

// The time of day is dropped: 21 days before 22 March is 1 March at midnight, and 0 days gives the
// start of the same day.
TEST(ChatTimestamp, DaysBeforeIsMidnightOfThatDay) {
  // 2024-03-22 15:00:00 UTC.
  EXPECT_EQ(DaysBefore(1711119600000, 21), "2024-03-01 00:00:00");
  EXPECT_EQ(DaysBefore(1711119600000, 0), "2024-03-22 00:00:00");
}

}  // namespace
}  // namespace arx::chat
