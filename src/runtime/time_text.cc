/*
 * Converts between Unix times and ISO 8601 UTC text; the millisecond formatter splits off the
 * fraction and builds on the seconds formatter.
 */
#include "runtime/time_text.h"

#include <chrono>
#include <ctime>

#include "runtime/log.h"

namespace arx::runtime {
namespace {

bool Split(int64_t seconds, struct tm* parts) {
  time_t t = static_cast<time_t>(seconds);
  // The round trip through time_t catches a value that a narrower time_t would truncate.
  if (static_cast<int64_t>(t) != seconds || !gmtime_r(&t, parts)) {
    ReportAssertion("ALE-8A14EBBK", nullptr);
    return false;
  }
  return true;
}

}  // namespace

std::string TimeText::FromUnixSeconds(int64_t seconds) {
  struct tm parts {};
  if (!Split(seconds, &parts)) return {};
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buf, n);
}

std::string TimeText::FromUnixMillis(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t ms = milliseconds % 1000;
  // Division truncates toward zero, so -1 gives seconds 0 and ms -1; the borrow makes that -1 and
  // 999, printed as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  std::string text = FromUnixSeconds(seconds);
  if (text.empty()) return text;
  char frac[8];
  snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  text.insert(text.size() - 1, frac);
  return text;
}

int64_t TimeText::ParseUnixSeconds(const std::string& text) {
  struct tm parts {};
  // Parsing stops after the seconds, so a fraction or "Z" behind them is ignored.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!end) return -1;
  return static_cast<int64_t>(timegm(&parts));
}

int64_t TimeText::NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace arx::runtime
