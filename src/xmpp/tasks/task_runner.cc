#include "xmpp/tasks/task_runner.h"

#include <utility>

#include "xmpp/tasks/task.h"

namespace arx::xmpp {

TaskRunner::TaskRunner() : TaskParent(this) {}

TaskRunner::~TaskRunner() { Shutdown(); }

void TaskRunner::Shutdown() {
  AbortAllChildren();
  RunTasks();
}

void TaskRunner::StartTask(Task* task) {
  tasks_.emplace_back(task);
  WakeTasks();
}

void TaskRunner::RunTasks() {
  if (tasks_running_) return;
  tasks_running_ = true;

  bool stepped;
  do {
    stepped = false;
    // By index: tasks started during the pass are appended and stepped in it too.
    for (size_t i = 0; i < tasks_.size(); ++i) {
      Task* task = tasks_[i].get();
      while (!task->IsBlocked()) {
        task->Step();
        stepped = true;
      }
    }
  } while (stepped);

  std::vector<std::unique_ptr<Task>> finished;
  std::vector<std::unique_ptr<Task>> live;
  live.reserve(tasks_.size());
  for (std::unique_ptr<Task>& task : tasks_) {
    (task->IsDone() ? finished : live).push_back(std::move(task));
  }
  tasks_ = std::move(live);
  // Destroyed while the running flag still keeps destructors from starting a run.
  finished.clear();

  tasks_running_ = false;
}

}  // namespace arx::xmpp
