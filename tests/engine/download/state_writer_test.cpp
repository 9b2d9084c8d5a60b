#include "engine/download/state_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/common/file_key.h"
#include "engine/common/state_tables.h"
#include "tests/engine/download/database_file_rows.h"
#include "tests/support/test_support.h"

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

SavedPieceState stateOf(int n) {
  SavedPieceState state;
  state.bits = std::string(4, static_cast<char>(n));
  state.url = "http://127.0.0.1:1/" + std::to_string(n);
  state.totalLength = 65536;
  return state;
}

// An open descriptor of a file of the test's own, for a row to flush.
int openFile(const test::TempDir& dir, const std::string& name) {
  return ::open(dir.file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

int failingSync(int) {
  errno = EIO;
  return -1;
}
// The descriptor whose flush fails (flushes of one save may run in any order).
std::atomic<int> unflushable{-1};
int syncUnlessUnflushable(int fd) { return fd == unflushable.load() ? failingSync(fd) : ::fdatasync(fd); }

TEST(StateWriter, OneSaveStoresAllItsRowsAndSaysSoToEach) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  std::atomic<int> stored{0}, refused{0};
  auto count = [&](bool ok) { (ok ? stored : refused)++; };
  StateSave save(database);
  for (int i = 0; i < 300; ++i)
    save.savePieceState("/f/" + std::to_string(i), stateOf(i), openFile(dir, "data" + std::to_string(i % 3)),
                        count);
  save.savePieceHashes("/f/7", 16384, std::vector<uint8_t>(16, 0xAB), count);
  save.deletePieceHashes("/f/8");
  writer.submit(std::move(save));
  writer.waitIdle();
  EXPECT_EQ(stored.load(), 301);
  EXPECT_EQ(refused.load(), 0);
  for (int i : {0, 150, 299}) {
    SavedPieceState loaded;
    ASSERT_EQ(db_load_piece_state(&loaded, "/f/" + std::to_string(i), database), 1);
    EXPECT_EQ(loaded.bits, stateOf(i).bits);
    EXPECT_EQ(loaded.url, stateOf(i).url);
  }
  int length = 0, pieces = 0;
  std::vector<uint8_t> hashes;
  ASSERT_EQ(db_load_piece_hashes(&length, &hashes, &pieces, "/f/7", database), 0);
  EXPECT_EQ(pieces, 2);
}

TEST(StateWriter, ARowWhoseFileCannotBeFlushedIsNotStored) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  std::vector<bool> outcomes(3);
  StateWriter::setFileSync(syncUnlessUnflushable);
  StateSave save(database);
  for (int i = 0; i < 3; ++i) {
    int fd = openFile(dir, "data");
    if (i == 0) unflushable = fd;
    save.savePieceState("/g/" + std::to_string(i), stateOf(i + 1), fd,
                        [&outcomes, i](bool ok) { outcomes[static_cast<size_t>(i)] = ok; });
  }
  writer.submit(std::move(save));
  writer.waitIdle();
  StateWriter::setFileSync(nullptr);
  EXPECT_EQ(outcomes, (std::vector<bool>{false, true, true}));
  SavedPieceState loaded;
  EXPECT_EQ(db_load_piece_state(&loaded, "/g/0", database), 0);
  EXPECT_EQ(db_load_piece_state(&loaded, "/g/1", database), 1);

  // A malformed row: nothing of its save is stored.
  std::atomic<int> refused{0};
  StateSave bad(database);
  bad.savePieceState("/g/5", stateOf(5), -1, [&](bool ok) { refused += !ok; });
  bad.savePieceState("/g/6", SavedPieceState(), -1, [&](bool ok) { refused += !ok; });
  writer.submit(std::move(bad));
  writer.waitIdle();
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(db_load_piece_state(&loaded, "/g/5", database), 0);
}

// The identities of the files flushed, as the flushes see them.
std::mutex flushedMutex;
std::vector<FileKey> flushedFiles;
int syncRecordingFile(int fd) {
  FileFacts facts;
  if (describe_descriptor(fd, &facts)) {
    std::lock_guard<std::mutex> lock(flushedMutex);
    flushedFiles.push_back(facts.identity);
  }
  return ::fdatasync(fd);
}

