#include "qt/torrent_file_list.h"

#include "qt/link_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// Builds dir/content with mktorrent; the files are listed in name order.
std::string makeTorrent(const test::TempDir& dir, const std::string& content) {
  const std::string torrent = dir.file(content + ".torrent");
  const std::string command = "mktorrent -l 15 -o '" + torrent + "' '" + dir.file(content) + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return torrent;
}

TEST(TorrentFileListTest, MultiFileWithFolderAndPaddingFile) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("set/sub/deeper"));
  test::writeRandomFile(dir.file("set/A.bin"), 1000, 1);
  test::writeRandomFile(dir.file("set/___padding_file_0"), 500, 2);
  test::writeRandomFile(dir.file("set/sub/deeper/c.mkv"), 700, 3);
  auto list = parseTorrentFiles(makeTorrent(dir, "set"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->fileCount, 3);
  EXPECT_TRUE(list->isMulti);
  EXPECT_EQ(list->name, "set");
  EXPECT_EQ(list->totalLength, 2200);
  EXPECT_EQ(list->infoHash.size(), 40u);
  ASSERT_EQ(list->files.size(), 2u);
  EXPECT_EQ(list->files[0]->index, 0);
  EXPECT_EQ(list->files[0]->name, "A.bin");
  EXPECT_EQ(list->files[0]->dir, "");
  EXPECT_EQ(list->files[0]->length, 1000);
  EXPECT_FALSE(list->files[0]->selected);
  EXPECT_EQ(list->files[1]->index, 2);
  EXPECT_EQ(list->files[1]->name, "c.mkv");
  EXPECT_EQ(list->files[1]->dir, "sub\\deeper");
  EXPECT_EQ(list->files[1]->length, 700);

  // As the download service's sub-item records.
  const std::vector<TorrentFileItem> items = torrentFileItems(*list);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].name, "c.mkv");
  EXPECT_EQ(items[1].folder, "sub/deeper");
  EXPECT_EQ(items[1].index, 2);
  EXPECT_EQ(items[1].length, 700);
}

TEST(TorrentFileListTest, SingleFile) {
  test::TempDir dir;
  test::writeRandomFile(dir.file("one.iso"), 4096, 4);
  auto list = parseTorrentFiles(makeTorrent(dir, "one.iso"));
  EXPECT_EQ(list->fileCount, 1);
  EXPECT_FALSE(list->isMulti);
  EXPECT_EQ(list->name, "");
  EXPECT_EQ(list->totalLength, 4096);
  ASSERT_EQ(list->files.size(), 1u);
  EXPECT_EQ(list->files[0]->index, 0);
  EXPECT_EQ(list->files[0]->name, "one.iso");
  EXPECT_EQ(list->files[0]->dir, "");
}

TEST(TorrentFileListTest, MissingOrCorruptFileGivesEmptyList) {
  test::TempDir dir;
  std::ofstream(dir.file("corrupt.torrent"), std::ios::binary) << "d4:infod5:filesl";
  std::ofstream(dir.file("noname.torrent"), std::ios::binary) << "d4:infod6:lengthi1eee";
  for (const std::string& path : {dir.file("missing.torrent"), dir.file("corrupt.torrent"),
                                  dir.file("noname.torrent"), dir.path()}) {
    auto list = parseTorrentFiles(path);
    ASSERT_NE(list, nullptr) << path;
    EXPECT_EQ(list->fileCount, 0);
    EXPECT_EQ(list->totalLength, 0);
    EXPECT_TRUE(list->infoHash.empty());
    EXPECT_TRUE(list->files.empty());
    EXPECT_FALSE(list->isMulti);
  }
}

}  // namespace
}  // namespace nimbrel
