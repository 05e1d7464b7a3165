/*
 * Forwards log calls to the process-wide manager, so its level and mask filters apply to assertion
 * reports too.
 */
#include "runtime/log.h"

#include <cstdarg>
#include <string>

#include "runtime/log_manager.h"

namespace arx::runtime {

void Log(int level, uint64_t categories, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogManager::Instance().WriteV(level, categories, format, args);
  va_end(args);
}

void Trace(const char*, ...) {}

void ReportAssertion(const char* expression, const char* description) {
  std::string text = "Assertion failed!\n\nExpression: ";
  text += expression ? expression : "";
  if (description && *description) {
    text += "\n\nDescription: ";
    text += description;
  }
  // The text goes through "%s" because an expression such as "a % b == 0" would otherwise be read
  // as conversions.
  Log(kLogError, kLogDbg, "%s", text.c_str());
}

}  // namespace arx::runtime
