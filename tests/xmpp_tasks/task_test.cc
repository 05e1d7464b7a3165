#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manual_runner.h"
#include "net/message_handler.h"
#include "net/thread.h"
#include "net/time.h"
#include "xmpp/tasks/task.h"
#include "xmpp/tasks/task_runner.h"

namespace arx::xmpp {
namespace {

using testing::ManualRunner;

// A task whose every step is a scripted function of its state; records what it went through.
class ScriptedTask : public Task {
 public:
  using Script = std::function<int(ScriptedTask*, int)>;
  ScriptedTask(TaskParent* parent, std::vector<std::string>* log, std::string name, Script script)
      : Task(parent), log_(log), name_(std::move(name)), script_(std::move(script)) {}
  ~ScriptedTask() override { log_->push_back(name_ + ":deleted"); }

  std::string StateName(int state) const override {
    return state == STATE_NEXT ? "WAITING" : Task::StateName(state);
  }

 protected:
  int Process(int state) override {
    log_->push_back(name_ + ":" + StateName(state));
    if (state == STATE_START || state >= STATE_NEXT) return script_(this, state);
    return Task::Process(state);
  }
  int ProcessStart() override { return script_(this, STATE_START); }
  void Stop() override {
    log_->push_back(name_ + ":stop");
    Task::Stop();
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  Script script_;
};

std::unique_ptr<ScriptedTask> MakeTask(TaskParent* parent, std::vector<std::string>* log,
                                       std::string name, ScriptedTask::Script script) {
  return std::make_unique<ScriptedTask>(parent, log, std::move(name), std::move(script));
}

// A blocked parent "p" with one blocked child "c", both started; the runner owns them.
struct Family {
  ScriptedTask* parent;
  ScriptedTask* child;
};
Family StartBlockedFamily(TaskParent* runner, std::vector<std::string>* log) {
  auto blocked = [](ScriptedTask*, int) { return Task::STATE_BLOCKED; };
  ScriptedTask* parent = MakeTask(runner, log, "p", blocked).release();
  ScriptedTask* child = MakeTask(parent, log, "c", blocked).release();
  parent->Start();
  child->Start();
  return {parent, child};
}

TEST(TaskTest, StateNames) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto task = MakeTask(&runner, &log, "t", [](ScriptedTask*, int) { return Task::STATE_DONE; });
  const std::pair<int, const char*> cases[] = {
      {Task::STATE_BLOCKED, "BLOCKED"},
      {Task::STATE_INIT, "INIT"},
      {Task::STATE_START, "START"},
      {Task::STATE_DONE, "DONE"},
      {Task::STATE_ERROR, "ERROR"},
      {Task::STATE_RESPONSE, "RESPONSE"},
      {Task::STATE_NEXT, "WAITING"},
      {6, "??"},
      {-2, "??"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(task->StateName(state), name) << state;
  EXPECT_EQ(task->CurrentStateName(), "INIT");
}

TEST(TaskTest, UniqueIdsIncrease) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto first = MakeTask(&runner, &log, "a", [](ScriptedTask*, int) { return Task::STATE_DONE; });
  auto second = MakeTask(&runner, &log, "b", [](ScriptedTask*, int) { return Task::STATE_DONE; });
  EXPECT_EQ(second->unique_id(), first->unique_id() + 1);
}

TEST(TaskTest, DoneTaskIsDeletedAtTheEndOfTheSameRun) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  Task* task =
      MakeTask(&runner, &log, "t", [](ScriptedTask*, int) { return Task::STATE_DONE; }).release();
  task->Start();
  EXPECT_EQ(task->start_time(), 1234);
  EXPECT_EQ(runner.wakeups, 1);
  EXPECT_EQ(runner.task_count(), 1u);
  runner.RunTasks();
  EXPECT_EQ(log, (std::vector<std::string>{"t:INIT", "t:START", "t:stop", "t:deleted"}));
  EXPECT_EQ(runner.task_count(), 0u);
  EXPECT_TRUE(runner.AllChildrenDone());
  EXPECT_FALSE(runner.AnyChildError());
}

TEST(TaskTest, BlockedTaskWaitsForWake) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  int woken = 0;
  auto* task = MakeTask(&runner, &log, "t", [&](ScriptedTask*, int state) {
                 if (state == Task::STATE_START) return Task::STATE_NEXT;
                 return woken >= 2 ? Task::STATE_DONE : Task::STATE_BLOCKED;
               }).release();
  task->Start();
  runner.RunTasks();
  EXPECT_TRUE(task->IsBlocked());
  EXPECT_EQ(task->CurrentStateName(), "WAITING");
  log.clear();
  runner.RunTasks();  // nothing woke it: not stepped
  EXPECT_TRUE(log.empty());

