#include <gtest/gtest.h>

#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fake_task.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::fakeCounters;

TEST(EngineShutdown, StopsEveryTaskAndEndsTheLoop) {
  test::installFakeTasks();
  EngineManager* manager = EngineManager::getInstance();
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(manager->addUrlTask("http://127.0.0.1/s", "/tmp", "s", ""));
    manager->startTask(ids.back());
  }
  ASSERT_TRUE(test::waitFor([&] { return fakeCounters().started == 5; }));
  manager->shutdown();
  manager->getLocalServer()->join();  // returns only once the loop has ended
  EXPECT_EQ(fakeCounters().stopped, 5);
  TaskStatus status;
  for (int id : ids) EXPECT_EQ(manager->getTaskStatus(id, &status), -1);
  // A second shutdown, and any later command, never runs and never blocks.
  manager->shutdown();
  int id = manager->addUrlTask("http://127.0.0.1/late", "/tmp", "late", "");
  EXPECT_GE(id, 1000);
  EXPECT_EQ(manager->getTaskStatus(id, &status), -1);
  EXPECT_EQ(fakeCounters().created, 5);
}

}  // namespace
}  // namespace nimbrel
