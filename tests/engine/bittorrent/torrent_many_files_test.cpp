// A torrent of hundreds of small files from a libtorrent seeder: only the files
// that run (and the few made with them) have a child task, finished files give
// theirs up, every file completes byte-identical, and a copy finished in part is
// taken back from the disk when the torrent starts again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/engine/download/test_connection.h"

namespace nimbrel {
namespace {

// Files of 1,000 to 4,095 bytes in ten folders, 32 KiB pieces: most pieces hold
// several files.
struct ManyFilesFixture {
  static constexpr int kFiles = 2600;
  test::TempDir dir;
  std::string data = dir.file("many");
  std::string torrent = dir.file("many.torrent");
  std::vector<std::string> names;  // by file index (the metainfo lists them in path order)
  std::vector<uint64_t> lengths;
  bool ok = false;

  ManyFilesFixture() {
    mkdir(data.c_str(), 0755);
    std::vector<std::string> unordered;
    for (int i = 0; i < kFiles; ++i) {
      std::string folder = "d" + std::to_string(i % 10);
      mkdir((data + "/" + folder).c_str(), 0755);
      std::string name = folder + "/f" + std::to_string(1000 + i) + ".bin";
      test::writeRandomFile(data + "/" + name, 1000 + static_cast<uint64_t>(i) * 7919 % 3096, static_cast<uint32_t>(i));
      unordered.push_back(name);
    }
    ok = test::makeTorrent(data, torrent, 15);
    if (!ok) return;
    std::ifstream in(torrent, std::ios::binary);
    TorrentInfo info(BValue::decode(in));
    for (const TorrentInfoFile& file : info.files) {
      std::string name;
      for (const std::string& part : file.path) name += (name.empty() ? "" : "/") + part;
      names.push_back(name);
      lengths.push_back(static_cast<uint64_t>(file.length));
    }
    ok = ok && names.size() == static_cast<size_t>(kFiles);
  }
};

class TorrentManyFilesTest : public test::TorrentPeersTest {
 protected:
  // The child tasks torrent id holds now.
  size_t liveChildren(int id) {
    size_t live = SIZE_MAX;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { live = task->liveChildCount(); });
    return live;
  }
  // Waits until every finished file of torrent id gave up its child.
  bool childrenGone(int id) {
    return test::waitFor([&] { return liveChildren(id) == 0; });
  }
};

// Children a torrent holds as it starts: the running files, and the files whose
// paths are claimed ahead of them: the first batch (which the files that start at
// once take up whole), and the next three, each twice the one before, as the
// files that start at once reach half a batch behind the claims.
constexpr size_t kChildBound = TorrentDownloadTask::kMaxRunningFiles + 15 * TorrentDownloadTask::kFilesClaimedTogether;
static_assert(kChildBound < ManyFilesFixture::kFiles / 2, "the bound says less than that not every file holds a child");

TEST_F(TorrentManyFilesTest, OnlyRunningFilesHoldAChildAndAHalfFinishedCopyIsTakenBack) {
  ManyFilesFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.dir.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  test::TempDir downloads;
  const std::string folder = downloads.path();

  // The first half in stream order, to its end.
  std::vector<int> half, all;
  for (int i = 0; i < ManyFilesFixture::kFiles; ++i) {
    all.push_back(i);
    if (i >= ManyFilesFixture::kFiles / 2) continue;
    half.push_back(i);
  }
  int first = addTorrent(fixture.torrent, downloads.path(), half);
  EXPECT_LE(liveChildren(first), kChildBound + 1);  // and the side stretch past the last file
  ASSERT_EQ(test::addPeer(first, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(first, std::chrono::seconds(120)), TASK_STATE_COMPLETE) << seeder.output();
  // Each byte was asked for once: the selected files', and those of the last piece
  // that go to its side part-file. (A file starting inside a 16 KiB block once asked
  // for the block from its start, the bytes of the files before it included.)
  uint64_t selected = 0, received = 0;
  for (int i : half) selected += fixture.lengths[static_cast<size_t>(i)];
  test::withTorrent(first, [&](TorrentDownloadTask* task) { received = task->getDownloadedBytes(); });
  EXPECT_GE(received, selected);
  EXPECT_LE(received, selected + 32768);
  manager->removeTask(first);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();

  // Every file: the first half is checked again and kept, the rest is fetched.
  int second = addTorrent(fixture.torrent, downloads.path(), all);
  EXPECT_LE(liveChildren(second), kChildBound);
  ASSERT_EQ(test::addPeer(second, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(second, std::chrono::seconds(120)), TASK_STATE_COMPLETE) << seeder.output();
  // Every file finished: none holds a child any more.
  ASSERT_TRUE(childrenGone(second));
  for (int i = 0; i < ManyFilesFixture::kFiles; ++i) {
    const std::string& name = fixture.names[static_cast<size_t>(i)];
    ASSERT_TRUE(test::readFile(folder + "/" + name) == test::readFile(fixture.data + "/" + name)) << name;
    // A finished file's record answers for it.
    TaskStatus sub{};
    ASSERT_EQ(manager->getSubTaskStatus(second, i, &sub), 0);
    EXPECT_EQ(sub.state, TASK_STATE_COMPLETE) << name;
    EXPECT_EQ(sub.completedLength, fixture.lengths[static_cast<size_t>(i)]) << name;
  }
  test::withTorrent(second, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getHashFailures(), 0);
    // The pieces stay served from the finished files.
    uint8_t block[1000];
    EXPECT_EQ(task->readBlock(0, 0, block, sizeof block), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), sizeof block),
              test::readFile(fixture.data + "/" + fixture.names[0]).substr(0, sizeof block));
  });
  // The play server serves a finished file from the disk.
  const std::string& last = fixture.names.back();
  int port = manager->getLocalServer()->getHttpPort();
  std::string query = "/play?id=" + std::to_string(second) + "&index=" + std::to_string(ManyFilesFixture::kFiles - 1) +
                      "&file=" + folder + "/" + last;
  test::HttpAnswer played = test::curlGet("http://127.0.0.1:" + std::to_string(port) + query);
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, test::readFile(fixture.data + "/" + last));
  manager->removeTask(second);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
}

