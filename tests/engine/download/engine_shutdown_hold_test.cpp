// The engine's end waits for what holds it (a stopping torrent's last announces
// to its trackers): after shutdown the loop runs on, adds no task, and ends once
// the last hold is released.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fake_task.h"
#include "tests/engine/download/fixture_source.h"

namespace nimbrel {
namespace {

using test::fakeCounters;

TEST(EngineShutdownHold, TheLoopEndsOnceTheLastHoldIsReleased) {
  test::installFakeTasks();
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask("http://127.0.0.1/s", "/tmp", "s", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return fakeCounters().started == 1; }));
  // Held as a stopping task's farewell holds it.
  test::onLoop([&] { manager->holdEnd(); });
  manager->shutdown();
  (void)manager->addUrlTask("http://127.0.0.1/late", "/tmp", "late", "");
  // Runs only while the loop runs on after the shutdown; releases the hold.
  std::atomic<bool> ranAfterShutdown{false};
  ASSERT_TRUE(manager->getLocalServer()->post(
      [](void* ran) {
        static_cast<std::atomic<bool>*>(ran)->store(true);
        EngineManager::getInstance()->releaseEnd();
      },
      &ranAfterShutdown));
  manager->getLocalServer()->join();  // returns only once the loop has ended
  EXPECT_TRUE(ranAfterShutdown);
  EXPECT_EQ(fakeCounters().stopped, 1);
  EXPECT_EQ(fakeCounters().created, 1) << "a task added after the shutdown was made";
}

}  // namespace
}  // namespace nimbrel
