#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/common/engine_config.h"
#include "engine/common/file_digest.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/state_tables.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/test_connection.h"
#include "tests/support/held_database.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::FixtureSourceFactory;
using test::FixtureSourceOptions;
using test::onLoop;

class DownloadTaskTest : public ::testing::Test {
 protected:
  // The engine reads its configuration from the loop thread: set it once, before
  // any task runs, as the download service does.
  static void SetUpTestSuite() {
    static test::TempDir data;
    EngineConfig::getInstance()->setDataDir(data.path());
  }
  void SetUp() override {
    options.file = test::writeRandomFile(files.file("source.bin"), 5 * 1000 * 1000 + 123, 42);
    DownloadTask::setConnectionFactory(&factory);
  }
  void TearDown() override {
    test::onLoop([] {});  // removals posted by the test have run
    DownloadTask::setConnectionFactory(nullptr);
  }

  TaskStatus status(int id) {
    TaskStatus s;
    EXPECT_EQ(manager->getTaskStatus(id, &s), 0);
    return s;
  }
  int waitForEnd(int id) { return test::waitForTaskEnd(id); }
  // Has the claim writer make the file of a task that is not started, as a start
  // does, so that writes may go to it.
  static void makeFileFor(DownloadTask& task) {
    onLoop([&] { ASSERT_EQ(DownloadTask::claimPathsAhead({&task}), 1); });
    ClaimWriter::instance().waitIdle();
  }

  test::TempDir files, downloads;
  FixtureSourceOptions options;
  FixtureSourceFactory factory{&options};
  EngineManager* manager = EngineManager::getInstance();
};

