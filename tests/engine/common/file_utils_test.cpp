/*
 * Checks the folder, seek and removal helpers on real files in temporary folders. The folder tests
 * separate make_dir, which makes one level, from make_dirs, which makes the levels before the last
 * slash, and make_dirs_for_path, which takes the last name as a folder too. The others cover
 * offsets beyond 32 bits and the removal of a tree that holds a link.
 */
#include "engine/common/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

bool isDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Uses lstat, so a link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

TEST(FileUtils, MakeDirCreatesOneLevel) {
  test::TempDir temp;
  EXPECT_EQ(make_dir(temp.file("one").c_str(), 0777), 0);
  EXPECT_TRUE(isDirectory(temp.file("one")));
  EXPECT_EQ(make_dir(temp.file("one").c_str(), 0777), -1);  // exists
  EXPECT_EQ(make_dir(temp.file("missing/two").c_str(), 0777), -1);
  EXPECT_EQ(make_dir(nullptr, 0777), -1);
}

TEST(FileUtils, MakeDirsStopsBeforeTheFileName) {
  test::TempDir temp;
  ASSERT_EQ(make_dirs(temp.file("a/b/c/file.bin")), 0);
  EXPECT_TRUE(isDirectory(temp.file("a/b/c")));
  EXPECT_FALSE(exists(temp.file("a/b/c/file.bin")));
  // With a slash at the end there is no file name to leave out. Levels that already exist are no
  // error.
  EXPECT_EQ(make_dirs(temp.file("a/b/c/")), 0);
  EXPECT_EQ(make_dirs(std::string(kMaxPathBytes, 'x')), -1);
  // A level that cannot be made: a file is in the way.
  std::ofstream(temp.file("plain")) << "x";
  EXPECT_EQ(make_dirs(temp.file("plain/sub/")), -1);
}

TEST(FileUtils, MakeDirsTellsWhetherItMadeTheLastLevel) {
  test::TempDir temp;
  bool made = false;
  ASSERT_EQ(make_dirs(temp.file("n/m/"), &made), 0);
  EXPECT_TRUE(made);
  ASSERT_EQ(make_dirs(temp.file("n/m/"), &made), 0);
  EXPECT_FALSE(made);
  // Here k is the last level and x.bin the file name, so the flag reports on k, although n and m
  // were there before.
  ASSERT_EQ(make_dirs(temp.file("n/m/k/x.bin"), &made), 0);
  EXPECT_TRUE(made);
  EXPECT_FALSE(exists(temp.file("n/m/k/x.bin")));
  // A file in the place of the last level is no folder.
  std::ofstream(temp.file("n/file")) << "x";
  // Cleared first, so that ENOTDIR below can only come from this call. The flag is still true from
  // the call before, which shows that a failure resets it.
  errno = 0;
  EXPECT_EQ(make_dirs(temp.file("n/file/"), &made), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(made);
  // Starts as true, so the false expected below proves that the call wrote it.
  bool again = true;
  ASSERT_EQ(make_dirs_for_path(temp.file("n/m").c_str(), &again), 0);
  EXPECT_FALSE(again);
}

TEST(FileUtils, MakeDirsForPathCreatesEveryLevelWithUtf8Names) {
  test::TempDir temp;
  std::string path = temp.file("\xE4\xB8\xAD\xE6\x96\x87/\xE7\x9B\xAE\xE5\xBD\x95");  // 中文/目录
  ASSERT_EQ(make_dirs_for_path(path.c_str()), 0);
  EXPECT_TRUE(isDirectory(path));
  EXPECT_EQ(make_dirs_for_path(path.c_str()), 0);
  EXPECT_EQ(make_dirs_for_path((path + "/").c_str()), 0);
  EXPECT_EQ(make_dirs_for_path(nullptr), -1);
  std::string tooLong = temp.path() + "/" + std::string(kMaxPathBytes, 'y');
  EXPECT_EQ(make_dirs_for_path(tooLong.c_str()), -1);
}

TEST(FileUtils, Seek64BeyondFourGiB) {
  test::TempDir temp;
  FILE* file = fopen(temp.file("sparse").c_str(), "wb+");
  ASSERT_NE(file, nullptr);
  // 5 GiB + 7 = 5368709127, which does not fit in 32 bits. Writing one byte there puts the end of
  // the file at offset + 1.
  const int64_t offset = (int64_t{5} << 30) + 7;
  EXPECT_EQ(file_seek64(file, offset, 0), offset);
  ASSERT_EQ(fputc('z', file), 'z');
  // A successful seek returns the offset it was given, not the new position: 0 here, although the
  // file stands at offset + 1.
  EXPECT_EQ(file_seek64(file, 0, 2), 0);
  EXPECT_EQ(ftello(file), offset + 1);
  // This -1 is the given offset and not a failure, so the return value alone can't tell them
  // apart. The ftello check shows that the seek moved back one byte.
  EXPECT_EQ(file_seek64(file, -1, 1), -1);
  EXPECT_EQ(ftello(file), offset);
  EXPECT_LT(file_seek64(file, -10, 0), 0);
  fclose(file);
  EXPECT_EQ(file_seek64(nullptr, 0, 0), -1);
}

TEST(FileUtils, RemovePathRecursive) {
  test::TempDir temp;
  test::TempDir outside;
  std::ofstream(outside.file("keep")) << "keep";
  ASSERT_EQ(make_dirs(temp.file("tree/a/b/")), 0);
  std::ofstream(temp.file("tree/a/b/file")) << "data";
  std::ofstream(temp.file("tree/top")) << "data";
  // The link points to a folder outside the tree, whose file would be lost if the removal went
  // through it.
  ASSERT_EQ(symlink(outside.path().c_str(), temp.file("tree/a/link").c_str()), 0);

  EXPECT_EQ(remove_path_recursive(temp.file("tree").c_str()), 0);
  EXPECT_FALSE(exists(temp.file("tree")));
  EXPECT_TRUE(exists(outside.file("keep")));  // the link was removed, not followed

  std::ofstream(temp.file("single")) << "x";
  EXPECT_EQ(remove_path_recursive(temp.file("single").c_str()), 0);
  EXPECT_FALSE(exists(temp.file("single")));
  // A path that is already gone counts as removed, while a null path is an error.
  EXPECT_EQ(remove_path_recursive(temp.file("absent").c_str()), 0);
  EXPECT_EQ(remove_path_recursive(nullptr), -1);
}

}  // namespace
}  // namespace nimbrel
