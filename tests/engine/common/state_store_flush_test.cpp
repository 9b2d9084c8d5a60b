// What the engine database asks of the disk: a database made from nothing is
// flushed once (its file), not its journal, log and folder on top; a connection that
// only reads leaves the write-ahead log to the writer and never waits for the disk.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/state_store.h"
#include "engine/common/state_tables.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Flushes asked of the kernel (how SQLite and the engine flush); the calls go on.
std::atomic<int> flushes{0};

}  // namespace
}  // namespace nimbrel::test

extern "C" int fdatasync(int fd) {
  ++nimbrel::test::flushes;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
  ++nimbrel::test::flushes;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace nimbrel::test {
namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

StateRow pieceStateRow(const std::string& path) {
  StateRow row;
  row.kind = StateRow::Kind::PieceState;
  row.path = path;
  row.state.bits = std::string(4, '\xF0');
  return row;
}

TEST(StateStoreFlushes, ANewDatabaseIsMadeWithOneFlushAndSavesWithoutAny) {
  TempDir folder;
  const std::string database = folder.file("engine.db");
  flushes = 0;
  StateStore store(database);
  ASSERT_TRUE(store.isOpen());
  ASSERT_TRUE(store.usesWriteAheadLog());
  EXPECT_EQ(flushes.load(), 1);
  ASSERT_EQ(store.write({pieceStateRow(folder.file("a.bin"))}), 0);
  EXPECT_EQ(flushes.load(), 1);
  SavedPieceState saved;
  EXPECT_EQ(db_load_piece_state(&saved, folder.file("a.bin"), database), 1);
  EXPECT_EQ(saved.bits, std::string(4, '\xF0'));
}

TEST(StateStoreFlushes, AReaderLeavesTheLogOfAnEarlierRunAsItIs) {
  TempDir folder;
  const std::string database = folder.file("engine.db");
  {
    // A run that saved and ended without folding its log into the database: its
    // connection closes while another one (that never folds) is still open.
    auto store = std::make_unique<StateStore>(database);
    ASSERT_TRUE(store->isOpen());
    ASSERT_EQ(store->write({pieceStateRow(folder.file("a.bin"))}), 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "select count(*) from DOWNLOAD_BITFIELD;", nullptr, nullptr, nullptr), SQLITE_OK);
    store.reset();
    sqlite3_close(other);
  }
  ASSERT_TRUE(exists(database + "-wal"));
  flushes = 0;
  SavedPieceState saved;
  EXPECT_EQ(db_load_piece_state(&saved, folder.file("a.bin"), database), 1);
  EXPECT_EQ(flushes.load(), 0);
  EXPECT_TRUE(exists(database + "-wal"));
}

}  // namespace
}  // namespace nimbrel::test
