// Turns a log entry into a line by a format text of "#" directives:
//   #D local time, #E executable name, #G category names, #H seconds since the
//   clock's first use, #L level name, #M message, #T thread id; "#x" gives x.
#pragma once

#include <string>
#include <string_view>

#include "runtime/log_entry.h"

namespace arx::runtime {

class LogFormatter {
 public:
  // Formats into at most kLogBufferSize - 1 bytes and ends the line with a line feed.
  static std::string Format(std::string_view format, const LogEntry& entry);

  // "  OKAY", "  WARN", " ERROR", "ALWAYS"; other levels give "   ???".
  static const char* LevelName(int level);
};

}  // namespace arx::runtime
