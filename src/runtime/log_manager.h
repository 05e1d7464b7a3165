// The process-wide log manager: filters entries by level and suppression mask and
// offers them to every enabled target, in the order the targets were added.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/log_entry.h"
#include "runtime/log_target.h"

namespace arx::runtime {

class LogManager {
 public:
  // The manager, created on first use. It goes when the last Acquire is matched
  // by a Release, or when the library is unloaded.
  static LogManager& Instance();
  static LogManager& Acquire();
  static void Release();
  // Whether a manager exists right now.
  static bool Exists();

  ~LogManager();
  static int Version() { return 1; }

  void SetMinimumLevel(int level);
  int minimum_level() const;
  void SetSuppressionMask(uint64_t mask);
  uint64_t suppression_mask() const;
  void DisableOutput();
  void EnableOutput();

  // Targets are not owned (except the built-in ones); a target must be removed
  // before it is destroyed. Adding a target twice keeps one entry.
  void AddTarget(LogTarget* target);
  void RemoveTarget(LogTarget* target);
  LogTarget* FindTarget(const std::string& name) const;
  LogTarget& StdOutTarget() { return *std_out_; }
  LogTarget& StdErrTarget() { return *std_err_; }
  LogTarget& DebuggerTarget() { return *debugger_; }

  // Bit of a three-letter category name; an unknown name takes the next free
  // bit. 0 when all 64 bits are named.
  uint64_t CategoryBit(const std::string& name);
  // Names of the set's bits joined by ";"; an unnamed bit shows as "???".
  std::string CategoryNames(uint64_t categories) const;

  // The file name of the running program, "<unknown>" when it cannot be read.
  static const std::string& ExecutableName();
  static LocalTime CurrentLocalTime();

  void Write(int level, uint32_t categories_low, uint32_t categories_high, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void WriteV(int level, uint64_t categories, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

 private:
  LogManager();

  mutable std::recursive_mutex mutex_;
  std::vector<LogTarget*> targets_;
  int minimum_level_ = 1;
  uint64_t suppression_mask_ = kLogXtr;
  bool disabled_ = false;
  std::vector<std::string> category_names_;  // index = bit
  std::unique_ptr<LogTarget> std_out_;
  std::unique_ptr<LogTarget> std_err_;
  std::unique_ptr<LogTarget> debugger_;
};

}  // namespace arx::runtime
