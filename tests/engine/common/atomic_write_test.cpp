/*
 * Checks that write_file_atomically returns 0 and replaces a file's whole content, or returns -1
 * and leaves the folder as it was. Exact folder listings after the calls reveal any temporary file
 * left behind.
 */
#include "engine/common/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

TEST(AtomicWrite, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir.file("a.torrent");
  ASSERT_EQ(write_file_atomically(path, "first version", 13), 0);
  EXPECT_EQ(test::readFile(path), "first version");
  // Three bytes over thirteen: an overwrite in place without truncation would leave the tail of
  // the first version.
  ASSERT_EQ(write_file_atomically(path, "2nd", 3), 0);
  EXPECT_EQ(test::readFile(path), "2nd");
  ASSERT_EQ(write_file_atomically(dir.file("empty"), "", 0), 0);
  EXPECT_EQ(test::readFile(dir.file("empty")), "");
  EXPECT_EQ(test::folderEntries(dir.path()), (std::set<std::string>{"a.torrent", "empty"}));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(AtomicWrite, FailsWithoutTouchingAnythingWhenTheTargetCannotBeReplaced) {
  test::TempDir dir;
  // A missing folder, and a target that is a folder.
  EXPECT_EQ(write_file_atomically(dir.file("missing/a.torrent"), "x", 1), -1);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  EXPECT_EQ(write_file_atomically(dir.file("folder"), "x", 1), -1);
  // The listing covers both failures: no "missing" folder was created, and nothing remains beside
  // the target that could not be replaced.
  EXPECT_EQ(test::folderEntries(dir.path()), std::set<std::string>{"folder"});
  EXPECT_TRUE(test::folderEntries(dir.file("folder")).empty());
}

}  // namespace
}  // namespace nimbrel
