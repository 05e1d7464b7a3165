/*
 * Moves a task through its states: Step hands the current state to Process and stores the state
 * that comes back, and an end state leads through Finish to Stop. The runner steps a task while
 * blocked_ is false and deletes it once done_ is true.
 */
#include "xmpp/tasks/task.h"

#include <atomic>

#include "xmpp/tasks/task_runner.h"

namespace arx::xmpp {
namespace {

std::atomic<int32_t> next_task_id{0};

}  // namespace

Task::Task(TaskParent* parent) : TaskParent(parent), unique_id_(next_task_id++) {
  parent->AddChild(this);
}

Task::~Task() {
  // Only the Task part is left here; derived tasks stop themselves in their own destructors.
  if (!done_) Task::Stop();
}

void Task::Start() {
  if (state_ != STATE_INIT) return;
  start_time_ = GetRunner()->CurrentTime();
  GetRunner()->StartTask(this);
}

void Task::Wake() {
  if (done_ || !blocked_) return;
  blocked_ = false;
  GetRunner()->WakeTasks();
}

void Task::Abort(bool nowake) {
  if (done_) return;
  aborted_ = true;
  if (busy_) return;  // Step finishes the abort when Process returns
  // state_ keeps its value here, so Stop does not report an aborted task to its parent as a child
  // error.
  blocked_ = true;
  done_ = true;
  error_ = true;
  Stop();
  if (!nowake) GetRunner()->WakeTasks();
}

void Task::Error() {
  if (error_ || done_) return;
  error_ = true;
  // The runner skips blocked tasks, so the task is unblocked for Step to see error_.
  if (blocked_) {
    blocked_ = false;
    GetRunner()->WakeTasks();
  }
}

std::string Task::StateName(int state) const {
  switch (state) {
    case STATE_BLOCKED:
      return "BLOCKED";
    case STATE_INIT:
      return "INIT";
    case STATE_START:
      return "START";
    case STATE_DONE:
      return "DONE";
    case STATE_ERROR:
      return "ERROR";
    case STATE_RESPONSE:
      return "RESPONSE";
    default:
      return "??";
  }
}

void Task::Step() {
  if (done_) {
    blocked_ = true;
    return;
  }
  if (error_) {
    state_ = STATE_ERROR;
    Finish(/*error=*/true);
    return;
  }
  busy_ = true;
  int next = Process(state_);
  busy_ = false;
  if (aborted_) {
    if (!done_) Finish(/*error=*/true);
    return;
  }
  if (next == STATE_BLOCKED) {
    // An Error() raised during Process must still be seen at the next step.
    blocked_ = !error_;
    return;
  }
  // From STATE_INIT (0) the base Process returns STATE_START (1), and the next step calls
  // ProcessStart; a 2 from there finishes the task within the same step.
  state_ = next;
  blocked_ = false;
  if (next == STATE_DONE) {
    Finish(/*error=*/false);
  } else if (next == STATE_ERROR) {
    Finish(/*error=*/true);
  }
}

void Task::Finish(bool error) {
  done_ = true;
  blocked_ = true;
  if (error) error_ = true;
  Stop();
}

int Task::Process(int state) {
  switch (state) {
    case STATE_INIT:
      return STATE_START;
    case STATE_START:
      return ProcessStart();
    case STATE_DONE:
    case STATE_ERROR:
      return STATE_BLOCKED;
    case STATE_RESPONSE:
      return ProcessResponse();
    default:
      return STATE_ERROR;
  }
}

void Task::Stop() {
  if (stopped_) return;
  // Set before the children are aborted, so a repeated call returns at once and the parent is told
  // only once.
  stopped_ = true;
  AbortAllChildren();
  if (TaskParent* parent = GetParent()) parent->OnChildStopped(this, state_ == STATE_ERROR);
}

}  // namespace arx::xmpp
