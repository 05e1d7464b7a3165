// The job bookkeeping: lateness is judged against the delay plus the grace
// period read when the job starts, and the job always runs.
#include "chat/core/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace arx::chat {
namespace {

TEST(JobTest, LateStartIsReportedOnlyBeyondTheGracePeriod) {
  struct Case {
    int64_t started_after;
    uint64_t grace;
    bool late;
  } cases[] = {{10, 5, false}, {11, 5, true}, {11, 20, false}, {5, 0, false}, {6, 0, true}};
  for (const Case& c : cases) {
    testing::LogCapture log;
    int runs = 0;
    Job job{1000, "arx-chat.test", 5, [&] { ++runs; }};
    int64_t now = 1000 + c.started_after;
    RunJob(job, c.grace, [&] { return now; });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log.Contains(2, "job 'arx-chat.test' began more than " + std::to_string(c.grace) +
                                  " seconds later than expected!"),
              c.late)
        << c.started_after << " " << c.grace;
    EXPECT_TRUE(
        log.Contains(3, "beginning job 'arx-chat.test' with expected delay of seconds 5 after " +
                            std::to_string(c.started_after) + ".000000 seconds"));
    EXPECT_TRUE(log.Contains(0, "job 'arx-chat.test' complete after 0.000000 seconds of run time"));
  }
}

}  // namespace
}  // namespace arx::chat
