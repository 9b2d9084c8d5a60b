// The engine's shutdown ends the aria2 session of a running aria2 task: the bridge
// answers -1 from then on, and the process ends without waiting on it (the session
// thread is joined at exit).
#include <gtest/gtest.h>

#include "engine/common/engine_config.h"
#include "engine/download/aria2_session_manager.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

TEST(Aria2EngineShutdown, EndsTheSessionOfARunningAria2Task) {
  test::Aria2TestServer server;
  ASSERT_TRUE(server.started()) << server.errorLog();
  server.write("slow.bin", 4 * 1048576, 91);
  test::TempDir out;
  EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addAria2Task(server.url("slow", "slow.bin"), out.path(), "slow.bin", {}, {}, 1, "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] {
    TaskStatus status;
    return manager->getTaskStatus(id, &status) == 0 && status.completedLength > 0;
  }));
  Aria2SessionManager* bridge = Aria2SessionManager::getInstance();
  ASSERT_TRUE(bridge->isRunning());

  manager->shutdown();
  manager->getLocalServer()->join();
  EXPECT_FALSE(bridge->isRunning());
  EXPECT_TRUE(bridge->requestShutdown()) << "the engine's shutdown left the session running";
  EXPECT_EQ(bridge->addDownload({server.url("files", "slow.bin")}, out.path(), "late.bin", {}, {}, 1),
            Aria2SessionManager::kNoGid);
  TaskStatus status;
  for (uint64_t gid : {uint64_t{1}, uint64_t{2}}) {
    EXPECT_EQ(bridge->getStatus(gid, &status), -1);
    EXPECT_EQ(bridge->removeDownload(gid), -1);
    EXPECT_EQ(bridge->pauseDownload(gid), -1);
    EXPECT_TRUE(bridge->getDownloadedRanges(gid).empty());
  }
}

}  // namespace
}  // namespace nimbrel
