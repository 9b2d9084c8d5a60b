// Resume after the process dies: a child process downloads through the engine and
// is killed with SIGKILL; the saved state must never claim bytes that are not in
// the file, and a restart must fetch only what is missing.
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/common/engine_config.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::FixtureSourceFactory;
using test::FixtureSourceOptions;

constexpr uint64_t kSize = 20 * 1000 * 1000 + 77;
constexpr int kPiece = 16384;

// The task of the last downloadHere.
std::atomic<int> currentTaskId{-1};

// Runs one download to its end in this process; returns the final state.
int downloadHere(FixtureSourceOptions* options, const std::string& folder, const std::string& name) {
  FixtureSourceFactory factory(options);
  DownloadTask::setConnectionFactory(&factory);
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", folder, name, "");
  currentTaskId = id;
  manager->startTask(id);
  int state = test::waitForTaskEnd(id, std::chrono::seconds(120));
  manager->removeTask(id);
  test::onLoop([] {});
  DownloadTask::setConnectionFactory(nullptr);
  return state;
}

// The saved bitfield of path; empty when there is none.
std::string savedBitfield(const std::string& path) {
  std::string bits;
  int32_t firstOffset = 0;
  if (db_load_bitfield(&bits, &firstOffset, path, EngineConfig::getInstance()->getDatabasePath()) != 0) return {};
  return bits;
}

int countBits(const std::string& bits) {
  int n = 0;
  for (unsigned char c : bits) n += __builtin_popcount(c);
  return n;
}

// Set once the flush of a finished file has begun.
std::atomic<bool> finishedFlushBegun{false};

// The flush of a finished file never ends (the disk is that slow); those made
// while it downloads do.
int neverEndingSyncOnceComplete(int fd) {
  TaskStatus status;
  bool running = EngineManager::getInstance()->getTaskStatus(currentTaskId.load(), &status) == 0 &&
                 status.state == TASK_STATE_RUNNING;
  if (!running) {  // finished, or already removed
    finishedFlushBegun = true;
    for (;;) pause();
  }
  return ::fdatasync(fd);
}

// First in this file: it forks, which is safe only while no engine runs here.
// The engine ends right after the completion, before the flush of the finished
// file began, and once it has begun.
TEST(DownloadTaskResume, CompletionAndTheEngineEndDoNotWaitForTheDisk) {
  for (bool flushBegun : {false, true}) {
    SCOPED_TRACE(flushBegun ? "the engine ends once the flush has begun" : "the engine ends at once");
    test::TempDir data, files, downloads;
    std::string source = test::writeRandomFile(files.file("source.bin"), 3 * 1000 * 1000 + 5, 11);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // No engine exists in this process, so forking is safe.
    pid_t child = fork();
    if (child == 0) {
      ::close(ends[0]);
      EngineConfig::getInstance()->setDataDir(data.path());
      DownloadTask::setFileSync(neverEndingSyncOnceComplete);
      FixtureSourceOptions options;
      options.file = source;
      int state = downloadHere(&options, downloads.path(), "done.bin");
      if (write(ends[1], &state, sizeof state) != sizeof state) _exit(3);
      if (flushBegun && !test::waitFor([] { return finishedFlushBegun.load(); }, std::chrono::seconds(30))) _exit(4);
      // The engine ends the way a program that is done with it ends it.
      EngineManager::getInstance()->shutdown();
      EngineManager::getInstance()->getLocalServer()->join();
      _exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ends[1]);
    pollfd reported{ends[0], POLLIN, 0};
    int state = -1;
    bool completed = poll(&reported, 1, 60000) == 1 && read(ends[0], &state, sizeof state) == sizeof state;
    ::close(ends[0]);
    int status = 0;
    bool ended = test::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(50));
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(completed) << "the completion was not reported";
    EXPECT_EQ(state, TASK_STATE_COMPLETE);
    EXPECT_TRUE(ended) << "the engine's end waited for the flush of a finished file";
    if (ended) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the flush never began";
    }
    EXPECT_EQ(test::sha1OfFile(downloads.file("done.bin")), test::sha1OfFile(source));
    // The flush of the finished file never ended: no saved state says it is complete
    // (one saved while it ran may claim what had been flushed then).
    EngineConfig::getInstance()->setDataDir(data.path());
    const int pieces = static_cast<int>((3 * 1000 * 1000 + 5 + kPiece - 1) / kPiece);
    EXPECT_LT(countBits(savedBitfield(downloads.file("done.bin"))), pieces);
  }
}

TEST(DownloadTaskResume, KilledDownloadResumesWithOnlyTheMissingPieces) {
  test::TempDir data, files, downloads;
  EngineConfig::getInstance()->setDataDir(data.path());
  std::string source = test::writeRandomFile(files.file("source.bin"), kSize, 9);
  std::string target = downloads.file("resumed.bin");

  // Shared with the child, so bytes it served before it died are counted.
  void* shared = mmap(nullptr, sizeof(FixtureSourceOptions), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* options = new (shared) FixtureSourceOptions();
  options->file = source;

  // No engine exists in this process yet, so forking is safe.
  pid_t child = fork();
  if (child == 0) {
    options->delayMicros = 1000000;  // slow: a run of 4 pieces per connection per second
    downloadHere(options, downloads.path(), "resumed.bin");
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int totalPieces = static_cast<int>((kSize + kPiece - 1) / kPiece);
  ASSERT_TRUE(test::waitFor([&] { return countBits(savedBitfield(target)) > totalPieces / 4; },
                            std::chrono::seconds(60)));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  uint64_t servedBeforeKill = options->bytesServed.load();

  // Every piece the saved state claims is in the file, byte for byte.
  std::string bits = savedBitfield(target);
  std::string onDisk = test::readFile(target), expected = test::readFile(source);
  int claimed = 0;
  for (int i = 0; i < totalPieces; ++i) {
    if (!((static_cast<unsigned char>(bits[i / 8]) >> (7 - i % 8)) & 1)) continue;
    ++claimed;
    size_t offset = static_cast<size_t>(i) * kPiece;
    size_t length = std::min<size_t>(kPiece, kSize - offset);
    ASSERT_TRUE(onDisk.compare(offset, length, expected, offset, length) == 0) << "piece " << i;
  }
  ASSERT_GT(claimed, 0);
  ASSERT_LT(claimed, totalPieces);

  options->delayMicros = 0;
  ASSERT_EQ(downloadHere(options, downloads.path(), "resumed.bin"), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(target), test::sha1OfFile(source));
  uint64_t servedAfter = options->bytesServed.load() - servedBeforeKill;
  EXPECT_LE(servedAfter, kSize - static_cast<uint64_t>(claimed) * kPiece + 10u * 128 * kPiece)
      << "the restart fetched pieces it already had";
  EXPECT_LE(options->bytesServed.load(), kSize + (8u << 20) + 10u * 128 * kPiece);

  // With the target file deleted the saved state is ignored: everything again.
  uint64_t before = options->bytesServed.load();
  ASSERT_EQ(unlink(target.c_str()), 0);
  ASSERT_EQ(downloadHere(options, downloads.path(), "resumed.bin"), TASK_STATE_COMPLETE);
  EXPECT_GE(options->bytesServed.load() - before, kSize);
  EXPECT_EQ(test::sha1OfFile(target), test::sha1OfFile(source));
  options->~FixtureSourceOptions();
  munmap(shared, sizeof(FixtureSourceOptions));
}

}  // namespace
}  // namespace nimbrel