  int wakeups = runner.wakeups;
  woken = 1;
  task->Wake();
  EXPECT_EQ(runner.wakeups, wakeups + 1);
  task->Wake();  // already awake: no second wake-up
  EXPECT_EQ(runner.wakeups, wakeups + 1);
  runner.RunTasks();
  EXPECT_EQ(log, (std::vector<std::string>{"t:WAITING"}));
  EXPECT_EQ(runner.task_count(), 1u);

  woken = 2;
  task->Wake();
  runner.RunTasks();
  EXPECT_EQ(runner.task_count(), 0u);
  EXPECT_EQ(log.back(), "t:deleted");
}

TEST(TaskTest, AbortInsideProcessTakesEffectAfterwardsAndIgnoresTheResult) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto* task = MakeTask(&runner, &log, "t", [&](ScriptedTask* self, int) {
                 self->Abort();
                 log.push_back(self->IsDone() ? "done-inside" : "not-done-inside");
                 return Task::STATE_NEXT;  // ignored
               }).release();
  task->Start();
  runner.RunTasks();
  EXPECT_EQ(log, (std::vector<std::string>{"t:INIT", "t:START", "not-done-inside", "t:stop",
                                           "t:deleted"}));
  EXPECT_EQ(runner.task_count(), 0u);
}

TEST(TaskTest, AbortOfABlockedTaskStopsItAndTheRunnerDeletesIt) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto* task = MakeTask(&runner, &log, "t", [](ScriptedTask*, int) {
                 return Task::STATE_BLOCKED;
               }).release();
  task->Start();
  runner.RunTasks();
  int wakeups = runner.wakeups;
  task->Abort();
  EXPECT_TRUE(task->IsDone());
  EXPECT_TRUE(task->HasError());
  EXPECT_EQ(runner.wakeups, wakeups + 1);
  task->Abort();  // a second abort does nothing
  EXPECT_EQ(runner.wakeups, wakeups + 1);
  runner.RunTasks();
  EXPECT_EQ(log.back(), "t:deleted");
  EXPECT_EQ(runner.task_count(), 0u);
}

TEST(TaskTest, ErrorEndsATaskAtItsNextStepAndTellsTheParent) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto [parent, child] = StartBlockedFamily(&runner, &log);
  runner.RunTasks();
  EXPECT_FALSE(parent->AllChildrenDone());
  child->Error();
  runner.RunTasks();
  EXPECT_TRUE(parent->AnyChildError());
  EXPECT_TRUE(parent->AllChildrenDone());
  EXPECT_EQ(runner.task_count(), 1u);
  EXPECT_EQ(log.back(), "c:deleted");
}

TEST(TaskTest, ErrorRaisedInsideProcessIsNotLostWhenProcessBlocks) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto* task = MakeTask(&runner, &log, "t", [](ScriptedTask* self, int) {
                 self->Error();
                 return Task::STATE_BLOCKED;
               }).release();
  task->Start();
  runner.RunTasks();
  EXPECT_EQ(runner.task_count(), 0u);
  EXPECT_EQ(log.back(), "t:deleted");
}

TEST(TaskTest, StoppingAParentAbortsItsChildren) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto [parent, child] = StartBlockedFamily(&runner, &log);
  runner.RunTasks();
  parent->Abort();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(child->IsAborted());
  runner.RunTasks();
  EXPECT_EQ(runner.task_count(), 0u);
}

TEST(TaskTest, TasksStartedDuringARunAreSteppedInThatRun) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  auto* first = MakeTask(&runner, &log, "a", [&](ScriptedTask*, int) {
                  MakeTask(&runner, &log, "b", [](ScriptedTask*, int) { return Task::STATE_DONE; })
                      .release()
                      ->Start();
                  return Task::STATE_DONE;
                }).release();
  first->Start();
  runner.RunTasks();
  EXPECT_EQ(log, (std::vector<std::string>{"a:INIT", "a:START", "a:stop", "b:INIT", "b:START",
                                           "b:stop", "a:deleted", "b:deleted"}));
}

