// Common base of tasks and of the runner that steps them: knows its parent, its runner and
// its live children.
#pragma once

#include <vector>

namespace arx::xmpp {

class Task;
class TaskRunner;

class TaskParent {
 public:
  TaskParent(const TaskParent&) = delete;
  TaskParent& operator=(const TaskParent&) = delete;
  virtual ~TaskParent() = default;

  TaskParent* GetParent() const { return parent_; }
  TaskRunner* GetRunner() const { return runner_; }

  bool AllChildrenDone() const;
  // Set once a child has stopped in the error state.
  bool AnyChildError() const { return child_error_; }
  // Aborts every live child without waking the runner.
  void AbortAllChildren();

 protected:
  // The runner itself: its own runner, without a parent.
  explicit TaskParent(TaskRunner* self);
  // A task under `parent`; the task registers itself through AddChild.
  explicit TaskParent(TaskParent* parent);

  void AddChild(Task* child);
  // A child has stopped; `error` when it stopped in the error state.
  void OnChildStopped(Task* child, bool error);

 private:
  TaskParent* parent_;
  TaskRunner* runner_;
  bool child_error_ = false;
  // Not owned: a child removes itself when it stops.
  std::vector<Task*> children_;

  friend class Task;
};

}  // namespace arx::xmpp
