// Steps started tasks in passes until none can make progress, then deletes the finished
// ones. Derived runners say how a run is brought about on their thread (WakeTasks) and what
// the time is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/signal.h"
#include "xmpp/tasks/task_parent.h"

namespace arx::xmpp {

class Task;

class TaskRunner : public TaskParent, public net::SignalReceiver {
 public:
  TaskRunner();
  // Derived runners call Shutdown in their own destructors, while WakeTasks still works.
  ~TaskRunner() override;

  // Must make RunTasks run soon on the runner's thread.
  virtual void WakeTasks() = 0;
  virtual int64_t CurrentTime() = 0;

  // Takes ownership of a started task and wakes the runner.
  void StartTask(Task* task);
  // Steps every task that is not blocked, pass after pass, until a pass steps none; then
  // deletes the finished tasks. A call from inside a run does nothing.
  void RunTasks();

  // Number of started tasks not deleted yet.
  size_t task_count() const { return tasks_.size(); }

 protected:
  // Aborts every task and deletes them all. Idempotent.
  void Shutdown();

 private:
  std::vector<std::unique_ptr<Task>> tasks_;
  bool tasks_running_ = false;
};

}  // namespace arx::xmpp
