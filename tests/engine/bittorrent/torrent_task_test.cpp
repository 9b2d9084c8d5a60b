// The torrent task without peers: reading the metainfo, the children and their
// running slots, the selection, and the combined status.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "engine/bittorrent/torrent_file_writer.h"
#include "engine/common/engine_config.h"
#include "engine/common/file_key.h"
#include "engine/common/state_tables.h"
#include "engine/common/torrent_info.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_task.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/engine/download/task_log.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Every path below folder, relative to it.
std::set<std::string> contents(const std::string& folder) {
  std::set<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator(); ++it)
    found.insert(fs::relative(it->path(), folder).string());
  return found;
}

class TorrentTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::configureEngineOnce(); }
  void TearDown() override {
    for (int id : added) manager->removeTask(id);
    test::onLoop([] {});
  }

  int start(const std::string& torrent, std::vector<int> files) {
    int id = manager->addTorrentTask(torrent, "fixture", save, std::move(files), "");
    added.push_back(id);
    manager->startTask(id);
    test::onLoop([] {});  // the start has run
    return id;
  }
  TaskStatus status(int id) {
    TaskStatus s;
    EXPECT_EQ(manager->getTaskStatus(id, &s), 0);
    return s;
  }
  // Names of the files whose child is started, by file index.
  std::vector<bool> startedChildren(int id, int fileCount) {
    std::vector<bool> started(static_cast<size_t>(fileCount), false);
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      for (int i = 0; i < fileCount; ++i)
        if (DownloadTask* child = task->getSubTask(i)) started[static_cast<size_t>(i)] = child->isStarted();
    });
    return started;
  }
  void stopChild(int id, int fileIndex) {
    test::withTorrent(id, [&](TorrentDownloadTask* task) { task->getSubTask(fileIndex)->stop(); });
  }

  EngineManager* manager = EngineManager::getInstance();
  test::TempDir root;
  std::string save = root.file("save");
  std::vector<int> added;
};

// Files of more than one block run three at a time while it lives (the tests of the
// three, with small files).
struct OnlyThreeRun {
  OnlyThreeRun() { TorrentDownloadTask::setRunningBytesBesideTheThree(0); }
  ~OnlyThreeRun() {
    TorrentDownloadTask::setRunningBytesBesideTheThree(TorrentDownloadTask::kRunningBytesBesideTheThree);
  }
};

TEST_F(TorrentTaskTest, ThreeChildrenRunInNameOrderAndTheRestWait) {
  // Files c, a, e, b, d in metainfo order, too large to run beside the three.
  test::MetainfoOptions options;
  const int64_t large = static_cast<int64_t>(TorrentDownloadTask::kMostBytesOfAFileBesideTheThree) + 1;
  for (const char* name : {"c", "a", "e", "b", "d"}) options.files.push_back({{name}, large});
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3, 4});
  EXPECT_EQ(startedChildren(id, 5), (std::vector<bool>{true, true, false, true, false}));  // c a _ b _
  stopChild(id, 1);  // a finishes: d starts
  EXPECT_EQ(startedChildren(id, 5), (std::vector<bool>{true, false, false, true, true}));
  stopChild(id, 3);  // b finishes: e starts
  EXPECT_EQ(startedChildren(id, 5), (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(TorrentTaskTest, FilesOfOneBlockRunManyAtATimeBesideThreeLargerOnes) {
  // s000 ... of 1,000 bytes, five more than may run, then t0 ... t3 of 20,000 bytes.
  const int small = TorrentDownloadTask::kMaxRunningFiles + 5;
  const int count = small + 4;
  test::MetainfoOptions options;
  for (int i = 0; i < small; ++i) {
    std::string number = std::to_string(i);
    options.files.push_back({{"s" + std::string(3 - number.size(), '0') + number}, 1000});
  }
  for (int i = 0; i < 4; ++i)
    options.files.push_back(
        {{"t" + std::to_string(i)}, static_cast<int64_t>(TorrentDownloadTask::kMostBytesOfAFileBesideTheThree) + 1});
  std::vector<int> all(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), all);
  std::vector<bool> expected(static_cast<size_t>(count), false);
  for (int i = 0; i < TorrentDownloadTask::kMaxRunningFiles; ++i) expected[static_cast<size_t>(i)] = true;
  EXPECT_EQ(startedChildren(id, count), expected);
  // The last small files, then the larger ones, take the places that come free:
  // never more than three larger ones.
  for (int i = 0; i < 10; ++i) stopChild(id, i);
  for (int i = 0; i < small; ++i) expected[static_cast<size_t>(i)] = i >= 10;
  for (int i = small; i < small + 3; ++i) expected[static_cast<size_t>(i)] = true;
  EXPECT_EQ(startedChildren(id, count), expected);
}

TEST_F(TorrentTaskTest, FilesOfAFewBlocksRunBesideTheThreeUpToABoundInBytes) {
  // a00 ... a99 of 40,000 bytes, then b0 and b1, each too large to run beside the
  // three.
  const uint64_t small = 40000, bound = TorrentDownloadTask::kRunningBytesBesideTheThree;
  const int smallCount = 100, count = smallCount + 2;
  test::MetainfoOptions options;
  for (int i = 0; i < smallCount; ++i)
    options.files.push_back({{"a" + std::string(i < 10 ? "0" : "") + std::to_string(i)}, static_cast<int64_t>(small)});
  for (int i = 0; i < 2; ++i)
    options.files.push_back(
        {{"b" + std::to_string(i)}, static_cast<int64_t>(TorrentDownloadTask::kMostBytesOfAFileBesideTheThree) + 1});
  std::vector<int> all(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), all);
  const int fit = static_cast<int>(bound / small);  // running together within the bound
  std::vector<bool> expected(static_cast<size_t>(count), false);
  for (int i = 0; i < fit; ++i) expected[static_cast<size_t>(i)] = true;
  EXPECT_EQ(startedChildren(id, count), expected);
  // Places that come free go to the next in line.
  for (int i = 0; i < 10; ++i) stopChild(id, i);
  for (int i = 0; i < fit + 10; ++i) expected[static_cast<size_t>(i)] = i >= 10;
  EXPECT_EQ(startedChildren(id, count), expected);
  // The larger files start only as places among the three come free: one once all
  // but two small files are done, the second once the last small one is.
  for (int i = 10; i < smallCount - 2; ++i) stopChild(id, i);
  for (int i = 0; i < smallCount - 2; ++i) expected[static_cast<size_t>(i)] = false;
  expected[smallCount - 2] = expected[smallCount - 1] = expected[smallCount] = true;
  EXPECT_EQ(startedChildren(id, count), expected);
  stopChild(id, smallCount - 2);
  stopChild(id, smallCount - 1);
  expected[smallCount - 2] = expected[smallCount - 1] = false;
  expected[smallCount + 1] = true;
  EXPECT_EQ(startedChildren(id, count), expected);
}

