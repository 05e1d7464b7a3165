#include "devhost/host_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devhost/secret_mask.h"

namespace arx::devhost {

bool HostLog::OpenFile(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    *error = "cannot open log file '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  file_.reset(file);
  return true;
}

void HostLog::SetQuiet(bool quiet) {
  std::lock_guard lock(mutex_);
  quiet_ = quiet;
}

std::string HostLog::LevelName(int level) {
  switch (level) {
    case 0:
      return "OKAY";
    case 1:
      return "WARN";
    case 2:
      return "ERROR";
    case 3:
      return "ALWAYS";
    default:
      return "LEVEL" + std::to_string(level);
  }
}

void HostLog::Write(int level, std::string_view source, std::string_view message) {
  // Line breaks inside an entry are escaped so that every entry stays one line.
  std::string line = LevelName(level);
  line.resize(std::max<size_t>(line.size(), 6), ' ');
  line += ' ';
  line += source;
  line += ": ";
  // A plugin that logs a resource it read must not put the credentials in the log.
  for (char c : MaskSecretsInText(message)) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  if (!quiet_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
  }
}

}  // namespace arx::devhost
