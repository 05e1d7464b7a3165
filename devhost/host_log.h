// The host's log: one line per entry, with the level name, to standard output and an
// optional file; secrets in JSON members show masked. Safe to call from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace arx::devhost {

class HostLog {
 public:
  HostLog() = default;
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Appends to the file at path from now on; false with a message when it cannot be opened.
  bool OpenFile(const std::string& path, std::string* error);
  void SetQuiet(bool quiet);

  // source names the writer ("devhost", or the plugin's short name).
  void Write(int level, std::string_view source, std::string_view message);

  // "OKAY", "WARN", "ERROR", "ALWAYS"; other numbers read "LEVEL<n>".
  static std::string LevelName(int level);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::mutex mutex_;
  bool quiet_ = false;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace arx::devhost
