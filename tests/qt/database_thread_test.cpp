// The database thread's queue: jobs in order, delayed jobs once due.
#include "qt/database_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel::test {
namespace {

TEST(DatabaseThreadTest, ADelayedJobRunsOnceDueBehindTheJobsQueuedBeforeThen) {
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](const char* name) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(name);
  };
  std::promise<std::chrono::steady_clock::time_point> delayedRan;
  const auto queuedAt = std::chrono::steady_clock::now();
  {
    DatabaseThread thread;
    // Due well after the two jobs below are queued, even on a loaded machine (a
    // sanitized run of the whole suite has held this thread back for 50 ms).
    thread.startAfter(std::chrono::milliseconds(500), [&] {
      note("delayed");
      delayedRan.set_value(std::chrono::steady_clock::now());
    });
    thread.startAfter(std::chrono::hours(1), [&] { note("never due"); });
    thread.start([&] { note("first"); });
    thread.start([&] { note("second"); });
    thread.waitForDone();  // returns without waiting for the job due in an hour
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_GE(ran.size(), 2u);
      EXPECT_EQ(ran[0], "first");
      EXPECT_EQ(ran[1], "second");
    }
    EXPECT_GE(delayedRan.get_future().get() - queuedAt, std::chrono::milliseconds(500));
    thread.start([&] { note("third"); });
  }  // a job not yet due is dropped
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "delayed", "third"}));
}

}  // namespace
}  // namespace nimbrel::test
