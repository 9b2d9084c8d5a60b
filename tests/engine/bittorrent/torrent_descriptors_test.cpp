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
#include <string>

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

}  // namespace
}  // namespace nimbrel