TEST(StateWriter, AFileNamedForItsFlushIsFlushedByItsPathOnlyWhileItIsThatFile) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  StateWriter::setFileSync(syncRecordingFile);
  flushedFiles.clear();
  // The download's files as they were written; then one is left, one replaced, one
  // removed, one replaced by a pipe (which an open for reading would wait on).
  std::vector<std::string> paths;
  std::vector<FileKey> files;
  for (const char* name : {"kept", "replaced", "removed", "piped"}) {
    paths.push_back(test::writeRandomFile(dir.file(name), 1000, 1));
    FileFacts facts;
    ASSERT_TRUE(describe_path(paths.back(), &facts));
    files.push_back(facts.identity);
  }
  const std::string other = test::writeRandomFile(dir.file("other"), 1000, 2);
  ASSERT_EQ(::rename(other.c_str(), paths[1].c_str()), 0);
  ASSERT_EQ(::unlink(paths[2].c_str()), 0);
  ASSERT_EQ(::unlink(paths[3].c_str()), 0);
  ASSERT_EQ(::mkfifo(paths[3].c_str(), 0644), 0);
  std::vector<int> outcomes(paths.size(), -1);
  StateSave save(database);
  for (size_t i = 0; i < paths.size(); ++i)
    save.savePieceState(
        paths[i], stateOf(static_cast<int>(i)), -1, [&outcomes, i](bool ok) { outcomes[i] = ok ? 1 : 0; }, files[i]);
  writer.submit(std::move(save));
  writer.waitIdle();
  StateWriter::setFileSync(nullptr);
  EXPECT_EQ(outcomes, (std::vector<int>{1, 0, 0, 0}));
  SavedPieceState loaded;
  EXPECT_EQ(db_load_piece_state(&loaded, paths[0], database), 1);
  for (size_t i = 1; i < paths.size(); ++i) EXPECT_EQ(db_load_piece_state(&loaded, paths[i], database), 0) << paths[i];
  std::lock_guard<std::mutex> lock(flushedMutex);
  EXPECT_EQ(flushedFiles, std::vector<FileKey>{files[0]});
}

// Flushes that wait until `wanted` of them are in flight at once (after 10 s in
// vain, none waits any more).
std::mutex flushMutex;
std::condition_variable flushChanged;
int flushesInFlight = 0, mostInFlight = 0, wantedInFlight = 0;
bool flushWaitFailed = false;
int syncTogether(int fd) {
  {
    std::unique_lock<std::mutex> lock(flushMutex);
    flushesInFlight += 1;
    mostInFlight = std::max(mostInFlight, flushesInFlight);
    flushChanged.notify_all();
    auto together = [] { return flushWaitFailed || mostInFlight >= wantedInFlight; };
    if (!flushChanged.wait_for(lock, std::chrono::seconds(10), together)) flushWaitFailed = true;
    flushesInFlight -= 1;
  }
  return ::fdatasync(fd);
}

TEST(StateWriter, TheFilesOfOneSaveAreFlushedTogether) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  wantedInFlight = 8;
  StateWriter::setFileSync(syncTogether);
  std::atomic<int> stored{0};
  StateSave save(database);
  for (int i = 0; i < 40; ++i) {
    StateSave one(database);
    one.savePieceState("/h/" + std::to_string(i), stateOf(i), openFile(dir, "data" + std::to_string(i)),
                       [&](bool ok) { stored += ok; });
    save.append(std::move(one));
  }
  EXPECT_EQ(save.size(), 40u);
  writer.submit(std::move(save));
  writer.waitIdle();
  StateWriter::setFileSync(nullptr);
  EXPECT_EQ(stored.load(), 40);
  std::lock_guard<std::mutex> lock(flushMutex);
  EXPECT_GE(mostInFlight, wantedInFlight);
}

TEST(StateWriter, ADatabaseReplacedBetweenSavesGetsTheNextSave) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  for (int round = 0; round < 2; ++round) {
    StateSave save(database);
    save.savePieceState("/h/" + std::to_string(round), stateOf(round + 1));
    writer.submit(std::move(save));
    writer.waitIdle();
    SavedPieceState loaded;
    EXPECT_EQ(db_load_piece_state(&loaded, "/h/" + std::to_string(round), database), 1) << "round " << round;
    // Moved aside (as a damaged file is): the next save makes a fresh one.
    for (const char* suffix : {"", "-wal", "-shm"})
      (void)::rename((database + suffix).c_str(), (database + ".old" + suffix).c_str());
  }
}

TEST(StateWriter, ADelayedSaveGoesAheadForWhoeverWaits) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  SavedPieceState loaded;
  {
    StateWriter writer;
    StateSave save(database);
    save.savePieceState("/d/0", stateOf(1));
    save.setDelay(std::chrono::hours(1));
    writer.submit(std::move(save));
    writer.waitIdle();  // does not wait the hour
    EXPECT_EQ(db_load_piece_state(&loaded, "/d/0", database), 1);

    StateSave later(database);
    later.savePieceState("/d/1", stateOf(2));
    later.setDelay(std::chrono::hours(1));
    writer.submit(std::move(later));
  }  // nor does the writer's end
  EXPECT_EQ(db_load_piece_state(&loaded, "/d/1", database), 1);
}

