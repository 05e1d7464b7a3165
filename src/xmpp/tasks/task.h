// A cooperative task: a small state machine stepped by its runner on one thread, never
// pre-empted, blocked until something wakes it. Started tasks belong to their runner, which
// deletes them in the run in which they end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "xmpp/tasks/task_parent.h"

namespace arx::xmpp {

class Task : public TaskParent {
 public:
  // Only ever a return value of Process: the state stays, the task waits for a wake-up.
  static constexpr int STATE_BLOCKED = -1;
  static constexpr int STATE_INIT = 0;
  static constexpr int STATE_START = 1;
  static constexpr int STATE_DONE = 2;
  static constexpr int STATE_ERROR = 3;
  static constexpr int STATE_RESPONSE = 4;
  // First state number free for derived tasks.
  static constexpr int STATE_NEXT = 5;

  explicit Task(TaskParent* parent);
  // A task that has not finished stops itself first.
  ~Task() override;

  // Hands the task to its runner, which owns it from then on; only in STATE_INIT (a task
  // that is never started stays with its creator).
  void Start();
  // Runs a blocked task again at the runner's next run.
  void Wake();
  // Ends the task in error. From inside the task's own Process the abort takes effect when
  // Process returns, and its result is ignored. `nowake` leaves the runner asleep.
  void Abort(bool nowake = false);
  // Makes the task end in error at its next step.
  void Error();

  int GetState() const { return state_; }
  virtual std::string StateName(int state) const;
  std::string CurrentStateName() const { return StateName(state_); }

  bool IsBlocked() const { return blocked_; }
  bool IsDone() const { return done_; }
  bool IsAborted() const { return aborted_; }
  bool HasError() const { return error_; }
  int64_t start_time() const { return start_time_; }
  // From a process-wide counter, in order of construction.
  int32_t unique_id() const { return unique_id_; }

  // One step, by the runner.
  void Step();

 protected:
  // Maps the current state to the next one; derived tasks handle their own states and leave
  // the rest to this version.
  virtual int Process(int state);
  // Releases what the task holds, aborts its children and leaves its parent. Overrides call
  // this version last.
  virtual void Stop();
  virtual int ProcessStart() = 0;
  virtual int ProcessResponse() { return STATE_DONE; }

 private:
  // Marks the task finished and stops it.
  void Finish(bool error);

  int state_ = STATE_INIT;
  bool blocked_ = false;
  bool done_ = false;
  bool aborted_ = false;
  bool busy_ = false;
  bool error_ = false;
  bool stopped_ = false;
  int64_t start_time_ = 0;
  int32_t unique_id_;
};

}  // namespace arx::xmpp
