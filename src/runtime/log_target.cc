/*
 * Base of the log targets: keeps the settings of one target and decides which entries reach its
 * Write. The manager calls Offer, which checks the enabled flag, then level and masks through
 * Accepts, and then hands the entry and the format to the derived class. Settings are read and
 * changed under mutex_, so they can be altered while other threads log.
 */
#include "runtime/log_target.h"

namespace arx::runtime {

LogTarget::LogTarget(std::string name, std::string format)
    : name_(std::move(name)), format_(std::move(format)) {}

void LogTarget::SetLevel(int level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

int LogTarget::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void LogTarget::SetMasks(uint64_t include, uint64_t exclude) {
  std::lock_guard lock(mutex_);
  include_ = include;
  exclude_ = exclude;
}

uint64_t LogTarget::include_mask() const {
  std::lock_guard lock(mutex_);
  return include_;
}

uint64_t LogTarget::exclude_mask() const {
  std::lock_guard lock(mutex_);
  return exclude_;
}

void LogTarget::SetFormat(std::string format) {
  std::lock_guard lock(mutex_);
  format_ = std::move(format);
}

// Returns a copy, which a later SetFormat does not touch.
std::string LogTarget::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void LogTarget::Enable() {
  std::lock_guard lock(mutex_);
  enabled_ = true;
}

void LogTarget::Disable() {
  std::lock_guard lock(mutex_);
  enabled_ = false;
}

bool LogTarget::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

// Exclusion wins over inclusion, an include mask of 0 admits all categories, and an entry without
// categories is judged by level alone. With include 1 and exclude 2, categories 1 pass, 3 fail on
// the excluded bit and 4 fail for lack of an included one.
bool LogTarget::Accepts(const LogEntry& entry) const {
  std::lock_guard lock(mutex_);
  if (entry.level < level_) return false;
  if (entry.categories != 0) {
    if (entry.categories & exclude_) return false;
    if (include_ != 0 && (entry.categories & include_) == 0) return false;
  }
  return true;
}

// The lock is held through Write, so one target writes one entry at a time. Accepts locks mutex_
// again on the same thread, so the mutex has to be recursive.
bool LogTarget::Offer(const LogEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!enabled_ || !Accepts(entry)) return false;
  return Write(entry, format_);
}

// A table of plain functions over the methods above, one shared by all targets. The initializers
// are positional and must follow the field order of LogTargetOps. A null format becomes an empty
// text, and a null entry is answered with false.
const LogTargetOps& LogTarget::Ops() {
  static const LogTargetOps ops = {
      [](LogTarget*) { return 1; },
      [](LogTarget* t, int level) { t->SetLevel(level); },
      [](LogTarget* t) { return t->level(); },
      [](LogTarget* t, uint64_t include, uint64_t exclude) { t->SetMasks(include, exclude); },
      [](LogTarget* t) { return t->include_mask(); },
      [](LogTarget* t) { return t->exclude_mask(); },
      [](LogTarget* t) { return t->name().c_str(); },
      [](LogTarget* t, const char* format) { t->SetFormat(format ? format : ""); },
      [](LogTarget* t) { t->Enable(); },
      [](LogTarget* t) { t->Disable(); },
      [](LogTarget* t) { return t->enabled(); },
      [](LogTarget* t, const LogEntry* entry) { return entry && t->Offer(*entry); },
  };
  return ops;
}

}  // namespace arx::runtime