// Finished files' saves wait a while before their flushes start; meanwhile the
// saves behind them run, except one of the same path, which the delayed save goes
// ahead of so that the later state is the one kept.
TEST(StateWriter, DelayedSavesWaitAsideWhileLaterSavesRun) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  SavedPieceState loaded;
  {
    StateWriter writer;
    for (int i = 0; i < 3; ++i) {
      StateSave finished(database);
      finished.savePieceState("/d/finished" + std::to_string(i), stateOf(i + 1));
      finished.setAwaitedAtShutdown(false);
      finished.setDelay(std::chrono::hours(1));
      writer.submit(std::move(finished));
    }
    struct Case {
      const char* path;
      int state;
    };
    // A path of no delayed save, then the path of the second delayed save.
    for (const Case& c : {Case{"/d/running", 7}, Case{"/d/finished1", 9}}) {
      std::atomic<bool> stored{false};
      StateSave urgent(database);
      urgent.savePieceState(c.path, stateOf(c.state), -1, [&](bool ok) { stored = ok; });
      writer.submit(std::move(urgent));
      ASSERT_TRUE(test::waitFor([&] { return stored.load(); })) << c.path;
      ASSERT_EQ(db_load_piece_state(&loaded, c.path, database), 1) << c.path;
      EXPECT_EQ(loaded.bits, stateOf(c.state).bits) << c.path;
    }
    // Saves due in an hour that nothing waits for.
    EXPECT_EQ(db_load_piece_state(&loaded, "/d/finished0", database), 0);
    writer.waitForShutdown();  // they are not awaited
  }  // the writer's end stores them
  for (int i : {0, 2}) {
    ASSERT_EQ(db_load_piece_state(&loaded, "/d/finished" + std::to_string(i), database), 1) << i;
    EXPECT_EQ(loaded.bits, stateOf(i + 1).bits);
  }
}

// A save joined into another (the files of one torrent) keeps its urgency: the
// shutdown waits for the joined save when either part is awaited, and it starts
// after the shorter delay.
TEST(StateWriter, AJoinedSaveIsAsUrgentAsItsMostUrgentPart) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  StateSave finished(database);  // a finished file's save: delayed, not awaited
  finished.savePieceState("/d/finished", stateOf(1));
  finished.setAwaitedAtShutdown(false);
  finished.setDelay(std::chrono::hours(1));
  StateSave running(database);  // the last state of an unfinished file
  running.savePieceState("/d/running", stateOf(2));
  finished.append(std::move(running));
  EXPECT_TRUE(finished.isAwaitedAtShutdown());
  writer.submit(std::move(finished));
  writer.waitForShutdown();  // neither waits the hour nor returns before the save
  SavedPieceState loaded;
  EXPECT_EQ(db_load_piece_state(&loaded, "/d/running", database), 1);
}

// Bytes of the file at path; 0 when there is none.
off_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// At the engine's end the database is closed with its log folded into the file, and
// a save that comes later (a finished file's) is folded in as soon as it is stored.
TEST(StateWriter, ClosingTheDatabaseLeavesEverySavedRowInItsFileAndNoLog) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  StateSave early(database);
  early.savePieceState("/e/early", stateOf(1));
  writer.submit(std::move(early));
  writer.waitIdle();
  ASSERT_GT(sizeOf(database + "-wal"), 0);  // the open connection commits to its log
  writer.closeDatabase();
  EXPECT_EQ(sizeOf(database + "-wal"), 0);
  EXPECT_EQ(test::pathsInDatabaseFile(database), (std::set<std::string>{"/e/early"}));

  StateSave late(database);
  late.savePieceState("/e/late", stateOf(2));
  late.setAwaitedAtShutdown(false);
  writer.submit(std::move(late));
  writer.waitIdle();
  EXPECT_EQ(sizeOf(database + "-wal"), 0);
  EXPECT_EQ(test::pathsInDatabaseFile(database), (std::set<std::string>{"/e/early", "/e/late"}));
}

// The engine's end waits for the saves awaited at shutdown and drops those not
// begun that it need not wait for (a finished file's delayed flush: the state saved
// before it stays true), so that none opens the database after it was closed with
// its log folded in.
TEST(StateWriter, TheEndDropsTheSavesNotBegunThatItNeedNotWaitFor) {
  test::TempDir dir;
  const std::string database = dir.file("engine.db");
  StateWriter writer;
  std::atomic<int> outcomes[3] = {{-1}, {-1}, {-1}};
  auto save = [&](int i, bool awaited, std::chrono::milliseconds delay) {
    StateSave one(database);
    one.savePieceState("/z/" + std::to_string(i), stateOf(i + 1), -1,
                       [&outcomes, i](bool stored) { outcomes[i] = stored ? 1 : 0; });
    one.setAwaitedAtShutdown(awaited);
    one.setDelay(delay);
    writer.submit(std::move(one));
  };
  save(0, true, std::chrono::milliseconds(0));
  save(1, false, std::chrono::milliseconds(60000));
  save(2, false, std::chrono::milliseconds(60000));
  writer.waitForShutdown();
  writer.closeDatabase();
  EXPECT_EQ(outcomes[0], 1);
  EXPECT_EQ(outcomes[1], 0);
  EXPECT_EQ(outcomes[2], 0);
  EXPECT_EQ(sizeOf(database + "-wal"), 0);
  EXPECT_EQ(test::pathsInDatabaseFile(database), (std::set<std::string>{"/z/0"}));
}

}  // namespace
}  // namespace nimbrel