TEST_F(DownloadTaskTest, DownloadsAFileThatMatchesItsSource) {
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", downloads.path(), "out.bin", "");
  manager->startTask(id);
  // Until the end the task never reports the whole length as done.
  bool sawTotal = false;
  int state = -1;
  test::waitFor(
      [&] {
        TaskStatus s;
        if (manager->getTaskStatus(id, &s) != 0) return false;
        state = s.state;
        if (s.state != TASK_STATE_COMPLETE && s.totalLength > 0 && s.completedLength >= s.totalLength) sawTotal = true;
        return state == TASK_STATE_COMPLETE || state == TASK_STATE_STOPPED;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(state, TASK_STATE_COMPLETE);
  EXPECT_FALSE(sawTotal);
  TaskStatus done = status(id);
  EXPECT_EQ(done.completedLength, done.totalLength);
  EXPECT_EQ(done.totalLength, 5000123u);
  EXPECT_EQ(test::sha1OfFile(downloads.file("out.bin")), test::sha1OfFile(options.file));
  // In the end game (128 pieces left) up to six connections may fetch one piece.
  EXPECT_LE(options.bytesServed.load(), 5000123u + 5 * 128 * 16384u);
  manager->removeTask(id);
}

TEST_F(DownloadTaskTest, SourceLimitsFollowTheSize) {
  struct Case {
    uint64_t size;
    int http, total, tarn, ovex;
  } cases[] = {
      {100ull << 20, 32, 64, 32, 64},
      {1ull << 20, 4, 6, 4, 10},
      {20ull << 20, 32, 40, 20, 20},
      {0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    DownloadTask task(1, "a", downloads.path(), c.size, "ftp://127.0.0.1/a", TASK_TYPE_URL, 0, "", "");
    task.setSourceLimits();
    EXPECT_EQ(task.getHttpMax(), c.http) << c.size;
    EXPECT_EQ(task.getTotalMax(), c.total) << c.size;
    EXPECT_EQ(task.getTarnMax(), c.tarn) << c.size;
    EXPECT_EQ(task.getOvexMax(), c.ovex) << c.size;
  }
}

TEST_F(DownloadTaskTest, PieceGeometryWithAFirstOffset) {
  DownloadTask plain(1, "a", downloads.path(), 40000, "ftp://127.0.0.1/a", TASK_TYPE_URL, 0, "", "");
  DownloadTask child(2, "b", downloads.path(), 40000, "bt://00/0", TASK_TYPE_TORRENT_FILE, 0, 1000, 1000, "", "");
  onLoop([&] {
    plain.loadState();
    child.loadState();
  });
  ASSERT_NE(plain.getDownloadBitfield(), nullptr);
  EXPECT_EQ(plain.getDownloadBitfield()->getPieceCount(), 3);
  EXPECT_EQ(plain.pieceRange(2), (std::pair<uint64_t, uint64_t>(32768, 7232)));
  EXPECT_EQ(child.getDownloadBitfield()->getPieceCount(), 3);
  EXPECT_EQ(child.pieceRange(0), (std::pair<uint64_t, uint64_t>(0, 15384)));
  EXPECT_EQ(child.pieceRange(1), (std::pair<uint64_t, uint64_t>(15384, 16384)));
  EXPECT_EQ(child.pieceRange(2), (std::pair<uint64_t, uint64_t>(31768, 8232)));

  DownloadTask tiny(3, "c", downloads.path(), 500, "bt://00/1", TASK_TYPE_TORRENT_FILE, 1, 1000, 1000, "", "");
  onLoop([&] { tiny.loadState(); });
  makeFileFor(tiny);
  std::vector<uint8_t> piece(500, 7);
  onLoop([&] {
    ASSERT_EQ(tiny.writePieces(0, 0, 1, piece.data(), 500), 0);
    tiny.markPieceDone(0);
  });
  DownloadRanges ranges = tiny.getDownloadedRanges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.front()->offset, 0);
  EXPECT_EQ(ranges.front()->length, 500);
}

TEST_F(DownloadTaskTest, RangesJoinNeighboursAndAvailableRangesStopAtGaps) {
  DownloadTask task(1, "r.bin", downloads.path(), 5 * 16384, "ftp://127.0.0.1/r", TASK_TYPE_URL, 0, "", "");
  std::vector<uint8_t> piece(16384, 1);
  onLoop([&] { task.loadState(); });
  makeFileFor(task);
  onLoop([&] {
    for (int i : {0, 1, 3}) ASSERT_EQ(task.writePieces(i, 0, 1, piece.data(), 16384), 0);
  });
  DownloadRanges ranges = task.getDownloadedRanges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges.front()->offset, 0);
  EXPECT_EQ(ranges.front()->length, 32768);
  EXPECT_EQ(ranges.back()->offset, 49152);
  EXPECT_EQ(ranges.back()->length, 16384);
  DownloadResRange out;
  ASSERT_EQ(task.findAvailableRange(30000, 10000, &out), 1);
  EXPECT_EQ(out.offset, 30000);
  EXPECT_EQ(out.length, 2768);
  EXPECT_EQ(task.findAvailableRange(40000, 10, &out), 0);
}

TEST_F(DownloadTaskTest, SetTotalLengthOnlyOnce) {
  DownloadTask task(1, "s.bin", downloads.path(), 0, "ftp://127.0.0.1/s", TASK_TYPE_URL, 0, "", "");
  onLoop([&] {
    task.setTotalLength(40000);
    task.setTotalLength(90000);
  });
  EXPECT_EQ(task.getTotalLength(), 40000u);
}

TEST_F(DownloadTaskTest, AFailedWriteResetsTheWholeRun) {
  DownloadTask task(1, "w.bin", downloads.path() + "/missing-folder", 3 * 16384, "ftp://127.0.0.1/w",
                    TASK_TYPE_URL, 0, "", "");
  std::vector<uint8_t> run(3 * 16384, 2);
  onLoop([&] {
    task.loadState();
    for (int i = 0; i < 3; ++i) task.markPieceDone(i);
    EXPECT_EQ(task.writePieces(0, 0, 3, run.data(), static_cast<int64_t>(run.size())), -1);
  });
  EXPECT_EQ(task.getDownloadBitfield()->getRemaining(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bitfield_get(task.getDownloadBitfield()->getBitfield(), i), 0);
}

TEST_F(DownloadTaskTest, WritesThatKeepFailingEndTheTask) {
  // The save folder disappears right after the start, before anything could be
  // written: in the loop turn that starts the task (the start makes the folder; no
  // byte has arrived in that turn). Another program holds the engine database
  // meanwhile, so the claim writer cannot have put the file in the folder yet.
  std::string folder = downloads.path() + "/gone";
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", folder, "x.bin", "");
  int removed = -1, removeError = 0;
  {
    test::HeldDatabase held(EngineConfig::getInstance()->getDatabasePath());
    test::onLoop([&] {
      manager->startTask(id);  // on the loop: started at once
      removed = rmdir(folder.c_str());
      removeError = errno;
    });
  }
  EXPECT_EQ(removed, 0) << strerror(removeError);
  EXPECT_EQ(waitForEnd(id), TASK_STATE_STOPPED);
  manager->removeTask(id);
}

TEST_F(DownloadTaskTest, AFinalFlushThatFailsEndsInStateThreeNeverTwo) {
  // The file may not grow past 1 MB once the download runs: the limit is set in the
  // loop turn that starts the task, after the start found that the file fits and
  // before any byte has arrived, so every write past 1 MB fails.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 1000000;
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", downloads.path(), "full.bin", "");
  int limitedNow = -1;
  test::onLoop([&] {
    manager->startTask(id);  // on the loop: started at once
    limitedNow = setrlimit(RLIMIT_FSIZE, &limited);
  });
  ASSERT_EQ(limitedNow, 0);
  int state = waitForEnd(id);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(state, TASK_STATE_STOPPED);
  manager->removeTask(id);
}

TEST_F(DownloadTaskTest, ALinkWithNoSourceEndsInStateThree) {
  int id = manager->addUrlTask("ftp://127.0.0.1/file.bin", downloads.path(), "ftp.bin", "");
  manager->startTask(id);
  EXPECT_EQ(waitForEnd(id), TASK_STATE_STOPPED);
  manager->removeTask(id);

  options.probeReportsSize = false;  // the link's own server gives nothing usable
  id = manager->addUrlTask("http://127.0.0.1:1/dead.bin", downloads.path(), "dead.bin", "");
  manager->startTask(id);
  EXPECT_EQ(waitForEnd(id), TASK_STATE_STOPPED);
  manager->removeTask(id);
}

TEST_F(DownloadTaskTest, StopTwiceAndStopBeforeStart) {
  DownloadTask task(1, "n.bin", downloads.path(), 1000, "ftp://127.0.0.1/n", TASK_TYPE_URL, 0, "", "");
  onLoop([&] {
    task.stop();
    task.stop();
  });
  TaskStatus s;
  task.getStatus(&s);
  EXPECT_EQ(s.state, TASK_STATE_STOPPED);
  EXPECT_FALSE(task.isStarted());
}

TEST_F(DownloadTaskTest, StoredHashesOfAnotherDownloadAreNotInherited) {
  // Hashes saved earlier under the same path, for other content of the same size.
  std::vector<uint8_t> wrong(8 * 20, 0xEE);
  ASSERT_EQ(db_save_piece_hashes(262144, wrong.data(), 20, downloads.file("reuse.bin"),
                                 EngineConfig::getInstance()->getDatabasePath()),
            0);
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", downloads.path(), "reuse.bin", "");
  manager->startTask(id);
  ASSERT_EQ(waitForEnd(id), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("reuse.bin")), test::sha1OfFile(options.file));
  manager->removeTask(id);
}

TEST_F(DownloadTaskTest, MatchingPieceHashesVerifyTheFile) {
  // Hashes of the right content arrive before the download ends: the finished file
  // is checked and marked verified; wrong ones never let it reach state 2.
  test::FailedCheckCounter failedChecks;
  for (bool correct : {true, false}) {
    constexpr int kHashPiece = 1 << 20;
    std::vector<uint8_t> hashes = test::pieceHashesOf(options.file, kHashPiece);
    if (!correct) hashes[3] ^= 0xFF;
    options.delayMicros = 200000;  // slow enough that the hashes arrive long before the end
    std::string name = correct ? "good.bin" : "bad.bin";
    int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", downloads.path(), name, "");
    manager->startTask(id);
    DownloadTask* task = nullptr;
    test::waitFor([&] {
      onLoop([&] {
        task = static_cast<DownloadTask*>(manager->findTask(id));
        if (task && task->getTotalLength() > 0) {
          task->setPieceHashes(kHashPiece, hashes);
          options.delayMicros = 0;  // the hashes are in: full speed from here
        } else {
          task = nullptr;
        }
      });
      return task != nullptr;
    });
    if (correct) {
      ASSERT_EQ(waitForEnd(id), TASK_STATE_COMPLETE);
      bool verified = false;
      onLoop([&] { verified = static_cast<DownloadTask*>(manager->findTask(id))->isVerified(); });
      EXPECT_TRUE(verified);
    } else {
      // The bad hash piece is refused, fetched again and refused again: two failed
      // checks, and the task is still not complete after them.
      ASSERT_TRUE(test::waitFor([&] { return failedChecks.count() >= 2; }, std::chrono::seconds(60)));
      EXPECT_NE(status(id).state, TASK_STATE_COMPLETE);
      bool verified = true;
      onLoop([&] { verified = static_cast<DownloadTask*>(manager->findTask(id))->isVerified(); });
      EXPECT_FALSE(verified);
    }
    manager->removeTask(id);
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The final check reads each hash piece through a digest that waits until the
// test lets it go.
std::atomic<bool> digestLetGo{false};
std::atomic<int> digestsStarted{0};
uint8_t* waitingDigest(FILE* file, int64_t offset, int32_t length) {
  digestsStarted++;
  while (!digestLetGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return hash_file_range(file, offset, length);
}

TEST_F(DownloadTaskTest, AFinalCheckThatIsGivenUpDoesNotHoldTheLoop) {
  digestLetGo = false;
  digestsStarted = 0;
  DownloadTask::setRangeDigest(waitingDigest);
  std::vector<uint8_t> hashes = test::pieceHashesOf(options.file, 1 << 20);
  options.delayMicros = 200000;
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", downloads.path(), "given-up.bin", "");
  manager->startTask(id);
  DownloadTask* task = nullptr;
  ASSERT_TRUE(test::waitFor([&] {
    onLoop([&] {
      auto* found = static_cast<DownloadTask*>(manager->findTask(id));
      if (found && found->getTotalLength() > 0) {
        found->setPieceHashes(1 << 20, hashes);
        options.delayMicros = 0;
        task = found;
      }
    });
    return task != nullptr;
  }));
  ASSERT_TRUE(test::waitFor([] { return digestsStarted.load() > 0; }, std::chrono::seconds(60)));
  // A source answers with the whole file while the check runs: the task drops what
  // it holds, and the check with it, and the loop goes on serving meanwhile.
  test::TimerRecord timers;
  BasePeerConnection* stream = nullptr;
  onLoop([&] { stream = new test::TestConnection(nullptr, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(&timers)); });
  struct Handover {
    DownloadTask* task;
    BasePeerConnection* stream;
    std::atomic<bool> taken{false};
    std::atomic<bool> served{false};
  } handover{task, stream};
  DownloadLocalServer* loop = manager->getLocalServer();
  ASSERT_TRUE(loop->post(
      [](void* argument) {
        auto* record = static_cast<Handover*>(argument);
        record->taken = record->task->takeWholeFileStream(record->stream, "", "");
      },
      &handover));
  ASSERT_TRUE(loop->post([](void* argument) { static_cast<Handover*>(argument)->served = true; }, &handover));
  bool served = test::waitFor([&] { return handover.served.load(); }, std::chrono::seconds(10));
  digestLetGo = true;
  ASSERT_TRUE(test::waitFor([&] { return handover.served.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(served) << "the loop waited for the check it gave up";
  EXPECT_TRUE(handover.taken.load());
  // The check given up says nothing about the download: the file is fetched again,
  // checked again, and only then complete.
  TaskStatus fresh = status(id);
  EXPECT_NE(fresh.state, TASK_STATE_COMPLETE);
  onLoop([&] {
    task->endWholeFileStream(stream);
    delete stream;
  });
  ASSERT_EQ(waitForEnd(id), TASK_STATE_COMPLETE);
  bool verified = false;
  onLoop([&] { verified = static_cast<DownloadTask*>(manager->findTask(id))->isVerified(); });
  EXPECT_TRUE(verified);
  EXPECT_EQ(test::sha1OfFile(downloads.file("given-up.bin")), test::sha1OfFile(options.file));
  DownloadTask::setRangeDigest(nullptr);
  manager->removeTask(id);
}

TEST_F(DownloadTaskTest, AnEmptyFileCompletesAtOnce) {
  int id = manager->addEd2kTask("ed2k://|file|empty.bin|0|0123456789ABCDEF0123456789ABCDEF|/", downloads.path(), "", "");
  ASSERT_GE(id, 1000);
  manager->startTask(id);
  EXPECT_EQ(waitForEnd(id), TASK_STATE_COMPLETE);
  struct stat info {};
  ASSERT_EQ(stat(downloads.file("empty.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST_F(DownloadTaskTest, ARecheckThatCannotReadTheFileFails) {
  // The file is deleted while the download runs: writes go on into the open file,
  // but the finished download cannot be read back for its check. Larger than the
  // write cache, so the file exists long before the end.
  options.file = test::writeRandomFile(files.file("large.bin"), 12 * 1000 * 1000, 5);
  std::vector<uint8_t> hashes = test::pieceHashesOf(options.file, 1 << 20);
  options.delayMicros = 300000;  // the file exists for seconds before the end
  int id = manager->addUrlTask("http://127.0.0.1:1/source.bin", downloads.path(), "vanishing.bin", "");
  manager->startTask(id);
  bool hashed = false;
  ASSERT_TRUE(test::waitFor([&] {
    test::onLoop([&] {
      auto* task = static_cast<DownloadTask*>(manager->findTask(id));
      if (task && task->getTotalLength() > 0) {
        task->setPieceHashes(1 << 20, hashes);
        hashed = true;
      }
    });
    return hashed;
  }));
  // Gone once the download has written into it (the empty file made before is
  // made again when it goes).
  ASSERT_TRUE(test::waitFor([&] { return status(id).completedLength > 0; }));
  ASSERT_EQ(unlink(downloads.file("vanishing.bin").c_str()), 0);
  EXPECT_EQ(waitForEnd(id), TASK_STATE_STOPPED);
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