// The files whose bytes a request pass may ask for now (a side stretch counts as
// its file), ascending.
std::vector<int> pickableFiles(TorrentDownloadTask* task) {
  std::vector<int> files;
  for (int slot : task->pickableSlots()) {
    ByteSpan first = task->requestSpan(slot, 0);  // ends inside the child's own bytes
    files.push_back(first.length == 0 ? -1 : task->fileAtOffset(first.end() - 1));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(TorrentTaskTest, RunningFilesAndTheSideStretchesOfTheirPiecesArePickable) {
  OnlyThreeRun three;
  // 32 KiB pieces; f0 fills piece 0 alone, the others share pieces with their
  // neighbours. Even files selected: f1, f3, f5, f7 and the head of f9 (piece 5)
  // become side stretches.
  test::MetainfoOptions options;
  options.pieceLength = 32768;
  const int64_t lengths[] = {32768, 5000, 40000, 3000, 30000, 10000, 20000, 2000, 50000, 9000};
  for (int i = 0; i < 10; ++i) options.files.push_back({{"f" + std::to_string(i)}, lengths[i]});
  // Pieces: f0 0 | f1 1 | f2 1-2 | f3 2 | f4 2-3 | f5 3 | f6 3-4 | f7 4 | f8 4-5 | f9 5-6.
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 2, 4, 6, 8});
  auto pickable = [&] {
    std::vector<int> files;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { files = pickableFiles(task); });
    return files;
  };
  // f0, f2 and f4 run: pieces 0 to 3.
  EXPECT_EQ(pickable(), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // f0's blocks are all in (wrong bytes): it gives its place to f6 while its piece is
  // checked; the check fails and f0 waits for a place, ahead of f8.
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    int slot = task->pickableSlots().front();
    std::string wrong(16384, 'x');
    for (int block = 0; block < 2; ++block) {
      ASSERT_EQ(task->writeBlock(slot, block, reinterpret_cast<const uint8_t*>(wrong.data()), 16384), 0);
      (void)task->markPieceDone(slot, block, 0);
    }
  });
  ASSERT_TRUE(test::waitFor([&] {
    int failures = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { failures = task->getHashFailures(); });
    return failures == 1;
  }));
  EXPECT_EQ(pickable(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));  // f2, f4, f6: pieces 1 to 4

  // f2 fails: f0 runs again.
  stopChild(id, 2);
  EXPECT_EQ(pickable(), (std::vector<int>{0, 3, 4, 5, 6, 7}));  // f0, f4, f6: pieces 0, 2 to 4

  // f2 and f4 deselected: f8 takes f4's place; f4's tail in piece 3 and f5 beside it
  // become one side stretch (its first block ends in f5).
  test::withTorrent(id, [&](TorrentDownloadTask* task) { (void)task->updateIndex({0, 6, 8}); });
  EXPECT_EQ(pickable(), (std::vector<int>{0, 5, 6, 7, 8, 9}));  // f0, f6, f8: pieces 0, 3 to 5
}

