#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "engine/common/engine_config.h"

namespace nimbrel {
namespace {

TEST(EngineConfig, DataDirGivesTheDatabasePath) {
  EngineConfig* config = EngineConfig::getInstance();
  EXPECT_EQ(config->getClientId(), "");
  config->setDataDir("/var/data");
  EXPECT_EQ(config->getDatabasePath(), "/var/data/nimbrel_download.db");
  config->setDataDir("/var/data/");
  EXPECT_EQ(config->getDatabasePath(), "/var/data/nimbrel_download.db");
  config->setDataDir("");
  EXPECT_EQ(config->getDatabasePath(), "/var/data/nimbrel_download.db");
  EXPECT_EQ(config->getDataDir(), "");
  // Outside endpoints are off until set.
  EXPECT_TRUE(config->btServiceHost.empty());
  EXPECT_TRUE(config->resourceServiceKey.empty());
  EXPECT_TRUE(config->ovexServerAddress.empty());
  EXPECT_EQ(config->builtinTrackerHosts.size(), 24u);
}

// Reads the configuration when static objects are destroyed at exit, as the engine
// loop thread may: ends the process with 3 when the value is no longer there.
struct ReaderAtExit {
  ~ReaderAtExit() {
    // Compared without allocating: a new string could take the freed one's place.
    const std::string& host = EngineConfig::getInstance()->btServiceHost;
    if (host.size() != 64 || host.find_first_not_of('h') != std::string::npos) _exit(3);
  }
};

// The engine loop thread is never joined and reads the configuration until the
// process ends: the configuration is never destroyed.
TEST(EngineConfigDeathTest, TheConfigurationIsReadableUntilTheProcessEnds) {
  // A fresh process, in which the reader exists before the configuration does (so
  // that it is destroyed after it, were the configuration destroyed at all).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static ReaderAtExit reader;
        EngineConfig::getInstance()->btServiceHost = std::string(64, 'h');
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbrel
