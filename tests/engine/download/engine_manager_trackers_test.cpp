#include <gtest/gtest.h>

#include <algorithm>

#include "engine/common/engine_config.h"
#include "engine/common/state_tables.h"
#include "engine/download/engine_manager.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

class EngineManagerTrackersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new test::TempDir();
    EngineConfig* config = EngineConfig::getInstance();
    config->setDataDir(folder->path());
    config->builtinTrackerHosts[0] = "127.0.0.1";
    config->builtinTrackerHosts[16] = "localhost";
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static test::TempDir* folder;
};

test::TempDir* EngineManagerTrackersTest::folder = nullptr;

TEST_F(EngineManagerTrackersTest, EmptyTableGivesTheBuiltInListAndSavesAreStored) {
  // The first manager of this program finds no stored list.
  EngineManager* manager = EngineManager::getInstance();
  EXPECT_EQ(manager->getTrackers(), (std::vector<std::string>{"udp://127.0.0.1:6969/announce",
                                                              "http://localhost:2710/announce"}));
  std::vector<std::string> stored;
  ASSERT_EQ(db_load_announce_list(&stored), 0);
  EXPECT_TRUE(stored.empty());  // the built-in list is not written

  ASSERT_EQ(manager->saveTrackers({"udp://127.0.0.1:1/announce", "ftp://127.0.0.1/x", "http://127.0.0.1:2/announce"}),
            0);
  EXPECT_EQ(manager->getTrackers(),
            (std::vector<std::string>{"udp://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"}));
  ASSERT_EQ(db_load_announce_list(&stored), 0);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"http://127.0.0.1:2/announce", "udp://127.0.0.1:1/announce"}));

  // A manager built later starts from the stored list. Kept for the process's
  // lifetime, like the product's one manager.
  static EngineManager* later = new EngineManager();
  std::vector<std::string> loaded = later->getTrackers();
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, stored);
}

}  // namespace
}  // namespace nimbrel
