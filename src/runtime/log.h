// Writing log entries and diagnostic traces. Every layer above the runtime logs
// through these functions; the log manager behind them decides where entries go.
#pragma once

#include <cstdint>

namespace arx::runtime {

enum LogLevel : int {
  kLogOkay = 0,
  kLogWarn = 1,
  kLogError = 2,
  kLogAlways = 3,
};

// Category bits with fixed names; further names get the next free bit.
inline constexpr uint64_t kLogDbg = 1ull << 0;
inline constexpr uint64_t kLogGen = 1ull << 1;
inline constexpr uint64_t kLogXtr = 1ull << 2;
inline constexpr uint64_t kLogPrf = 1ull << 3;
inline constexpr uint64_t kLogMem = 1ull << 4;
inline constexpr uint64_t kLogDsk = 1ull << 5;
inline constexpr uint64_t kLogNet = 1ull << 6;
inline constexpr uint64_t kLogTst = 1ull << 7;

// Writes one entry (printf-style format) through the process-wide log manager.
void Log(int level, uint64_t categories, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Verbose diagnostics: accepted from anywhere and discarded.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the assertion report at error level; the caller decides whether to go on.
void ReportAssertion(const char* expression, const char* description);

}  // namespace arx::runtime
