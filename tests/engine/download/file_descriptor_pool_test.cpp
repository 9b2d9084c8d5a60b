// The engine's pool of open file descriptors: bounded, least recently used closed
// first, never one that is leased, files opened again only when they are still
// the same file.
#include "engine/download/file_descriptor_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

class FileDescriptorPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { pool.setCapacity(0); }
  FileDescriptorPool::Handle adopt(const std::string& path) {
    test::writeRandomFile(path, 100, 1);
    pool.makeRoom();
    return pool.adopt(::open(path.c_str(), O_RDWR | O_CLOEXEC), path);
  }
  FileDescriptorPool& pool = FileDescriptorPool::instance();
  test::TempDir folder;
};

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(FileDescriptorPoolTest, StaysWithinItsCapacityAndClosesTheLeastRecentlyUsedFirst) {
  pool.setCapacity(3);
  std::vector<FileDescriptorPool::Handle> files;
  for (int i = 0; i < 5; ++i) files.push_back(adopt(folder.file(std::to_string(i))));
  EXPECT_EQ(pool.openCount(), 3u);
  // A lease of the oldest opens it again (and closes the next oldest).
  int error = -1;
  { FileDescriptorPool::Lease lease = pool.lease(files[0], &error); ASSERT_TRUE(lease); EXPECT_EQ(error, 0); }
  EXPECT_EQ(pool.openCount(), 3u);
  // Leased descriptors are never closed: past the capacity for as long as they are held.
  std::vector<FileDescriptorPool::Lease> held;
  for (auto& file : files) held.push_back(pool.lease(file));
  for (auto& lease : held) EXPECT_TRUE(isOpen(lease.descriptor()));
  EXPECT_EQ(pool.openCount(), 5u);
  held.clear();
  EXPECT_EQ(pool.openCount(), 3u);
  // What a lease reads is the file's.
  char byte = 0;
  FileDescriptorPool::Lease lease = pool.lease(files[1]);
  EXPECT_EQ(pread(lease.descriptor(), &byte, 1, 0), 1);
  // Room for two more at once: of the three open, only the leased one stays.
  pool.makeRoom(2);
  EXPECT_EQ(pool.openCount(), 1u);
  EXPECT_TRUE(isOpen(lease.descriptor()));
}

TEST_F(FileDescriptorPoolTest, AReleasedFileClosesSoonOrWhenItsLastLeaseEnds) {
  auto file = adopt(folder.file("a"));
  int fd = -1;
  {
    FileDescriptorPool::Lease lease = pool.lease(file);
    fd = lease.descriptor();
  }
  pool.release(file);
  // Closed on the pool's own thread.
  EXPECT_TRUE(test::waitFor([&] { return !isOpen(fd); }));
  {
    FileDescriptorPool::Lease lease = pool.lease(file);
    ASSERT_TRUE(lease);
    fd = lease.descriptor();
    pool.release(file);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_TRUE(test::waitFor([&] { return !isOpen(fd); }));
  file.reset();
}

TEST_F(FileDescriptorPoolTest, AFileRemovedOrReplacedIsNeverOpenedAgainNorCreated) {
  auto removed = adopt(folder.file("removed"));
  auto replaced = adopt(folder.file("replaced"));
  pool.release(removed);
  pool.release(replaced);
  ASSERT_EQ(unlink(folder.file("removed").c_str()), 0);
  test::writeRandomFile(folder.file("other"), 100, 2);
  ASSERT_EQ(rename(folder.file("other").c_str(), folder.file("replaced").c_str()), 0);
  EXPECT_FALSE(FileDescriptorPool::atItsPath(removed));
  EXPECT_FALSE(FileDescriptorPool::atItsPath(replaced));
  int error = 0;
  EXPECT_FALSE(pool.lease(removed, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_NE(access(folder.file("removed").c_str(), F_OK), 0);
  EXPECT_FALSE(pool.lease(replaced, &error));
  EXPECT_EQ(error, ESTALE);
  // The reopen seam: a process out of descriptors.
  auto kept = adopt(folder.file("kept"));
  EXPECT_TRUE(FileDescriptorPool::atItsPath(kept));
  pool.release(kept);
  FileDescriptorPool::setOpenFunction([](const char*, int) {
    errno = EMFILE;
    return -1;
  });
  EXPECT_FALSE(pool.lease(kept, &error));
  EXPECT_EQ(error, EMFILE);
  FileDescriptorPool::setOpenFunction(nullptr);
  EXPECT_TRUE(pool.lease(kept, &error));
}

}  // namespace
}  // namespace nimbrel
