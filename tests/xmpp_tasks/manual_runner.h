// A task runner that runs only when a test says so, counts the wake-ups it was asked for
// and tells a fixed time.
#pragma once

#include <cstdint>

#include "xmpp/tasks/task_runner.h"

namespace arx::xmpp::testing {

class ManualRunner : public TaskRunner {
 public:
  ~ManualRunner() override { Shutdown(); }
  void WakeTasks() override { ++wakeups; }
  int64_t CurrentTime() override { return now; }
  int wakeups = 0;
  int64_t now = 1234;
};

}  // namespace arx::xmpp::testing