// Files 40 more than may run at once. A request pass leaves the blocks of the 16 KiB
// stretch that the running files share with files next in line for when those
// files run, so that the stretch goes out as one request; a peer with nothing else
// to ask for (every running file lies in that stretch) takes them as they are.
TEST_F(TorrentTaskTest, AStretchSharedWithFilesNextInLineWaitsForThemUnlessNothingElseIsLeft) {
  const int running = TorrentDownloadTask::kMaxRunningFiles, count = running + 40;
  struct Case {
    uint64_t fileLength;
    uint64_t askedUpTo;  // stream bytes asked for by one pass: from 0 to here
  };
  const uint64_t tiny = 16384 / running - 4;  // the running files all lie in the first stretch
  const Case cases[] = {
      {1000, 1000 * uint64_t{running} / 16384 * 16384},  // up to the shared stretch
      {tiny, tiny * running},                             // all in it: every running byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileLength);
    test::MetainfoOptions options;
    options.name = "files of " + std::to_string(c.fileLength);
    options.pieceLength = 32768;
    for (int i = 0; i < count; ++i) {
      std::string number = std::to_string(i);
      options.files.push_back({{"s" + std::string(4 - number.size(), '0') + number}, static_cast<int64_t>(c.fileLength)});
    }
    std::vector<int> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
    int id = start(test::writeMetainfo(root.file(options.name + ".torrent"), options), all);
    ASSERT_TRUE(test::waitFor([&] {
      size_t slots = 0;
      test::withTorrent(id, [&](TorrentDownloadTask* task) { slots = task->pickableSlots().size(); });
      return slots == static_cast<size_t>(running);
    }));
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      const PieceBitfield* own = task->getBitfield();
      PieceBitfield* everything = bitfield_create(own->bitCount, own->pieceLength, own->totalLength);
      ASSERT_EQ(bitfield_set_all(everything), 0);
      PeerBlockViews views;
      HeldRequests held;  // nothing asked yet
      std::vector<PickedBlock> picked;
      (void)task->pickBlocks(1, 1, everything, &views, &held, {}, 1000, &picked);
      bitfield_free(everything);
      uint64_t asked = 0, end = 0;
      for (const PickedBlock& block : picked) {
        ByteSpan span = task->requestSpan(block.slot, block.block);
        asked += span.length;
        end = std::max(end, span.end());
      }
      EXPECT_EQ(end, c.askedUpTo);
      EXPECT_EQ(asked, c.askedUpTo);  // and every byte before it
    });
    manager->removeTask(id);  // the next case's task runs in its place
  }
}

// A small selected file gives its running place away once its block is in, while
// its piece waits for the bytes of the unselected files beside it: their side
// stretch stays pickable until the piece is checked. Side stretches' paths are
// claimed together ahead of their start, off the loop.
TEST_F(TorrentTaskTest, SideStretchesStayPickableWhileTheirPieceWaitsAndAreClaimedAhead) {
  // 32 KiB pieces: a (selected), b and c (not) fill piece 0; d (selected) pieces 1-3.
  test::MetainfoOptions options;
  options.pieceLength = 32768;
  const int64_t lengths[] = {3000, 4000, 25768, 70000};
  for (int i = 0; i < 4; ++i) options.files.push_back({{std::string(1, static_cast<char>('a' + i))}, lengths[i]});
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 3});
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    ASSERT_EQ(task->getSideChildren().size(), 1u);  // b and c: one stretch
    for (DownloadTask* side : task->getSideChildren()) EXPECT_FALSE(side->awaitsPathClaim());
  });
  auto pickable = [&] {
    std::vector<int> files;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { files = pickableFiles(task); });
    return files;
  };
  EXPECT_EQ(pickable(), (std::vector<int>{0, 2, 3}));  // a, the stretch of b and c (its first block ends in c), d
  // a's only block arrives: a leaves its place (its piece is not complete).
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    int slot = task->pickableSlots().front();
    std::string bytes(3000, 'a');
    ASSERT_EQ(task->writeBlock(slot, 0, reinterpret_cast<const uint8_t*>(bytes.data()), 3000), 0);
    ASSERT_EQ(task->markPieceDone(slot, 0, 0), 1);
  });
  ASSERT_TRUE(test::waitFor([&] { return pickable().front() != 0; }));
  EXPECT_EQ(pickable(), (std::vector<int>{2, 3}));
}

// Holds the torrents' file writes until released; a released write fails with EIO
// when asked to.
class HeldWrites {
 public:
  HeldWrites() {
    TorrentFileWriter::setWriteFunction([this](int fd, const iovec* parts, int count, uint64_t offset) -> ssize_t {
      std::unique_lock<std::mutex> lock(mutex);
      waiting += 1;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      waiting -= 1;
      if (failing) {
        errno = EIO;
        return -1;
      }
      return ::pwritev(fd, parts, count, static_cast<off_t>(offset));
    });
  }
  ~HeldWrites() {
    release(false);
    TorrentFileWriter::setWriteFunction(nullptr);
  }
  bool waitForHeldWrite() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return waiting > 0; });
  }
  void release(bool fail) {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    failing = fail;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool failing = false;
  int waiting = 0;
};

// Hands every block of a running file to the task, as if a peer had sent them.
void receiveFile(TorrentDownloadTask* task, int file, int blocks) {
  int slot = -1;
  for (int candidate : task->pickableSlots())
    if (task->fileAtOffset(task->requestSpan(candidate, 0).end() - 1) == file) slot = candidate;
  ASSERT_NE(slot, -1) << "file " << file << " is not running";
  std::string bytes(16384, 'x');
  for (int block = 0; block < blocks; ++block) {
    ASSERT_EQ(task->writeBlock(slot, block, reinterpret_cast<const uint8_t*>(bytes.data()), 16384), 0);
    (void)task->markPieceDone(slot, block, 0);
  }
}

