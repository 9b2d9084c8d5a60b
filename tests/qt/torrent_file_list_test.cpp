/*
 * Checks the file list read from a .torrent: which files it shows, under which names and folders,
 * and what it reports when the torrent cannot be used. parseTorrentFiles does the reading, and
 * torrentFileItems turns its result into the download service's records. Ordinary torrents come
 * from the mktorrent program; broken, colliding or hostile ones are written by hand or by the test
 * builder. Padding files are left out of the list but still count in the totals and keep their
 * index, so positions in the list and indexes in the torrent can differ.
 */
#include "qt/torrent_file_list.h"

#include "qt/link_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/qt/torrent_builder.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// Builds dir/content with mktorrent; the files are listed in name order.
std::string makeTorrent(const test::TempDir& dir, const std::string& content) {
  const std::string torrent = dir.file(content + ".torrent");
  // The option -l 15 sets pieces of 2^15 bytes, 32 KiB. The output is thrown away, so a missing
  // mktorrent shows only as a non-zero exit status.
  const std::string command = "mktorrent -l 15 -o '" + torrent + "' '" + dir.file(content) + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return torrent;
}

// In name order the torrent holds A.bin, the padding file and c.mkv as 0, 1 and 2. The padding
// file is not listed, yet fileCount stays 3, the total is 1000 + 500 + 700 = 2200, and c.mkv keeps
// index 2 at list position 1.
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
  // A SHA-1 hash of 20 bytes, written as 40 hex digits.
  EXPECT_EQ(list->infoHash.size(), 40u);
  ASSERT_EQ(list->files.size(), 2u);
  EXPECT_EQ(list->files[0]->index, 0);
  EXPECT_EQ(list->files[0]->name, "A.bin");
  EXPECT_EQ(list->files[0]->dir, "");
  EXPECT_EQ(list->files[0]->length, 1000);
  EXPECT_FALSE(list->files[0]->selected);
  EXPECT_EQ(list->files[1]->index, 2);
  EXPECT_EQ(list->files[1]->name, "c.mkv");
  // The list joins folders with a backslash; the service's records below use a slash for the same
  // folder.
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

// With a single file the list's own name stays empty, and the torrent's name appears on its one
// entry instead.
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

// A failed read still returns a list, never null in these cases: it is empty, with the kind of
// failure in error and a readable reason in errorDetail. Callers therefore have to look at error,
// not at the pointer.
TEST(TorrentFileListTest, MissingCorruptOrUndownloadableFileGivesEmptyListWithTheReason) {
  test::TempDir dir;
  // The first text breaks off inside a list that was just opened. The second is complete
  // bencoding, but its info holds nothing except a length. The third starts with a character that
  // begins no bencoded value, hence the complaint about position 0.
  std::ofstream(dir.file("corrupt.torrent"), std::ios::binary) << "d4:infod5:filesl";
  std::ofstream(dir.file("noname.torrent"), std::ios::binary) << "d4:infod6:lengthi1eee";
  std::ofstream(dir.file("text.torrent"), std::ios::binary) << "<html>not found</html>";
  // One hash short of what 40,000 bytes in pieces of 16 KiB need.
  test::writeBuiltTorrent(dir.file("short.torrent"), "set", {{{"a"}, 20000}, {{"b"}, 20000}}, 2);
  // For short.torrent, 40,000 ÷ 16,384 is about 2.44, so three pieces are needed. It parses, but
  // contradicts itself, which is reported as invalid rather than malformed.
  struct Case {
    std::string path;
    TorrentFileListError error;
    const char* detail;  // part of the detail
  } cases[] = {
      {dir.file("missing.torrent"), TorrentFileListError::unreadable, "No such file"},
      {dir.path(), TorrentFileListError::unreadable, "Is a directory"},
      {dir.file("corrupt.torrent"), TorrentFileListError::malformed, "end of input"},
      {dir.file("text.torrent"), TorrentFileListError::malformed, "position 0"},
      {dir.file("noname.torrent"), TorrentFileListError::malformed, "missing"},
      {dir.file("short.torrent"), TorrentFileListError::invalid, "needs 3 piece hashes, found 2"},
  };
  for (const Case& c : cases) {
    auto list = parseTorrentFiles(c.path);
    ASSERT_NE(list, nullptr) << c.path;
    EXPECT_EQ(list->error, c.error) << c.path;
    EXPECT_NE(list->errorDetail.find(c.detail), std::string::npos) << c.path << ": " << list->errorDetail;
    EXPECT_EQ(list->fileCount, 0);
    EXPECT_EQ(list->totalLength, 0);
    EXPECT_TRUE(list->infoHash.empty());
    EXPECT_TRUE(list->files.empty());
    EXPECT_FALSE(list->isMulti);
  }
  // The counterpart to the failures: a usable torrent reports none and leaves the detail empty.
  auto good = parseTorrentFiles(test::writeBuiltTorrent(dir.file("good.torrent"), "set", {{{"a"}, 1}, {{"b"}, 1}}));
  EXPECT_EQ(good->error, TorrentFileListError::none);
  EXPECT_EQ(good->errorDetail, "");
}

