// The built-in targets of a stand-alone process: standard error, standard output
// and the debugger console. Linux has no debugger output stream, so the debugger
// target writes to standard error as well.
#pragma once

#include <cstdio>

#include "runtime/log_target.h"

namespace arx::runtime {

class BaseConsoleLogTarget : public LogTarget {
 public:
  BaseConsoleLogTarget(std::string name, std::string format, FILE* stream)
      : LogTarget(std::move(name), std::move(format)), stream_(stream) {}

 protected:
  bool Write(const LogEntry& entry, const std::string& format) override;

 private:
  FILE* stream_;
};

class StdErrLogTarget : public BaseConsoleLogTarget {
 public:
  StdErrLogTarget();
};

class StdOutLogTarget : public BaseConsoleLogTarget {
 public:
  StdOutLogTarget();
};

class DebuggerConsoleLogTarget : public BaseConsoleLogTarget {
 public:
  DebuggerConsoleLogTarget();
};

}  // namespace arx::runtime