TEST_F(TorrentTaskTest, AFileWhoseBlocksAreAllInGivesItsPlaceAwayBeforeTheyAreWritten) {
  OnlyThreeRun three;
  HeldWrites disk;
  test::MetainfoOptions options;
  for (const char* name : {"a", "b", "c", "d"}) options.files.push_back({{name}, 32768});
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3});
  EXPECT_EQ(startedChildren(id, 4), (std::vector<bool>{true, true, true, false}));
  test::withTorrent(id, [](TorrentDownloadTask* task) { receiveFile(task, 0, 2); });
  ASSERT_TRUE(disk.waitForHeldWrite());
  test::onLoop([] {});
  // a's write waits for the disk, and d downloads meanwhile.
  EXPECT_EQ(startedChildren(id, 4), (std::vector<bool>{true, true, true, true}));
  std::vector<int> pickable;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { pickable = pickableFiles(task); });
  EXPECT_EQ(pickable, (std::vector<int>{1, 2, 3}));

  // The write fails: a's blocks are missing again, and a takes the next free place.
  disk.release(true);
  ASSERT_TRUE(test::waitFor([&] {
    uint64_t left = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { left = task->getSubTask(0)->getDownloadBitfield()->getRemaining(); });
    return left == 2;
  }));
  stopChild(id, 1);
  test::withTorrent(id, [&](TorrentDownloadTask* task) { pickable = pickableFiles(task); });
  EXPECT_EQ(pickable, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(manager->getErrorCode(id, 0), 0);
}

// The children's folders are made once, when the children are created; one removed
// since is made again when its file is created, and a file put in it by another is
// left as it is.
// Notes when a cancel waits for a run being written.
class RunWaits {
 public:
  RunWaits() {
    TorrentFileWriter::setRunWaitObserver([this] { seen = true; });
  }
  ~RunWaits() { TorrentFileWriter::setRunWaitObserver(nullptr); }
  bool waited() const { return seen.load(); }

 private:
  std::atomic<bool> seen{false};
};

int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

// The modification time of path in nanoseconds; -1 when it cannot be read.
int64_t modifiedAt(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? nanoseconds(info.st_mtim) : -1;
}

// A torrent stopped while the file writer still writes a run of one of its files
// records the file's time and size as that run left them. On a file system that
// numbers files anew at each mount (FAT, exFAT: here a copy put in the file's
// place), the file is still the download's own when the torrent starts again.
TEST_F(TorrentTaskTest, AStopRecordsTheFileAsItsLastWriteLeftIt) {
  HeldWrites disk;
  RunWaits waits;
  test::MetainfoOptions options;
  options.files = {{{"a"}, 32768}, {{"b"}, 32768}};
  const std::string torrent = test::writeMetainfo(root.file("t.torrent"), options);
  int id = start(torrent, {0, 1});
  std::string path;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { path = task->getSubTask(0)->getFilePath(); });
  test::withTorrent(id, [](TorrentDownloadTask* task) { receiveFile(task, 0, 2); });
  ASSERT_TRUE(disk.waitForHeldWrite());
  // The held write lands on a later tick of the file system's clock than the time
  // the file was opened with (which the stop gives back to it).
  const int64_t opened = modifiedAt(path);
  ASSERT_TRUE(test::waitFor([&] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now) > opened;
  }));
  // Another time, so that the stop's own setting of the time shows.
  const timespec marked[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), marked, 0), 0);
  manager->removeTask(id);  // the stop runs on the loop meanwhile
  ASSERT_TRUE(test::waitFor([&] { return waits.waited() || modifiedAt(path) != nanoseconds(marked[1]); }));
  disk.release(false);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
  SavedPieceState saved;
  ASSERT_EQ(db_load_piece_state(&saved, path, EngineConfig::getInstance()->getDatabasePath()), 1);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(saved.fileModified, nanoseconds(after.st_mtim));
  EXPECT_EQ(saved.fileSize, static_cast<int64_t>(after.st_size));

  // The same bytes and time under another file number.
  const std::string copy = path + ".copy";
  std::filesystem::copy_file(path, copy);
  const timespec kept[2] = {{0, UTIME_OMIT}, after.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), kept, 0), 0);
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  struct stat renumbered {};
  ASSERT_EQ(::stat(path.c_str(), &renumbered), 0);
  ASSERT_NE(static_cast<int64_t>(renumbered.st_ino), saved.fileId);
  set_every_file_system_renumbered(true);
  int again = start(torrent, {0, 1});
  set_every_file_system_renumbered(false);
  EXPECT_EQ(manager->getErrorCode(again, 0), 0);
  EXPECT_EQ(startedChildren(again, 2), (std::vector<bool>{true, true}));
}

