// A torrent of many more files than the engine keeps descriptors open completes
// byte-identical, with the descriptors onto its files within the pool's bound; a
// torrent whose files cannot be opened again ends with the reason instead of
// running for ever.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "engine/common/engine_config.h"
#include "engine/common/state_tables.h"
#include "engine/download/claim_writer.h"
#include "engine/download/file_descriptor_pool.h"
#include "tests/engine/bittorrent/stand_in_seeder.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

// Descriptors of this process open onto something under folder.
size_t descriptorsUnder(const std::string& folder) {
  size_t count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return 0;
  while (dirent* entry = readdir(listing)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::string(target).rfind(folder + "/", 0) == 0) count += 1;
  }
  closedir(listing);
  return count;
}

class TorrentDescriptorsTest : public test::TorrentPeersTest {
 protected:
  void TearDown() override {
    FileDescriptorPool::setOpenFunction(nullptr);
    FileDescriptorPool::instance().setCapacity(0);
    ClaimWriter::setMostFilesOpenAhead(SIZE_MAX);
    test::TorrentPeersTest::TearDown();
  }
};

TEST_F(TorrentDescriptorsTest, ManyMoreFilesThanOpenDescriptorsCompleteWithinTheBound) {
  constexpr size_t kCapacity = 6;
  constexpr int kFiles = 64;
  FileDescriptorPool::instance().setCapacity(kCapacity);
  test::TempDir fixture, downloads;
  const std::string data = fixture.file("many");
  mkdir(data.c_str(), 0755);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    std::string folder = "f" + std::to_string(i % 4);
    mkdir((data + "/" + folder).c_str(), 0755);
    names.push_back(folder + "/file" + std::to_string(i) + ".bin");
    // 1 to 9,000 bytes: most pieces hold several files.
    test::writeRandomFile(data + "/" + names.back(), 1 + static_cast<uint64_t>(i) * 7919 % 9000, static_cast<uint32_t>(i));
  }
  const std::string torrent = fixture.file("many.torrent");
  ASSERT_TRUE(test::makeTorrent(data, torrent, 15));
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(torrent, fixture.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  std::vector<int> all(kFiles);
  for (int i = 0; i < kFiles; ++i) all[static_cast<size_t>(i)] = i;
  int id = addTorrent(torrent, downloads.path(), all);
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  // Leases may hold a few past the bound for a moment (a write, a check, a read,
  // the flush of a save), never one per file.
  const size_t bound = 2 * kCapacity;
  size_t most = 0;
  TaskStatus status;
  ASSERT_TRUE(test::waitFor(
      [&] {
        most = std::max(most, descriptorsUnder(downloads.path()));
        return manager->getTaskStatus(id, &status) == 0 && status.state != TASK_STATE_RUNNING;
      },
      std::chrono::seconds(120)))
      << seeder.output();
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_LE(most, bound);
  EXPECT_LE(descriptorsUnder(downloads.path()), kCapacity);
  EXPECT_LE(FileDescriptorPool::instance().openCount(), kCapacity);
  for (const std::string& name : names)
    ASSERT_EQ(test::sha1OfFile(downloads.path() + "/" + name), test::sha1OfFile(data + "/" + name)) << name;
  manager->removeTask(id);
  test::onLoop([] {});
}

TEST_F(TorrentDescriptorsTest, FilesThatCannotBeOpenedAgainEndTheTorrentWithTheReason) {
  // Every descriptor the pool closes stays closed: the process is out of them. A
  // file of the test's own holds the pool's only place, so that every file of the
  // download is closed as soon as its write or read ends.
  test::TempDir own;
  const std::string ownPath = test::writeRandomFile(own.file("held"), 10, 3);
  FileDescriptorPool::instance().setCapacity(1);
  FileDescriptorPool::Handle ownFile = FileDescriptorPool::instance().adopt(::open(ownPath.c_str(), O_RDWR), ownPath);
  FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(ownFile);
  ASSERT_TRUE(held);
  FileDescriptorPool::setOpenFunction([](const char*, int) {
    errno = EMFILE;
    return -1;
  });
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  std::string content;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (const TorrentInfoFile& file : task->getTorrentInfo()->files) {
      std::string path = fixture.data + "/multi";
      for (const std::string& part : file.path) path += "/" + part;
      content += test::readFile(path);
    }
  });
  test::StandInSeeder::Options options;
  options.content = content;
  options.pieceLength = 32768;
  options.pieces.assign((content.size() + 32767) / 32768, true);
  options.infoHash = infoHash;
  options.corruptPiece = UINT32_MAX;
  test::StandInSeeder seeder(options);
  ASSERT_TRUE(seeder.listening());
  ASSERT_EQ(test::addPeer(id, options.host, seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_STOPPED);
  int code = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { code = task->getErrorCode(); });
  EXPECT_TRUE(code == TASK_FAILURE_WRITE || code == TASK_FAILURE_UNREADABLE) << code;
  manager->removeTask(id);
  test::onLoop([] {});
}