TEST(TaskTest, RunTasksDoesNotReenter) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  int steps = 0;
  auto* task = MakeTask(&runner, &log, "t", [&](ScriptedTask*, int) {
                 ++steps;
                 runner.RunTasks();  // ignored: already running
                 return Task::STATE_DONE;
               }).release();
  task->Start();
  runner.RunTasks();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(runner.task_count(), 0u);
}

TEST(TaskTest, UnstartedTaskBelongsToItsCreator) {
  std::vector<std::string> log;  // outlives the runner, which logs while it shuts down
  ManualRunner runner;
  {
    auto task = MakeTask(&runner, &log, "t", [](ScriptedTask*, int) { return Task::STATE_DONE; });
    EXPECT_FALSE(runner.AllChildrenDone());
  }
  EXPECT_TRUE(runner.AllChildrenDone());
  EXPECT_EQ(runner.task_count(), 0u);
}

TEST(TaskTest, RunnerDestructionAbortsAndDeletesEveryTask) {
  std::vector<std::string> log;
  {
    ManualRunner runner;
    auto* parent = MakeTask(&runner, &log, "p", [](ScriptedTask*, int) {
                     return Task::STATE_BLOCKED;
                   }).release();
    MakeTask(parent, &log, "c", [](ScriptedTask*, int) { return Task::STATE_BLOCKED; })
        .release()
        ->Start();
    parent->Start();
    runner.RunTasks();
    log.clear();
  }
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"c:deleted", "c:stop", "p:deleted", "p:stop"}));
}

// A runner on a thread of its own, woken by posting to that thread, as the connection's pump
// is: tasks are woken from another thread only through the queue.
class ThreadRunner : public TaskRunner, public net::MessageHandler {
 public:
  explicit ThreadRunner(net::Thread* thread) : thread_(thread) {}
  ~ThreadRunner() override { Shutdown(); }
  void WakeTasks() override { thread_->Post(this); }
  int64_t CurrentTime() override { return static_cast<int64_t>(net::Time()); }
  void OnMessage(net::Message*) override { RunTasks(); }

 private:
  net::Thread* thread_;
};

TEST(TaskTest, TasksRunOnTheRunnersThreadUntilWoken) {
  net::Thread thread;
  ASSERT_TRUE(thread.Start());
  auto runner = std::make_unique<ThreadRunner>(&thread);
  std::vector<std::string> log;
  std::mutex mutex;
  std::atomic<int> rounds{0};
  bool finished = false;
  ScriptedTask* task = nullptr;
  std::thread::id runner_thread;
  std::vector<std::thread::id> stepped_on;  // the thread of every step

  struct Call : net::MessageHandler {
    std::function<void()> fn;
    void OnMessage(net::Message*) override { fn(); }
  } start, wake;
  start.fn = [&] {
    runner_thread = std::this_thread::get_id();
    task = MakeTask(runner.get(), &log, "t", [&](ScriptedTask*, int state) {
             std::lock_guard<std::mutex> lock(mutex);
             stepped_on.push_back(std::this_thread::get_id());
             if (state == Task::STATE_START) return Task::STATE_NEXT;
             if (++rounds < 3) return Task::STATE_BLOCKED;
             finished = true;
             return Task::STATE_DONE;
           }).release();
    task->Start();
  };

  thread.Send(&start);
  // This thread asks for the wake-ups through the queue, but the task only ever runs on the
  // runner's thread.
  wake.fn = [&] {
    if (!finished && task->IsBlocked()) task->Wake();
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (finished) break;
    }
    thread.Send(&wake);
  }
  thread.Stop();
  EXPECT_EQ(rounds.load(), 3);
  EXPECT_EQ(runner->task_count(), 0u);
  runner.reset();
  EXPECT_NE(runner_thread, std::this_thread::get_id());
  ASSERT_EQ(stepped_on.size(), 4u);  // start, then three rounds
  for (std::thread::id id : stepped_on) EXPECT_EQ(id, runner_thread);
}

}  // namespace
}  // namespace arx::xmpp
