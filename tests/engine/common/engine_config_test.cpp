#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel
