/*
 * Checks, converts and reads the two text forms of a chat time. NormalizeTimestamp,
 * ServerTimestamp and TimestampMillis pass their text through IsTimestamp before they touch fixed
 * positions such as index 10, while FromXmppDateTime applies HasTimeShape to the first 19
 * characters and reads the fraction and zone itself. The shape test looks at digits and
 * punctuation, not at ranges, so a month of 13 passes it.
 */
#include "chat/domain/chat_timestamp.h"

#include <cctype>
#include <ctime>

#include "runtime/time_text.h"

namespace arx::chat {

namespace {

bool Digits(std::string_view text, size_t from, size_t count) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" with `separator` at index 10, then an optional
// fraction of one to nine digits, then an optional "Z" and nothing more.
bool HasTimeShape(std::string_view text, char separator) {
  if (!Digits(text, 0, 4) || text[4] != '-' || !Digits(text, 5, 2) || text[7] != '-' ||
      !Digits(text, 8, 2) || text[10] != separator || !Digits(text, 11, 2) || text[13] != ':' ||
      !Digits(text, 14, 2) || text[16] != ':' || !Digits(text, 17, 2)) {
    return false;
  }
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    while (at + 1 + digits < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[at + 1 + digits]))) {
      ++digits;
    }
    if (digits == 0 || digits > 9) return false;
    at += 1 + digits;
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  // Anything left over, such as an offset "+02:00", fails the shape here.
  return at == text.size();
}

bool IsTimestamp(std::string_view text) {
  return HasTimeShape(text, 'T') || HasTimeShape(text, ' ');
}

}  // namespace

std::string NormalizeTimestamp(std::string text) {
  if (!IsTimestamp(text)) return text;
  text[10] = 'T';
  // "2024-05-01 10:20:30.123" becomes "2024-05-01T10:20:30.123Z"; a client time comes back as it
  // was.
  if (text.back() != 'Z') text.push_back('Z');
  return text;
}

std::string ServerTimestamp(std::string text) {
  if (!IsTimestamp(text)) return text;
  if (text.back() == 'Z') text.pop_back();
  text[10] = ' ';
  return text;
}

std::optional<int64_t> TimestampMillis(std::string_view text) {
  if (!IsTimestamp(text)) return std::nullopt;
  std::string whole(text.substr(0, 19));
  whole[10] = 'T';
  int64_t seconds = runtime::TimeText::ParseUnixSeconds(whole);
  if (seconds < 0) return std::nullopt;
  int64_t millis = 0;
  // The first fraction digit counts 100 ms, the next 10, the third 1, and later ones are cut off:
  // ".5" gives 500 and ".123456" gives 123.
  if (text.size() > 20 && text[19] == '.') {
    int64_t scale = 100;
    for (size_t i = 20; i < text.size() && scale > 0 && text[i] != 'Z'; ++i, scale /= 10)
      millis += (text[i] - '0') * scale;
  }
  return seconds * 1000 + millis;
}

std::string NowTimestamp() {
  return runtime::TimeText::FromUnixMillis(runtime::TimeText::NowUnixMillis());
}

std::optional<std::string> FromXmppDateTime(std::string_view text) {
  // Twenty characters are the least that hold a zone after the seconds, so text[19] below exists.
  if (text.size() < 20 || !HasTimeShape(text.substr(0, 19), 'T')) return std::nullopt;
  int64_t seconds = runtime::TimeText::ParseUnixSeconds(std::string(text.substr(0, 19)));
  if (seconds < 0) return std::nullopt;
  size_t at = 19;
  int64_t millis = 0;
  if (text[at] == '.') {
    size_t digits = 0;
    for (int64_t scale = 100; at + 1 + digits < text.size() &&
                              std::isdigit(static_cast<unsigned char>(text[at + 1 + digits]));
         ++digits, scale /= 10) {
      millis += (text[at + 1 + digits] - '0') * scale;
    }
    // A point must be followed by a digit. Digits after the third are skipped over but add
    // nothing, as scale has reached 0.
    if (digits == 0) return std::nullopt;
    at += 1 + digits;
  }
  std::string_view zone = text.substr(at);
  if (zone != "Z") {
    // "+hh:mm" or "-hh:mm": the time is that far ahead of UTC (or behind).
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2) ||
        zone[3] != ':' || !Digits(zone, 4, 2)) {
      return std::nullopt;
    }
    int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    int64_t offset = (int64_t{hours} * 60 + minutes) * 60;
    // The offset is taken away to reach UTC: "10:20:30+02:00" has an offset of 7200 seconds and
    // becomes 08:20:30Z.
    seconds += zone[0] == '+' ? -offset : offset;
    if (seconds < 0) return std::nullopt;
  }
  std::string client = runtime::TimeText::FromUnixMillis(seconds * 1000 + millis);
  if (client.empty()) return std::nullopt;
  return client;
}

std::string DaysBefore(int64_t now_ms, int days) {
  // Whole days are taken off first, and the fixed zeros of the format then drop the time of day:
  // 15:30 on 10 May with 7 days gives "05-03 00:00:00". A time gmtime_r cannot convert gives an
  // empty string.
  time_t then = static_cast<time_t>(now_ms / 1000 - int64_t{days} * 86400);
  struct tm parts {};
  if (!gmtime_r(&then, &parts)) return {};
  char text[32];
  size_t length = strftime(text, sizeof text, "%Y-%m-%d 00:00:00", &parts);
  return std::string(text, length);
}

}  // namespace arx::chat
