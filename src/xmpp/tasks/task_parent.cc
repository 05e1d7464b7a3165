/*
 * Keeps the tree of tasks: a task adds itself to its parent's list when constructed and is taken
 * out by Task::Stop, which also passes on whether it ended in the error state.
 */
#include "xmpp/tasks/task_parent.h"

#include <algorithm>

#include "xmpp/tasks/task.h"

namespace arx::xmpp {

TaskParent::TaskParent(TaskRunner* self) : parent_(nullptr), runner_(self) {}

TaskParent::TaskParent(TaskParent* parent) : parent_(parent), runner_(parent->GetRunner()) {}

// True for an empty list too, since stopped children have already left it.
bool TaskParent::AllChildrenDone() const {
  return std::all_of(children_.begin(), children_.end(),
                     [](const Task* child) { return child->IsDone(); });
}

void TaskParent::AbortAllChildren() {
  // Aborting stops a child, which removes it from the list; work on a copy.
  std::vector<Task*> children = children_;
  for (Task* child : children) child->Abort(/*nowake=*/true);
}

void TaskParent::AddChild(Task* child) { children_.push_back(child); }

void TaskParent::OnChildStopped(Task* child, bool error) {
  if (error) child_error_ = true;
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

}  // namespace arx::xmpp
