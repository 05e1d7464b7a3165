// Timestamp texts in ISO 8601 UTC form, as the API and the log use them.
#pragma once

#include <cstdint>
#include <string>

namespace arx::runtime {

class TimeText {
 public:
  // "%Y-%m-%dT%H:%M:%SZ"; empty (after an assertion report) when the time cannot be converted.
  static std::string FromUnixSeconds(int64_t seconds);
  // As above with ".%03d" milliseconds before the "Z".
  static std::string FromUnixMillis(int64_t milliseconds);
  // Reads "%Y-%m-%dT%H:%M:%S" (UTC) back; -1 when the text does not parse.
  static int64_t ParseUnixSeconds(const std::string& text);
  // The system clock in Unix milliseconds.
  static int64_t NowUnixMillis();
};

}  // namespace arx::runtime