// Files whose paths collide are listed under the free names the engine gives them.
TEST(TorrentFileListTest, CollidingPathsAreListedUnderTheNamesTheEngineWrites) {
  test::TempDir dir;
  const std::string torrent = test::writeBuiltTorrent(
      dir.file("dup.torrent"), "dup", {{{"a.bin"}, 10}, {{"a.bin"}, 20}, {{"x"}, 30}, {{"x", "y.mkv"}, 40}});
  auto list = parseTorrentFiles(torrent);
  ASSERT_EQ(list->error, TorrentFileListError::none) << list->errorDetail;
  // All four files stay listed. The second a.bin gets its number before the extension. The file x
  // came first and keeps its name, so the folder x needed by y.mkv becomes "x (1)".
  ASSERT_EQ(list->files.size(), 4u);
  EXPECT_EQ(list->files[1]->name, "a (1).bin");
  EXPECT_EQ(list->files[2]->name, "x");
  EXPECT_EQ(list->files[3]->name, "y.mkv");
  EXPECT_EQ(list->files[3]->dir, "x (1)");
  EXPECT_EQ(torrentFileItems(*list)[3].folder, "x (1)");
}

// Names and folders are the parts the engine writes to: nothing that leaves the save
// folder, separators inside a part made harmless, the torrent's name one folder.
TEST(TorrentFileListTest, NamesAndFoldersAreTheSanitisedPaths) {
  test::TempDir dir;
  // Parts that are "..", "." or empty are dropped, so the first file ends up in "etc". Separators
  // within one part become underscores: "x/y.mkv" turns into "x_y.mkv" and does not open a folder.
  const std::string torrent = test::writeBuiltTorrent(
      dir.file("hostile.torrent"), "../../evil",
      {{{"..", "..", "etc", "passwd"}, 10}, {{"sub\\..\\..", "x/y.mkv"}, 20}, {{"", ".", "top.txt"}, 30},
       {{"___pad"}, 5}, {{"deep", "___pad2"}, 5}, {{"empty.nfo"}, 0}});
  auto list = parseTorrentFiles(torrent);
  ASSERT_EQ(list->error, TorrentFileListError::none) << list->errorDetail;
  EXPECT_EQ(list->name, ".._.._evil");
  EXPECT_EQ(list->fileCount, 6);
  // Indexes 3 and 4 are missing because names starting with "___" count as padding, also inside a
  // folder. The file of zero length is listed like the others.
  struct Expected {
    int32_t index;
    const char* name;
    const char* dir;
    int64_t length;
  } expected[] = {{0, "passwd", "etc", 10}, {1, "x_y.mkv", "sub_.._..", 20}, {2, "top.txt", "", 30},
                  {5, "empty.nfo", "", 0}};
  ASSERT_EQ(list->files.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list->files[i]->index, expected[i].index) << i;
    EXPECT_EQ(list->files[i]->name, expected[i].name) << i;
    EXPECT_EQ(list->files[i]->dir, expected[i].dir) << i;
    EXPECT_EQ(list->files[i]->length, expected[i].length) << i;
  }
  const std::vector<TorrentFileItem> items = torrentFileItems(*list);
  EXPECT_EQ(items[1].folder, "sub_.._..");

  // A single-file torrent is never a padding file, and its name is one part too.
  auto single = parseTorrentFiles(test::writeBuiltTorrent(dir.file("single.torrent"), "___a/b.iso", {{{"x"}, 7}}));
  // The file is named after the torrent, not after the path "x" given to the builder.
  ASSERT_EQ(single->files.size(), 1u);
  EXPECT_EQ(single->files[0]->name, "___a_b.iso");
  EXPECT_EQ(single->name, "");
}

}  // namespace
}  // namespace nimbrel
