/*
 * Expands a format text into one log line. Format walks the text once, copying plain characters
 * and replacing directives with data from the entry, the log manager or the system. Pieces go
 * through Append, which cuts them at the size limit, and the closing line feed is added last in
 * the room kept for it.
 */
#include "runtime/log_formatter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "runtime/log_manager.h"

namespace arx::runtime {
namespace {

// The start time is fixed by whichever call comes first; #H counts from there.
const std::chrono::steady_clock::time_point& ClockStart() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

// Appends while keeping room for the final line feed.
void Append(std::string& out, std::string_view text) {
  // With kLogBufferSize at 4096 the text stops at 4094 bytes, and the line feed makes it 4095 at
  // most. Once the text is full, room is 0 and further pieces add nothing.
  size_t room = kLogBufferSize - 2 > out.size() ? kLogBufferSize - 2 - out.size() : 0;
  out.append(text.substr(0, room));
}

}  // namespace

// The names are padded to six characters so that columns line up.
const char* LogFormatter::LevelName(int level) {
  switch (level) {
    case 0:
      return "  OKAY";
    case 1:
      return "  WARN";
    case 2:
      return " ERROR";
    case 3:
      return "ALWAYS";
    default:
      return "   ???";
  }
}

std::string LogFormatter::Format(std::string_view format, const LogEntry& entry) {
  // Starts the clock with the first line formatted, even if its format has no #H.
  ClockStart();
  std::string out;
  out.reserve(entry.message.size() + 64);
  char buf[64];
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "#" at the very end has no directive after it and is copied as it is.
    if (c != '#' || i + 1 >= format.size()) {
      Append(out, std::string_view(&c, 1));
      continue;
    }
    char directive = format[i + 1];
    if (directive == '#') {
      // "##" writes a "#" and lets the second one start the next directive, so
      // "#L##M" is the level, a "#" and the message.
      Append(out, "#");
      continue;
    }
    ++i;
    switch (directive) {
      case 'D': {
        const LocalTime& t = entry.time;
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                 t.hour, t.minute, t.second, t.millisecond);
        Append(out, buf);
        break;
      }
      case 'E':
        Append(out, LogManager::ExecutableName());
        break;
      case 'G':
        Append(out, LogManager::Instance().CategoryNames(entry.categories));
        break;
      case 'H': {
        // Milliseconds are split into seconds and a rest: 12345 gives "000012.345".
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - ClockStart())
                           .count();
        snprintf(buf, sizeof buf, "%06d.%03d", static_cast<int>(elapsed / 1000),
                 static_cast<int>(elapsed % 1000));
        Append(out, buf);
        break;
      }
      case 'L':
        Append(out, LevelName(entry.level));
        break;
      case 'M':
        Append(out, entry.message);
        break;
      case 'T':
        // The kernel's thread id is printed in pointer form; with glibc, id 255 shows as 0xff.
        snprintf(buf, sizeof buf, "%p",
                 reinterpret_cast<void*>(static_cast<uintptr_t>(syscall(SYS_gettid))));
        Append(out, buf);
        break;
      default:
        Append(out, std::string_view(&directive, 1));
        break;
    }
  }
  // A message that already ends in a line feed does not get a second one.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace arx::runtime
