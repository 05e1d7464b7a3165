// Collects the log entries written while it exists, for checking texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/log_manager.h"
#include "runtime/log_target.h"

namespace arx::chat::testing {

// Entries go from Write into lines_ under lines_mutex_, so they may arrive on one thread while
// another reads. Captures that overlap must end in reverse order, since each puts back the minimum
// level it found.
class LogCapture : public runtime::LogTarget {
 public:
  LogCapture() : LogTarget("ChatTestCapture", "#M") {
    SetLevel(0);
    Enable();
    // Must be read before the next line lowers the level, as the destructor restores this value.
    previous_level_ = runtime::LogManager::Instance().minimum_level();
    runtime::LogManager::Instance().SetMinimumLevel(0);
    runtime::LogManager::Instance().AddTarget(this);
  }
  ~LogCapture() override {
    // The manager was given a bare pointer to this object, so it is taken back while the members
    // still exist.
    runtime::LogManager::Instance().RemoveTarget(this);
    runtime::LogManager::Instance().SetMinimumLevel(previous_level_);
  }

  struct Line {
    int level;
    std::string text;
  };
  // Returns a copy, so callers such as Contains walk the entries without holding the lock.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }
  bool Contains(int level, const std::string& text) const {
    for (const Line& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }

 protected:
  bool Write(const runtime::LogEntry& entry, const std::string&) override {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.push_back({entry.level, entry.message});
    return true;
  }

 private:
  mutable std::mutex lines_mutex_;
  std::vector<Line> lines_;
  int previous_level_ = 1;
};

}  // namespace arx::chat::testing
