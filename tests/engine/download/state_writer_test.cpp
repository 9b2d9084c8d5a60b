#include "engine/download/state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

TEST(StateWriter, RunsJobsInTheOrderHandedOverAndWaitsForThem) {
  StateWriter writer;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> release{false};
  // The first job holds the writer up: what follows queues behind it.
  writer.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 100; ++i)
    writer.submit([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    });
  std::thread waiter([&] { writer.waitIdle(); });
  release = true;
  waiter.join();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(StateWriter, JobsStillQueuedRunBeforeTheWriterEnds) {
  std::atomic<int> ran{0};
  {
    StateWriter writer;
    for (int i = 0; i < 20; ++i)
      writer.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran++;
      });
  }
  EXPECT_EQ(ran.load(), 20);
  StateWriter idle;
  idle.waitIdle();  // nothing handed over: returns at once
}

}  // namespace
}  // namespace nimbrel