// A finished file's state names the file as its last write left it (its time, size
// and number, taken where the write was made), so that the torrent's next start
// finds it the download's own and untouched.
TEST_F(TorrentTaskTest, AFinishedFileIsRecordedAsItsLastWriteLeftIt) {
  test::MetainfoOptions options;
  options.files = {{{"a"}, 32768}, {{"b"}, 32768}, {{"c"}, 32768}};
  // Every piece is what receiveFile gives: 16 KiB of 'x'.
  const std::string piece(16384, 'x');
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), digest);
  options.pieceHash.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2});
  std::vector<std::string> paths;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (int file = 0; file < 3; ++file) paths.push_back(task->getSubTask(file)->getFilePath());
  });
  for (int file = 0; file < 3; ++file)
    test::withTorrent(id, [file](TorrentDownloadTask* task) { receiveFile(task, file, 2); });
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  for (int file = 0; file < 3; ++file) {
    const std::string& path = paths[static_cast<size_t>(file)];
    SavedPieceState saved;
    struct stat now {};
    // The stored state of the finished file: it names the file (its number).
    ASSERT_TRUE(test::waitFor([&] {
      TaskStatus sub;
      return manager->getSubTaskStatus(id, file, &sub) == 0 && sub.state == TASK_STATE_COMPLETE &&
             db_load_piece_state(&saved, path, database) == 1 && ::stat(path.c_str(), &now) == 0 &&
             saved.fileId == static_cast<int64_t>(now.st_ino) && saved.fileSize == 32768;
    })) << path;
    EXPECT_EQ(saved.fileModified, nanoseconds(now.st_mtim)) << path;
    EXPECT_EQ(saved.fileSize, static_cast<int64_t>(now.st_size)) << path;
  }
}

TEST_F(TorrentTaskTest, AFolderRemovedAfterItWasMadeIsMadeAgainForItsFiles) {
  test::MetainfoOptions options;
  options.files = {{{"sub", "a.bin"}, 32768}, {{"sub", "b.bin"}, 32768}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1});
  ASSERT_TRUE(fs::is_directory(save + "/sub"));
  // The files made for the downloads are in the folder (the claim writer makes
  // them on its own thread) before it goes.
  ClaimWriter::instance().waitIdle();
  fs::remove_all(save + "/sub");
  test::withTorrent(id, [](TorrentDownloadTask* task) { receiveFile(task, 0, 2); });
  ASSERT_TRUE(test::waitFor([&] { return fs::exists(save + "/sub/a.bin") && fs::file_size(save + "/sub/a.bin") == 32768; }));
  EXPECT_EQ(manager->getErrorCode(id, 0), 0);

  test::writeRandomFile(save + "/sub/b.bin", 100, 7);
  const std::string before = test::readFile(save + "/sub/b.bin");
  test::withTorrent(id, [](TorrentDownloadTask* task) { receiveFile(task, 1, 2); });
  ASSERT_TRUE(test::waitFor([&] { return manager->getErrorCode(id, 1) == TASK_FAILURE_PATH_TAKEN; }));
  EXPECT_EQ(test::readFile(save + "/sub/b.bin"), before);
}

TEST_F(TorrentTaskTest, SelectionMakesChildrenOnlyForItsFiles) {
  test::MetainfoOptions options;
  options.files = {{{"zero.bin"}, 50000}, {{"one", "one.bin"}, 60000}, {{"two.bin"}, 70000}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {2, 0});
  EXPECT_EQ(status(id).totalLength, 120000u);
  test::withTorrent(id, [](TorrentDownloadTask* task) { EXPECT_EQ(task->getLeftBytes(), 120000u); });
  bool childOfOne = true;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    childOfOne = task->getSubTask(1) != nullptr;
    EXPECT_NE(task->getSubTask(0), nullptr);
    EXPECT_NE(task->getSubTask(2), nullptr);
  });
  EXPECT_FALSE(childOfOne);
  EXPECT_FALSE(fs::exists(save + "/one"));
}

TEST_F(TorrentTaskTest, FilesLandInTheirFoldersAndNeverOutsideTheSaveFolder) {
  test::MetainfoOptions options;
  options.files = {{{"x", "y", "f.bin"}, 1000},
                   {{"..", "..", "escape.bin"}, 1000},
                   {{"/", "etc", "abs.bin"}, 1000},
                   {{".", "sub", "..", "dots.bin"}, 1000},
                   {{"a\\b", "back.bin"}, 1000}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3, 4});
  std::map<int, std::string> paths;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (int i = 0; i < 5; ++i) paths[i] = task->getSubTask(i)->getFilePath();
  });
  EXPECT_EQ(paths[0], save + "/x/y/f.bin");
  EXPECT_EQ(paths[1], save + "/escape.bin");
  EXPECT_EQ(paths[2], save + "/_/etc/abs.bin");
  EXPECT_EQ(paths[3], save + "/sub/dots.bin");
  EXPECT_EQ(paths[4], save + "/a_b/back.bin");
  // Only the save folder (and the metainfo) exist next to it.
  EXPECT_EQ(contents(root.path()).count("escape.bin"), 0u);
  for (const std::string& entry : contents(root.path()))
    EXPECT_TRUE(entry == "t.torrent" || entry.rfind("save", 0) == 0) << entry;
}

TEST_F(TorrentTaskTest, TheSaveFolderMayEndWithASeparator) {
  test::MetainfoOptions options;
  options.files = {{{"x", "y", "f.bin"}, 1000}, {{"g.bin"}, 1000}};
  int id = manager->addTorrentTask(test::writeMetainfo(root.file("t.torrent"), options), "fixture", save + "/",
                                   {0, 1}, "");
  added.push_back(id);
  manager->startTask(id);
  std::string path;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { path = task->getSubTask(0)->getFilePath(); });
  EXPECT_EQ(path, save + "/x/y/f.bin");
}

