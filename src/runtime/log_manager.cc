/*
 * Holds the single log manager and sends entries through it. Write and WriteV filter an entry,
 * format its message, stamp the time and offer it to the targets, which then apply their own level
 * and masks. Two locks are used: g_instance_mutex guards the creation and end of the manager, and
 * mutex_ guards its settings, category names and target list. Code that needs the manager to stay
 * alive pairs Acquire with Release; Instance does not count as a reference.
 */
#include "runtime/log_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "runtime/console_log_target.h"

namespace arx::runtime {
namespace {

std::mutex g_instance_mutex;
LogManager* g_instance = nullptr;
int g_references = 0;

// The library may be unloaded while the process goes on: take the manager with it.
struct InstanceReaper {
  ~InstanceReaper() {
    std::lock_guard lock(g_instance_mutex);
    delete g_instance;
    g_instance = nullptr;
  }
} g_reaper;

}  // namespace

// The order of the names fixes their bits and must match the kLog constants: "DBG" is index 0, as
// in kLogDbg = 1 << 0. The order in targets_ is the order in which entries are offered.
LogManager::LogManager()
    : category_names_{"DBG", "GEN", "XTR", "PRF", "MEM", "DSK", "NET", "TST"},
      std_out_(std::make_unique<StdOutLogTarget>()),
      std_err_(std::make_unique<StdErrLogTarget>()),
      debugger_(std::make_unique<DebuggerConsoleLogTarget>()) {
  targets_ = {std_err_.get(), std_out_.get(), debugger_.get()};
}

LogManager::~LogManager() = default;

LogManager& LogManager::Instance() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) g_instance = new LogManager();
  return *g_instance;
}

LogManager& LogManager::Acquire() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) g_instance = new LogManager();
  ++g_references;
  return *g_instance;
}

// Ends the manager when the count drops from 1 to 0. A call with the count already at 0 changes
// nothing, so a manager created by Instance() alone stays.
void LogManager::Release() {
  LogManager* doomed = nullptr;
  {
    std::lock_guard lock(g_instance_mutex);
    if (g_references > 0 && --g_references == 0) {
      doomed = g_instance;
      g_instance = nullptr;
    }
  }
  // Deleted after the lock is dropped, so the destructors do not run under g_instance_mutex, which
  // is not recursive.
  delete doomed;
}

bool LogManager::Exists() {
  std::lock_guard lock(g_instance_mutex);
  return g_instance != nullptr;
}

void LogManager::SetMinimumLevel(int level) {
  std::lock_guard lock(mutex_);
  minimum_level_ = level;
}

int LogManager::minimum_level() const {
  std::lock_guard lock(mutex_);
  return minimum_level_;
}

void LogManager::SetSuppressionMask(uint64_t mask) {
  std::lock_guard lock(mutex_);
  suppression_mask_ = mask;
}

uint64_t LogManager::suppression_mask() const {
  std::lock_guard lock(mutex_);
  return suppression_mask_;
}

void LogManager::DisableOutput() {
  std::lock_guard lock(mutex_);
  disabled_ = true;
}

void LogManager::EnableOutput() {
  std::lock_guard lock(mutex_);
  disabled_ = false;
}

void LogManager::AddTarget(LogTarget* target) {
  std::lock_guard lock(mutex_);
  if (target && std::find(targets_.begin(), targets_.end(), target) == targets_.end())
    targets_.push_back(target);
}

void LogManager::RemoveTarget(LogTarget* target) {
  std::lock_guard lock(mutex_);
  targets_.erase(std::remove(targets_.begin(), targets_.end(), target), targets_.end());
}

// Gives the first target with this name in list order, or null.
LogTarget* LogManager::FindTarget(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (LogTarget* t : targets_)
    if (t->name() == name) return t;
  return nullptr;
}

// The index in category_names_ is the bit number. With the eight built-in names present, the first
// new name gets index 8 and so the value 256. Names are not removed, so a bit keeps its meaning.
uint64_t LogManager::CategoryBit(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < category_names_.size(); ++i)
    if (category_names_[i] == name) return 1ull << i;
  if (category_names_.size() >= 64) return 0;
  category_names_.push_back(name);
  return 1ull << (category_names_.size() - 1);
}

// Goes from the lowest bit up: kLogDbg | kLogNet gives "DBG;NET", and an empty set gives an empty
// text.
std::string LogManager::CategoryNames(uint64_t categories) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (unsigned bit = 0; bit < 64; ++bit) {
    if (!(categories & (1ull << bit))) continue;
    if (!out.empty()) out += ';';
    out += bit < category_names_.size() ? category_names_[bit] : "???";
  }
  return out;
}

const std::string& LogManager::ExecutableName() {
  static const std::string name = [] {
    char path[4096];
    // readlink does not add a terminating zero, so the text is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string("<unknown>");
    std::string full(path, static_cast<size_t>(n));
    size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
  }();
  return name;
}

LocalTime LogManager::CurrentLocalTime() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  localtime_r(&seconds, &parts);
  // struct tm counts years from 1900 and months from 0.
  return LocalTime{
      parts.tm_year + 1900, parts.tm_mon + 1,           parts.tm_mday, parts.tm_hour, parts.tm_min,
      parts.tm_sec,         static_cast<int>(ms % 1000)};
}

void LogManager::Write(int level, uint32_t categories_low, uint32_t categories_high,
                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Joins the halves into one mask: high 1 with low 0 is bit 32.
  WriteV(level, (static_cast<uint64_t>(categories_high) << 32) | categories_low, format, args);
  va_end(args);
}

// Filters first, so a dropped entry costs no formatting. The lock is released while the message is
// formatted and taken again for delivery.
void LogManager::WriteV(int level, uint64_t categories, const char* format, va_list args) {
  {
    std::lock_guard lock(mutex_);
    // One suppressed bit is enough to drop the entry: with the default mask, kLogDbg | kLogXtr is
    // not written. An entry without categories passes the mask.
    if (disabled_ || level < minimum_level_ || (categories & suppression_mask_)) return;
  }
  LogEntry entry;
  entry.level = level;
  entry.categories = categories;
  if (format) {
    char buffer[kLogBufferSize];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    // vsnprintf returns the length the whole text would have had, so 5000 is cut to the 4095 bytes
    // in the buffer. On an error, which is negative, the message stays empty.
    if (n > 0) entry.message.assign(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
  }
  entry.time = CurrentLocalTime();
  // Held while the targets write. The mutex is recursive because a target calls back on the same
  // thread, for instance CategoryNames for the #G directive.
  std::lock_guard lock(mutex_);
  // A target may add or remove targets while writing; walk a copy.
  std::vector<LogTarget*> targets = targets_;
  for (LogTarget* t : targets) t->Offer(entry);
}

}  // namespace arx::runtime
