// Engine shutdown ends the hash uploads still running: a POST the service never
// answers is cut and its thread joined before shutdown has finished.
#include <gtest/gtest.h>

#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/hash_upload.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

TEST(HashUploadShutdown, EngineShutdownCutsAnUnansweredUploadAndJoinsItsThread) {
  test::TempDir dir;
  EngineConfig::getInstance()->setDataDir(dir.path());
  EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
  // Reads the request head and never answers.
  test::StandInServer silent([](int, const std::string&, int) { return true; });
  HashUploader& uploader = HashUploader::instance();
  // Far longer than the test may take: only the cut ends the POST.
  uploader.setTimeouts(600, 600);
  const std::string path = test::writeRandomFile(dir.file("done.bin"), 5000, 1);
  uploader.upload({path, "http://127.0.0.1:9/done.bin", "done.bin", 5000, false},
                  "127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(test::waitFor([&] { return silent.heads().size() == 1; }));
  EXPECT_EQ(silent.heads()[0].rfind("POST /hash/upload HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(uploader.runningCount(), 1u);

  EngineManager* manager = EngineManager::getInstance();
  manager->shutdown();
  manager->getLocalServer()->join();
  EXPECT_EQ(uploader.jobCount(), 0u);

  // After shutdown no report starts.
  const uint64_t started = uploader.startedCount();
  uploader.upload({path, "http://127.0.0.1:9/late.bin", "late.bin", 5000, false},
                  "127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(uploader.startedCount(), started);
}

}  // namespace
}  // namespace nimbrel