TEST_F(TorrentTaskTest, AFileStartingInsideABlockGetsItsFirstOffset) {
  test::MetainfoOptions options;
  options.pieceLength = 32768;
  options.files = {{{"first.bin"}, 40000}, {{"second.bin"}, 30000}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1});
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getSubTask(0)->getFirstOffset(), 0);
    EXPECT_EQ(task->getSubTask(1)->getFirstOffset(), 7232);
    EXPECT_EQ(task->getFileOffset(1), 40000u);
  });
}

TEST_F(TorrentTaskTest, EmptyFilesAreWrittenAtOnceAndTakeNoRunningSlot) {
  test::MetainfoOptions options;
  // Sorted by name the empty files come first.
  options.files = {{{"a0"}, 0}, {{"a1"}, 0}, {{"a2"}, 0}, {{"b"}, 20000}, {{"c"}, 20000}, {{"d"}, 20000}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3, 4, 5});
  for (const char* name : {"a0", "a1", "a2"}) {
    EXPECT_TRUE(fs::exists(save + "/" + name)) << name;
    EXPECT_EQ(fs::file_size(save + "/" + name), 0u) << name;
  }
  EXPECT_EQ(startedChildren(id, 6), (std::vector<bool>{false, false, false, true, true, true}));
  TaskStatus sub;
  ASSERT_EQ(manager->getSubTaskStatus(id, 1, &sub), 0);
  EXPECT_EQ(sub.state, TASK_STATE_COMPLETE);
}

TEST_F(TorrentTaskTest, ThreeEmptyFilesCompleteOnePollLate) {
  test::MetainfoOptions options;
  options.files = {{{"e1"}, 0}, {{"e2"}, 0}, {{"e3"}, 0}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2});
  TaskStatus first = status(id);
  EXPECT_EQ(first.state, TASK_STATE_RUNNING);  // this poll sees the children complete...
  EXPECT_EQ(first.completedLength, first.totalLength);
  EXPECT_EQ(status(id).state, TASK_STATE_COMPLETE);  // ...the next one reports it
  for (const char* name : {"e1", "e2", "e3"}) EXPECT_TRUE(fs::exists(save + "/" + name)) << name;
}

TEST_F(TorrentTaskTest, UnusableMetainfoEndsInStateThreeAndWritesNothing) {
  struct Case {
    const char* name;
    test::MetainfoOptions options;
    std::vector<int> selection = {0};
  };
  auto files = [](int64_t length) { return std::vector<test::MetainfoFile>{{{"a.bin"}, length}, {{"b.bin"}, 1000}}; };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, std::vector<int> selection = {0}) {
    Case c{name, {}, selection};
    c.options.files = files(50000);
    change(c.options);
    cases.push_back(c);
  };
  add("piece length 0", [](test::MetainfoOptions& o) { o.pieceLength = 0; });
  add("negative piece length", [](test::MetainfoOptions& o) { o.pieceLength = -16384; });
  add("piece length not a multiple of 16 KiB", [](test::MetainfoOptions& o) { o.pieceLength = 20000; });
  add("too few piece hashes", [](test::MetainfoOptions& o) { o.hashCount = 2; });
  add("too many piece hashes", [](test::MetainfoOptions& o) { o.hashCount = 5; });
  add("negative file length", [](test::MetainfoOptions& o) { o.files[1].length = -1000; });
  add("no files", [](test::MetainfoOptions& o) { o.files.clear(); });
  add("empty selection", [](test::MetainfoOptions&) {}, {});
  add("selection of no file of the torrent", [](test::MetainfoOptions&) {}, {2, -1, 17});
  for (const Case& c : cases) {
    test::TempDir folder;
    std::string torrent = test::writeMetainfo(folder.file("t.torrent"), c.options);
    std::string target = folder.file("save");
    int id = manager->addTorrentTask(torrent, "fixture", target, c.selection, "");
    added.push_back(id);
    manager->startTask(id);
    EXPECT_EQ(test::waitForTorrentEnd(id, std::chrono::seconds(10)), TASK_STATE_STOPPED) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  // Bytes that are no metainfo at all, or no file at all.
  test::TempDir folder;
  std::ofstream(folder.file("junk.torrent")) << "d4:infoi3e";
  for (const std::string& torrent : {folder.file("junk.torrent"), folder.file("missing.torrent")}) {
    int id = manager->addTorrentTask(torrent, "fixture", folder.file("save"), {0}, "");
    added.push_back(id);
    manager->startTask(id);
    EXPECT_EQ(test::waitForTorrentEnd(id, std::chrono::seconds(10)), TASK_STATE_STOPPED) << torrent;
  }
  EXPECT_FALSE(fs::exists(folder.file("save")));
}