// What someone else does to a file made for the download, between the moment the
// download takes it and its first open: the test's open of the pool does it first.
struct Meddling {
  std::mutex mutex;
  std::string writtenInto, removed;  // paths, emptied once done
  std::string written = "someone else's bytes";
};
Meddling meddling;

int meddleThenOpen(const char* path, int flags) {
  {
    std::lock_guard<std::mutex> lock(meddling.mutex);
    if (path == meddling.writtenInto) {
      meddling.writtenInto.clear();
      const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, meddling.written.data(), meddling.written.size());
        ::close(fd);
      }
    } else if (path == meddling.removed) {
      meddling.removed.clear();
      ::unlink(path);
    }
  }
  return ::open(path, flags);
}

// Files made ahead are closed until their downloads first open them, and that open
// proves each still the empty file made. One written into meanwhile is not the
// download's: it is left as it is, its file fails with the path taken, and no claim
// names it. One removed meanwhile is made again and completes, as do the rest.
TEST_F(TorrentDescriptorsTest, AFileMadeAheadIsProvenTheDownloadsOwnWhenItIsFirstOpened) {
  constexpr int kFiles = 12;
  constexpr int kWrittenInto = 4, kRemoved = 7;
  ClaimWriter::setMostFilesOpenAhead(0);
  test::TempDir fixture, downloads;
  const std::string data = fixture.file("made");
  mkdir(data.c_str(), 0755);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    // Named in the torrent's order.
    names.push_back(std::string("file") + static_cast<char>('a' + i) + ".bin");
    test::writeRandomFile(data + "/" + names.back(), 3000 + static_cast<uint64_t>(i) * 1777, static_cast<uint32_t>(40 + i));
  }
  const std::string torrent = fixture.file("made.torrent");
  ASSERT_TRUE(test::makeTorrent(data, torrent, 15));
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(torrent, fixture.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  {
    std::lock_guard<std::mutex> lock(meddling.mutex);
    meddling.writtenInto = downloads.path() + "/" + names[kWrittenInto];
    meddling.removed = downloads.path() + "/" + names[kRemoved];
  }
  FileDescriptorPool::setOpenFunction(meddleThenOpen);
  const uint64_t takenBefore = ClaimWriter::instance().filesTaken();

  std::vector<int> all(kFiles);
  for (int i = 0; i < kFiles; ++i) all[static_cast<size_t>(i)] = i;
  int id = addTorrent(torrent, downloads.path(), all);
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  auto fileState = [&](int index) {
    TaskStatus sub;
    return manager->getSubTaskStatus(id, index, &sub) == 0 ? sub.state : -1;
  };
  ASSERT_TRUE(test::waitFor(
      [&] {
        for (int i = 0; i < kFiles; ++i)
          if (fileState(i) != TASK_STATE_COMPLETE && fileState(i) != TASK_STATE_STOPPED) return false;
        return true;
      },
      std::chrono::seconds(60)))
      << seeder.output();
  {
    std::lock_guard<std::mutex> lock(meddling.mutex);
    ASSERT_TRUE(meddling.writtenInto.empty() && meddling.removed.empty()) << "the files were not opened by the pool";
  }
  EXPECT_GE(ClaimWriter::instance().filesTaken() - takenBefore, static_cast<uint64_t>(kFiles - 1));
  for (int i = 0; i < kFiles; ++i) {
    if (i == kWrittenInto) continue;
    EXPECT_EQ(fileState(i), TASK_STATE_COMPLETE) << names[static_cast<size_t>(i)];
    EXPECT_EQ(test::sha1OfFile(downloads.path() + "/" + names[static_cast<size_t>(i)]),
              test::sha1OfFile(data + "/" + names[static_cast<size_t>(i)]))
        << names[static_cast<size_t>(i)];
  }
  EXPECT_EQ(fileState(kWrittenInto), TASK_STATE_STOPPED);
  EXPECT_EQ(manager->getErrorCode(id, kWrittenInto), TASK_FAILURE_PATH_TAKEN);
  EXPECT_TRUE(test::readFile(downloads.path() + "/" + names[kWrittenInto]) == meddling.written)
      << "the download wrote into a file it did not make";
  ClaimWriter::instance().waitIdle();
  FileClaim claim;
  EXPECT_EQ(db_load_path_claim(&claim, downloads.path() + "/" + names[kWrittenInto],
                               EngineConfig::getInstance()->getDatabasePath()),
            0);
  manager->removeTask(id);
  test::onLoop([] {});
}

}  // namespace
}  // namespace nimbrel