// The fixture's names put the files of one folder every tenth file in the stream, so
// that name order (f1000, f1001, ...) jumps from piece to piece: the files that
// share a piece with the file that starts first come next, and the files that run
// are the first of the stream, not the first of each folder.
TEST_F(TorrentManyFilesTest, FilesThatShareAPieceWithAStartedFileStartNext) {
  ManyFilesFixture fixture;
  ASSERT_TRUE(fixture.ok);
  ASSERT_EQ(fixture.names[0], "d0/f1000.bin");
  ASSERT_EQ(fixture.names[ManyFilesFixture::kFiles / 10], "d1/f1001.bin");  // second in name order
  test::TempDir downloads;
  std::vector<int> all;
  for (int i = 0; i < ManyFilesFixture::kFiles; ++i) all.push_back(i);
  int id = addTorrent(fixture.torrent, downloads.path(), all);
  std::vector<int> started;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (int i = 0; i < ManyFilesFixture::kFiles; ++i)
      if (DownloadTask* child = task->getSubTask(i); child && child->isStarted()) started.push_back(i);
  });
  std::vector<int> firstOfTheStream;
  for (int i = 0; i < TorrentDownloadTask::kMaxRunningFiles; ++i) firstOfTheStream.push_back(i);
  EXPECT_EQ(started, firstOfTheStream);
  manager->removeTask(id);
}

// While the engine clock stands still, a download of 2,600 files wakes a waiter
// for its status a few times: when it starts running, at its first progress (later
// progress waits for the clock to move on) and when it ends, not once per file.
// The wakes it gets are enough to see the end.
TEST_F(TorrentManyFilesTest, StatusWaitersAreWokenAFewTimesNotOncePerFile) {
  ManyFilesFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.dir.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  test::StillClock clock;
  test::TempDir downloads;
  std::vector<int> all;
  for (int i = 0; i < ManyFilesFixture::kFiles; ++i) all.push_back(i);
  const uint64_t before = manager->waitForStatusChange(UINT64_MAX, std::chrono::steady_clock::now());
  int id = addTorrent(fixture.torrent, downloads.path(), all);
  // A waiter as nimbrel-fetch waits: woken, it reads the status twice (a state
  // decided by one read shows on the next).
  std::atomic<int> wakes{0};
  std::atomic<int> finalState{-1};
  std::thread waiter([&] {
    uint64_t seen = before;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t now = manager->waitForStatusChange(seen, deadline);
      if (now == seen) break;
      wakes += static_cast<int>(now - seen);
      seen = now;
      for (int read = 0; read < 2; ++read) {
        TaskStatus status;
        if (manager->getTaskStatus(id, &status) != 0) continue;
        if (status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED) {
          finalState = status.state;
          return;
        }
      }
    }
  });
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  waiter.join();
  EXPECT_EQ(finalState.load(), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_LE(wakes.load(), 4);
  manager->removeTask(id);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
}

}  // namespace
}  // namespace nimbrel
