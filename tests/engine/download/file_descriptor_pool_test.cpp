// The engine's pool of open file descriptors: bounded, least recently used closed
// first, never one that is leased, files opened again only when they are still
// the same file.
#include "engine/download/file_descriptor_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// An open(2) of the pool's that stops until the test lets it go (at most 10 s),
// so that a test can act while a lease is inside an open.
struct HeldOpen {
  static std::mutex mutex;
  static std::condition_variable changed;
  static int entered;        // opens that reached the seam
  static bool go;            // the test let them go
  static bool timedOut;      // an open went on without being let go
  static int open(const char* path, int flags) {
    std::unique_lock<std::mutex> lock(mutex);
    entered += 1;
    changed.notify_all();
    if (!changed.wait_for(lock, std::chrono::seconds(10), [] { return go; })) timedOut = true;
    lock.unlock();
    return ::open(path, flags);
  }
  static bool waitForEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
  }
  static void letGo() {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
    changed.notify_all();
  }
  static void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    entered = 0;
    go = false;
    timedOut = false;
  }
};
std::mutex HeldOpen::mutex;
std::condition_variable HeldOpen::changed;
int HeldOpen::entered = 0;
bool HeldOpen::go = false;
bool HeldOpen::timedOut = false;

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

// A file its owner made empty and took without opening: the first lease opens it
// and proves it still that file. One written into, touched, removed or replaced
// since is not the owner's: that lease and every later one fails, and the owner
// hears so once. A lease that could not open the file at all proves nothing.
TEST_F(FileDescriptorPoolTest, AFileTakenUnopenedIsProvenTheOwnersAtItsFirstOpen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meddle;
    int error;  // of the first lease; 0: granted
  };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, 0},
      {"written into", [](const std::string& path) { test::writeRandomFile(path, 10, 3); }, ESTALE},
      {"touched",
       [](const std::string& path) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       ESTALE},
      {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, ENOENT},
      {"replaced",
       [](const std::string& path) {
         const std::string other = path + ".other";
         ASSERT_EQ(close(::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)), 0);
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       },
       ESTALE},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string path = folder.file(std::string("made ") + each.name);
    ASSERT_EQ(close(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644)), 0);
    FileFacts made;
    ASSERT_TRUE(describe_path(path, &made));
    int told = 0;
    auto file = pool.adoptMade(path, made, [&] { told += 1; });
    each.meddle(path);
    // No descriptor to be had: nothing is learnt, the next lease tries again.
    FileDescriptorPool::setOpenFunction([](const char*, int) {
      errno = EMFILE;
      return -1;
    });
    int error = 0;
    EXPECT_FALSE(pool.lease(file, &error));
    EXPECT_EQ(error, EMFILE);
    FileDescriptorPool::setOpenFunction(nullptr);
    EXPECT_FALSE(FileDescriptorPool::notMade(file));
    for (int attempt = 0; attempt < 2; ++attempt) {
      FileDescriptorPool::Lease lease = pool.lease(file, &error);
      EXPECT_EQ(static_cast<bool>(lease), each.error == 0) << attempt;
      EXPECT_EQ(error, attempt == 0 || each.error == 0 ? each.error : ESTALE) << attempt;
    }
    EXPECT_EQ(told, each.error == 0 ? 0 : 1);
    EXPECT_EQ(FileDescriptorPool::notMade(file), each.error != 0);
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, each.error != ENOENT) << "a file was made or removed by the pool";
  }
}

// The engine's loop takes the pool's mutex for every file it adopts, gives up or
// makes room for: a lease opening a file again on another thread holds nothing
// the loop would wait for while the system opens it.
TEST_F(FileDescriptorPoolTest, AFileOpenedAgainHoldsUpNobodyElse) {
  pool.setCapacity(4);
  // The descriptors of earlier tests closed first (on the pool's thread).
  ASSERT_TRUE(test::waitFor([&] { return pool.openCount() == 0u; }));
  auto closed = adopt(folder.file("closed"));
  auto open = adopt(folder.file("open"));
  pool.makeRoom(3);  // the oldest, "closed", goes
  ASSERT_EQ(pool.openCount(), 1u);
  HeldOpen::reset();
  FileDescriptorPool::setOpenFunction(&HeldOpen::open);
  int error = -1;
  int leased = -1;
  std::thread opener([&] {
    FileDescriptorPool::Lease lease = pool.lease(closed, &error);
    leased = lease.descriptor();
  });
  const bool inside = HeldOpen::waitForEntered(1);
  // While that open waits: what the loop does with other files goes on.
  auto adopted = adopt(folder.file("adopted"));
  EXPECT_TRUE(adopted);
  { EXPECT_TRUE(pool.leaseIfOpen(open)); }
  pool.release(open);
  pool.makeRoom(1);
  const size_t during = pool.openCount();
  HeldOpen::letGo();
  opener.join();
  FileDescriptorPool::setOpenFunction(nullptr);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(HeldOpen::timedOut) << "the others waited for the open";
  EXPECT_EQ(error, 0);
  EXPECT_GE(leased, 0);
  // The open counted against the capacity while it went on.
  EXPECT_LE(during, 4u);
  EXPECT_LE(pool.openCount(), 4u);
}

// Two threads leasing one closed file at once: one descriptor is kept for both.
TEST_F(FileDescriptorPoolTest, TwoLeasesOpeningOneFileTogetherShareOneDescriptor) {
  pool.setCapacity(8);
  ASSERT_TRUE(test::waitFor([&] { return pool.openCount() == 0u; }));
  auto file = adopt(folder.file("shared"));
  pool.makeRoom(8);
  ASSERT_EQ(pool.openCount(), 0u);
  HeldOpen::reset();
  FileDescriptorPool::setOpenFunction(&HeldOpen::open);
  FileDescriptorPool::Lease first, second;
  std::thread a([&] { first = pool.lease(file); });
  std::thread b([&] { second = pool.lease(file); });
  const bool together = HeldOpen::waitForEntered(2);
  HeldOpen::letGo();
  a.join();
  b.join();
  FileDescriptorPool::setOpenFunction(nullptr);
  EXPECT_TRUE(together) << "one open waited for the other";
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first.descriptor(), second.descriptor());
  char byte = 0;
  EXPECT_EQ(pread(second.descriptor(), &byte, 1, 0), 1);
  first = FileDescriptorPool::Lease();
  second = FileDescriptorPool::Lease();
  // The other descriptor is closed (on the pool's thread): one stays, the file's.
  EXPECT_TRUE(test::waitFor([&] { return pool.openCount() == 1u; }));
}

}  // namespace
}  // namespace nimbrel
