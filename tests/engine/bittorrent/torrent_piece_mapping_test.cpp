// Selections of small files that share 16 KiB blocks and pieces with files left
// out: the bytes of the left-out neighbours that a piece check needs are fetched
// too, so every selection completes with the right bytes, whatever file or group
// of files it names, from a libtorrent seeder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

// Files of 100 to 2,999 bytes in folder "small", 64 KiB pieces: every file is
// shorter than a block, and every piece and block holds several files.
struct SmallFilesFixture {
  static constexpr int kFiles = 40;
  test::TempDir dir;
  std::string data = dir.file("data");
  std::string torrent = dir.file("small.torrent");
  bool ok = false;

  SmallFilesFixture() {
    mkdir(data.c_str(), 0755);
    mkdir((data + "/small").c_str(), 0755);
    for (int i = 0; i < kFiles; ++i)
      test::writeRandomFile(data + "/small/" + name(i), 100 + static_cast<uint64_t>(i) * 7919 % 2900, 100 + i);
    ok = test::makeTorrent(data + "/small", torrent, 16);
  }
  // mktorrent lists the files in name order: file i is the i-th of the metainfo.
  static std::string name(int i) { return "f" + std::to_string(100 + i) + ".bin"; }
};

class TorrentPieceMappingTest : public test::TorrentPeersTest {};

TEST_F(TorrentPieceMappingTest, EverySelectionOfSmallFilesSharingPiecesCompletes) {
  SmallFilesFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  std::vector<std::vector<int>> selections;
  for (int i = 0; i < SmallFilesFixture::kFiles; ++i) selections.push_back({i});
  selections.push_back({0, 1, 2});
  selections.push_back({1, 7, 13, 19, 25, 31, 37});
  selections.push_back({0, SmallFilesFixture::kFiles - 1});
  selections.push_back({SmallFilesFixture::kFiles - 2, SmallFilesFixture::kFiles - 1});
  selections.push_back({});
  for (int i = 0; i < SmallFilesFixture::kFiles; ++i) selections.back().push_back(i);
  for (const std::vector<int>& selection : selections) {
    std::string named;
    for (int i : selection) named += std::to_string(i) + " ";
    SCOPED_TRACE("files " + named);
    test::TempDir downloads;
    int id = addTorrent(fixture.torrent, downloads.path(), selection);
    ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
    TaskStatus status{};
    ASSERT_EQ(test::waitForTorrentEnd(id, std::chrono::seconds(30)), TASK_STATE_COMPLETE)
        << (manager->getTaskStatus(id, &status) == 0 ? std::to_string(status.completedLength) + " of " +
                                                          std::to_string(status.totalLength) + " bytes"
                                                    : std::string("gone"));
    for (int i = 0; i < SmallFilesFixture::kFiles; ++i) {
      const std::string written = downloads.path() + "/" + SmallFilesFixture::name(i);
      bool selected = false;
      for (int chosen : selection) selected |= chosen == i;
      if (selected) {
        EXPECT_TRUE(test::readFile(written) == test::readFile(fixture.data + "/small/" + SmallFilesFixture::name(i)))
            << SmallFilesFixture::name(i);
      } else {
        struct stat info {};
        EXPECT_NE(stat(written.c_str(), &info), 0) << "a file left out was written: " << SmallFilesFixture::name(i);
      }
    }
    manager->removeTask(id);
    test::onLoop([] {});
  }
}

}  // namespace
}  // namespace nimbrel