TEST_F(TorrentTaskTest, StoredHostileMetainfoFailsOrStaysInsideTheSaveFolder) {
  // Files that cannot be downloaded end in state 3 and write nothing; the ones with
  // hostile paths download below the save folder only.
  std::string folder = test::sourceDir() + "/tests/data/torrents/";
  struct Case {
    const char* file;
    int state;  // what the task reaches: running (paths made safe) or stopped
  } cases[] = {
      {"negative_piece_length.torrent", TASK_STATE_STOPPED}, {"zero_piece_length.torrent", TASK_STATE_STOPPED},
      {"wrong_pieces_length.torrent", TASK_STATE_STOPPED},   {"too_few_pieces.torrent", TASK_STATE_STOPPED},
      {"missing_name.torrent", TASK_STATE_STOPPED},          {"negative_file_length.torrent", TASK_STATE_STOPPED},
      {"truncated.torrent", TASK_STATE_STOPPED},             {"huge_nesting.torrent", TASK_STATE_STOPPED},
      {"huge_string_length.torrent", TASK_STATE_STOPPED},    {"dotdot_paths.torrent", TASK_STATE_RUNNING},
      {"absolute_paths.torrent", TASK_STATE_RUNNING},
  };
  for (const Case& c : cases) {
    test::TempDir sandbox;
    std::string target = sandbox.file("save");
    int id = manager->addTorrentTask(folder + c.file, "fixture", target, {0, 1, 2, 3}, "");
    added.push_back(id);
    manager->startTask(id);
    test::onLoop([] {});
    EXPECT_EQ(status(id).state, c.state) << c.file;
    for (const std::string& entry : contents(sandbox.path())) {
      EXPECT_EQ(entry.rfind("save", 0), 0u) << c.file;
    }
    if (c.state == TASK_STATE_STOPPED) {
      EXPECT_FALSE(fs::exists(target)) << c.file;
    }
    manager->removeTask(id);
  }
}

TEST_F(TorrentTaskTest, UpdateIndexDropsAddsAndRestartsChildren) {
  OnlyThreeRun three;
  test::MetainfoOptions options;
  for (const char* name : {"a", "b", "c", "d"}) options.files.push_back({{name}, 20000});
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3});
  EXPECT_EQ(startedChildren(id, 4), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(status(id).totalLength, 80000u);

  // Dropping a running child stops it and lets the waiting one start.
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    (void)task->updateIndex({0, 1, 3});
    EXPECT_EQ(task->getSubTask(2), nullptr);
  });
  EXPECT_EQ(status(id).totalLength, 60000u);
  EXPECT_EQ(startedChildren(id, 4), (std::vector<bool>{true, true, false, true}));

  // Selecting it again lists it afresh: it waits for a running slot (a file not
  // started yet has no child, only its record).
  test::withTorrent(id, [&](TorrentDownloadTask* task) { (void)task->updateIndex({0, 1, 2, 3}); });
  EXPECT_EQ(status(id).totalLength, 80000u);
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getSubTask(2), nullptr);
    TaskStatus waiting;
    EXPECT_EQ(task->getSubTaskStatus(2, &waiting), 0);
    EXPECT_EQ(waiting.state, TASK_STATE_NEW);
    EXPECT_EQ(waiting.totalLength, 20000u);
    EXPECT_EQ(waiting.completedLength, 0u);
  });

  // A failed child is replaced (and takes the slot it left); the total stays.
  stopChild(id, 0);  // stopped before completing: state 3
  EXPECT_EQ(startedChildren(id, 4), (std::vector<bool>{false, true, true, true}));
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getSubTask(0)->getState(), TASK_STATE_STOPPED);
    (void)task->updateIndex({0, 1, 2, 3, 17});  // 17 is no file of this torrent: skipped
    EXPECT_EQ(task->getSubTask(0), nullptr);  // the failed child is gone
    TaskStatus waiting;
    EXPECT_EQ(task->getSubTaskStatus(0, &waiting), 0);
    EXPECT_EQ(waiting.state, TASK_STATE_NEW);  // waits: three run
  });
  EXPECT_EQ(status(id).totalLength, 80000u);
}

TEST_F(TorrentTaskTest, EveryChildFailedMeansTheTaskFailed) {
  test::MetainfoOptions options;
  options.files = {{{"a"}, 20000}, {{"b"}, 20000}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1});
  stopChild(id, 0);
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);  // one child still runs
  stopChild(id, 1);
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  EXPECT_EQ(status(id).state, TASK_STATE_STOPPED);
}

// The number of status changes noted so far (waits for none).
uint64_t statusChangesSoFar() {
  return EngineManager::getInstance()->waitForStatusChange(UINT64_MAX, std::chrono::steady_clock::now());
}

TEST_F(TorrentTaskTest, FilesEndingWhileOthersRunOrWaitWakeNoStatusWaiter) {
  // Five files: three run, two wait. Ending a file starts a waiting one: neither
  // change can change the task's state, so nobody waiting for one is woken.
  test::MetainfoOptions options;
  for (const char* name : {"a", "b", "c", "d", "e"}) options.files.push_back({{name}, 20000});
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3, 4});
  uint64_t before = statusChangesSoFar();
  for (int file : {0, 1, 2, 3}) stopChild(id, file);
  EXPECT_EQ(statusChangesSoFar(), before);
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  // The last file ends: the task's state is decided by its next status read.
  stopChild(id, 4);
  EXPECT_GT(statusChangesSoFar(), before);
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  EXPECT_EQ(status(id).state, TASK_STATE_STOPPED);
}

