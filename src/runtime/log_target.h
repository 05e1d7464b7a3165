// Base of every place log entries can go. A target filters by its own level and
// category masks, then writes the entry in its own way.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/log_entry.h"

namespace arx::runtime {

class LogTarget;

// Plain table of a target's operations, for code outside the class hierarchy.
struct LogTargetOps {
  int (*version)(LogTarget* target);
  void (*set_level)(LogTarget* target, int level);
  int (*get_level)(LogTarget* target);
  void (*set_masks)(LogTarget* target, uint64_t include, uint64_t exclude);
  uint64_t (*get_include_mask)(LogTarget* target);
  uint64_t (*get_exclude_mask)(LogTarget* target);
  const char* (*name)(LogTarget* target);
  void (*set_format)(LogTarget* target, const char* format);
  void (*enable)(LogTarget* target);
  void (*disable)(LogTarget* target);
  bool (*is_enabled)(LogTarget* target);
  bool (*write)(LogTarget* target, const LogEntry* entry);
};

class LogTarget {
 public:
  explicit LogTarget(std::string name, std::string format = "#D| #L| #G| #M");
  virtual ~LogTarget() = default;
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  const std::string& name() const { return name_; }

  void SetLevel(int level);
  int level() const;
  void SetMasks(uint64_t include, uint64_t exclude);
  uint64_t include_mask() const;
  uint64_t exclude_mask() const;
  void SetFormat(std::string format);
  std::string format() const;
  void Enable();
  void Disable();
  bool enabled() const;

  // Whether the target's filter lets the entry through.
  bool Accepts(const LogEntry& entry) const;
  // Filters, then writes; false when dropped or the write failed.
  bool Offer(const LogEntry& entry);

  static const LogTargetOps& Ops();

 protected:
  // Writes an accepted entry; the target lock is held.
  virtual bool Write(const LogEntry& entry, const std::string& format) = 0;

  mutable std::recursive_mutex mutex_;

 private:
  const std::string name_;
  int level_ = 1;
  uint64_t include_ = 0;
  uint64_t exclude_ = 0;
  std::string format_;
  bool enabled_ = false;
};

}  // namespace arx::runtime
