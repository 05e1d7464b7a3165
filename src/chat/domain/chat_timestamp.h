// The times of chat messages. The client keeps them as ISO 8601 UTC text
// ("2024-05-01T10:20:30.123Z"); the service writes a date, a blank and a time
// ("2024-05-01 10:20:30.123"). Texts from the network are rewritten only when
// they have that shape: anything else is kept as it came and compares as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arx::chat {

// The client form of a service or client time; other texts unchanged.
std::string NormalizeTimestamp(std::string text);
// The service form of a client time (used in acknowledgements); other texts
// unchanged.
std::string ServerTimestamp(std::string text);
// Milliseconds since the epoch of a time in either form; nullopt for any
// other text.
std::optional<int64_t> TimestampMillis(std::string_view text);
// The current time in the client form, with milliseconds.
std::string NowTimestamp();
// The client form, with milliseconds, of a time as standard servers write it
// (XEP-0082: "2024-05-01T10:20:30Z", with an optional fraction and an offset
// such as "+02:00" instead of "Z"); nullopt for any other text.
std::optional<std::string> FromXmppDateTime(std::string_view text);
// Midnight (service form, "%Y-%m-%d 00:00:00") of the UTC day `days` before
// the time `now_ms`.
std::string DaysBefore(int64_t now_ms, int days);

}  // namespace arx::chat