// A file's path held by something the download did not make: that file fails and
// whatever is there stays as it was; the other files go on, and the task fails once
// they have ended. A folder that cannot be made fails its file with the reason.
TEST_F(TorrentTaskTest, WhatTheDownloadDidNotMakeAtAFilesPathIsLeftAsItIs) {
  test::TaskLog::collect();
  test::MetainfoOptions options;
  options.files = {{{"user.bin"}, 20000},  {{"folder.bin"}, 20000},       {{"empty.txt"}, 0},
                   {{"kept.txt"}, 0},      {{"sub", "inner.bin"}, 20000}, {{"free.bin"}, 20000}};
  fs::create_directories(save + "/folder.bin/inside");
  test::writeRandomFile(save + "/folder.bin/inside/keep.txt", 700, 1);
  test::writeRandomFile(save + "/user.bin", 20000, 2);
  test::writeRandomFile(save + "/empty.txt", 300, 3);
  test::writeRandomFile(save + "/kept.txt", 0, 4);
  test::writeRandomFile(save + "/sub", 400, 5);
  std::map<std::string, std::string> before;
  for (const std::string& entry : contents(save))
    before[entry] = fs::is_regular_file(save + "/" + entry) ? test::readFile(save + "/" + entry) : "(folder)";

  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {0, 1, 2, 3, 4, 5});
  auto fileState = [&](int index) {
    TaskStatus sub;
    EXPECT_EQ(manager->getSubTaskStatus(id, index, &sub), 0);
    return sub.state;
  };
  for (int index : {0, 1, 2}) {
    EXPECT_EQ(fileState(index), TASK_STATE_STOPPED) << index;
    EXPECT_EQ(manager->getErrorCode(id, index), TASK_FAILURE_PATH_TAKEN) << index;
  }
  EXPECT_EQ(fileState(3), TASK_STATE_COMPLETE);  // an empty file is already what it should be
  EXPECT_EQ(fileState(4), TASK_STATE_STOPPED);
  EXPECT_EQ(manager->getErrorCode(id, 4), TASK_FAILURE_WRITE);
  EXPECT_EQ(test::TaskLog::linesAbout(4, "cannot create the folder " + save + "/sub: Not a directory"), 1u);
  EXPECT_EQ(fileState(5), TASK_STATE_RUNNING);
  // What was there is as it was; the only thing added is the running file's own
  // (made, empty, under its claim).
  ClaimWriter::instance().waitIdle();
  std::map<std::string, std::string> after;
  for (const std::string& entry : contents(save))
    after[entry] = fs::is_regular_file(save + "/" + entry) ? test::readFile(save + "/" + entry) : "(folder)";
  std::map<std::string, std::string> expected = before;
  expected["free.bin"] = "";
  EXPECT_TRUE(after == expected) << "the save folder changed";

  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  test::withTorrent(id, [](TorrentDownloadTask* task) { (void)task->updateIndex({0, 1, 2, 3, 4}); });
  (void)status(id);
  EXPECT_EQ(status(id).state, TASK_STATE_STOPPED);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_PATH_TAKEN);
}

// A single-file torrent's file takes the name the download gave it, so two torrents
// of the same file name never share a file.
TEST_F(TorrentTaskTest, ASingleFileIsWrittenUnderTheNameItWasGiven) {
  test::MetainfoOptions options;
  options.name = "movie.bin";
  options.singleFile = true;
  options.files = {{{"movie.bin"}, 40000}};
  test::writeRandomFile(save + "/movie.bin", 40000, 6);
  const std::string content = test::readFile(save + "/movie.bin");
  int id = manager->addTorrentTask(test::writeMetainfo(root.file("t.torrent"), options), "movie.bin", save, {0},
                                   "", "movie (1).bin");
  added.push_back(id);
  manager->startTask(id);
  std::string path;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { path = task->getSubTask(0)->getFilePath(); });
  EXPECT_EQ(path, save + "/movie (1).bin");
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  EXPECT_TRUE(test::readFile(save + "/movie.bin") == content);
}

TEST_F(TorrentTaskTest, UnselectedBytesSharingAPieceGoToASidePartFile) {
  test::MetainfoOptions options;
  options.pieceLength = 32768;
  options.files = {{{"first.bin"}, 10000}, {{"second.bin"}, 30000}};
  int id = start(test::writeMetainfo(root.file("t.torrent"), options), {1});
  std::string infoHash;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { infoHash = task->getTorrentInfo()->infoHash; });
  std::string parts = EngineConfig::getInstance()->getDataDir() + "/torrent-parts/" + infoHash;
  EXPECT_TRUE(fs::exists(parts));
  EXPECT_FALSE(fs::exists(save + "/first.bin"));
  // Selecting the file itself retires its side part.
  test::withTorrent(id, [&](TorrentDownloadTask* task) { (void)task->updateIndex({0, 1}); });
  test::withTorrent(id, [&](TorrentDownloadTask* task) { EXPECT_NE(task->getSubTask(0), nullptr); });
  EXPECT_EQ(status(id).totalLength, 40000u);
}

}  // namespace
}  // namespace nimbrel
