// The batch that joins the saves of a torrent's files: saves handed over within its
// wait reach the state writer as one, in order; a save for another database, a stop
// and the batch's end hand over what it holds at once.
#include "engine/download/save_batch.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/state_tables.h"

namespace nimbrel {
namespace {

SavedPieceState stateOf(int n) {
  SavedPieceState state;
  state.bits = std::string(2, static_cast<char>(n));
  state.url = "bt://fixture/" + std::to_string(n);
  state.totalLength = 20000;
  return state;
}

StateSave saveOf(const std::string& database, int n) {
  StateSave save(database);
  save.savePieceState("/t/" + std::to_string(n), stateOf(n));
  return save;
}

class SaveBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { base = event_base_new(); }
  void TearDown() override {
    batch.reset();
    event_base_free(base);
  }
  void make(int64_t delayMicroseconds) {
    batch = std::make_unique<SaveBatch>(base, delayMicroseconds, [this](StateSave save) {
      handed.push_back({save.getDatabase(), save.size()});
    });
  }
  // Runs the loop until a save was handed over (or 5 s passed).
  void runUntilHanded() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t before = handed.size();
    while (handed.size() == before && std::chrono::steady_clock::now() < deadline)
      event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }

  struct Handed {
    std::string database;
    size_t rows;
  };
  event_base* base = nullptr;
  std::unique_ptr<SaveBatch> batch;
  std::vector<Handed> handed;
};

TEST_F(SaveBatchTest, SavesWithinTheWaitReachTheWriterAsOne) {
  make(20000);
  for (int i = 0; i < 50; ++i) batch->add(saveOf("a.db", i));
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(batch->size(), 50u);
  runUntilHanded();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].rows, 50u);
  EXPECT_EQ(batch->size(), 0u);
  // The next save starts a new wait.
  batch->add(saveOf("a.db", 60));
  runUntilHanded();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].rows, 1u);
}

TEST_F(SaveBatchTest, AnotherDatabaseAStopAndTheEndHandOverAtOnce) {
  make(60 * 1000000);  // a wait no test sees end
  batch->add(saveOf("a.db", 1));
  batch->add(saveOf("a.db", 2));
  batch->add(saveOf("b.db", 3));  // a.db's two rows go first
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].database, "a.db");
  EXPECT_EQ(handed[0].rows, 2u);
  batch->submitNow();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].database, "b.db");
  batch->submitNow();  // nothing left: nothing handed over
  batch->add(StateSave("b.db"));  // an empty save is no row
  EXPECT_EQ(handed.size(), 2u);
  batch->add(saveOf("b.db", 4));
  batch.reset();
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[2].rows, 1u);
}

}  // namespace
}  // namespace nimbrel
