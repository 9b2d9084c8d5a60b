// The saved piece state on resume: it counts only for the download it belongs to
// and only for what its file still holds; it is saved only once the file's bytes
// are on the disk. And what a task reports while it runs or when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/state_writer.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/task_log.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::FixtureSourceFactory;
using test::FixtureSourceOptions;
using test::onLoop;

constexpr uint64_t kSize = 5 * 1000 * 1000 + 123;
constexpr int kHashPiece = 1 << 20;

using test::TaskLog;

size_t linesAbout(int id, const std::string& part) { return TaskLog::linesAbout(id, part); }

std::atomic<int> syncCalls{0};
int countingSync(int fd) {
  syncCalls++;
  return ::fdatasync(fd);
}
int failingSync(int) {
  syncCalls++;
  errno = EIO;
  return -1;
}

// Calls of futimens made by the engine; the call itself goes on to the kernel.
std::atomic<int> futimensCalls{0};

}  // namespace
}  // namespace nimbrel

extern "C" int futimens(int fd, const struct timespec times[2]) {
  nimbrel::futimensCalls++;
  return static_cast<int>(syscall(SYS_utimensat, fd, nullptr, times, 0));
}

namespace nimbrel {
namespace {

// What the state writer's thread asks of SQLite, seen through a trace on every
// connection opened while it is installed.
struct WriterTrace {
  std::mutex mutex;
  std::thread::id writer;
  int opens = 0;             // connections the writer opened
  int schemaStatements = 0;  // create table / column checks the writer ran
  int stateRows = 0;         // piece state rows the writer wrote
  int rowsOutsideTransaction = 0;
};
WriterTrace* writerTrace = nullptr;

int onTracedStatement(unsigned, void*, void* statement, void* text) {
  std::lock_guard<std::mutex> lock(writerTrace->mutex);
  if (std::this_thread::get_id() != writerTrace->writer) return 0;
  std::string sql = static_cast<const char*>(text);
  if (sql.rfind("create table", 0) == 0 || sql.find("pragma_table_info") != std::string::npos)
    writerTrace->schemaStatements++;
  if (sql.rfind("replace into DOWNLOAD_BITFIELD", 0) == 0) {
    writerTrace->stateRows++;
    if (sqlite3_get_autocommit(sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement))))
      writerTrace->rowsOutsideTransaction++;
  }
  return 0;
}

int traceConnection(sqlite3* db, const char**, const void*) {
  if (!writerTrace) return SQLITE_OK;
  {
    std::lock_guard<std::mutex> lock(writerTrace->mutex);
    if (std::this_thread::get_id() == writerTrace->writer) writerTrace->opens++;
  }
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onTracedStatement, nullptr);
  return SQLITE_OK;
}

// A connection of the test's own.
class Database {
 public:
  explicit Database(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Database() { sqlite3_close(db); }
  operator sqlite3*() const { return db; }

 private:
  sqlite3* db = nullptr;
};

class DownloadTaskStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir data;
    EngineConfig::getInstance()->setDataDir(data.path());
    TaskLog::collect();
  }
  void SetUp() override {
    options.file = test::writeRandomFile(files.file("source.bin"), kSize, 42);
    DownloadTask::setConnectionFactory(&factory);
    syncCalls = 0;
  }
  void TearDown() override {
    test::onLoop([] {});
    DownloadTask::setConnectionFactory(nullptr);
    DownloadTask::setFileSync(nullptr);
  }

  DownloadTask* task(int id) {
    DownloadTask* found = nullptr;
    onLoop([&] { found = dynamic_cast<DownloadTask*>(manager->findTask(id)); });
    return found;
  }
  uint64_t received(int id) {
    uint64_t bytes = 0;
    onLoop([&] {
      if (auto* found = dynamic_cast<DownloadTask*>(manager->findTask(id))) bytes = found->getDownloaded();
    });
    return bytes;
  }
  TaskStatus status(int id) {
    TaskStatus s;
    EXPECT_EQ(manager->getTaskStatus(id, &s), 0);
    return s;
  }
  void giveHashes(int id, const std::vector<uint8_t>& hashes) {
    ASSERT_TRUE(test::waitFor([&] {
      bool given = false;
      onLoop([&] {
        auto* found = dynamic_cast<DownloadTask*>(manager->findTask(id));
        if (found && found->getTotalLength() > 0) {
          found->setPieceHashes(kHashPiece, hashes);
          given = true;
        }
      });
      return given;
    }));
  }
  // Starts a slow download of url into name and stops it (the stop saves its
  // state) once about half of it has arrived. The source serves at most about 60%
  // of the file meanwhile: the download cannot end before the stop, however late the
  // test thread runs.
  void downloadHalf(const std::string& url, const std::string& name, const std::vector<uint8_t>* hashes = nullptr) {
    options.delayMicros = 20000;
    options.serveLimit = options.bytesServed + kSize * 6 / 10;
    int id = manager->addUrlTask(url, downloads.path(), name, "");
    manager->startTask(id);
    if (hashes) giveHashes(id, *hashes);
    ASSERT_TRUE(test::waitFor([&] { return received(id) >= kSize / 2; }));
    manager->removeTask(id);
    onLoop([] {});
    DownloadTask::waitForSavedStates();
    options.delayMicros = 0;
    options.serveLimit = UINT64_MAX;
  }
  // Runs url into name to its end; returns the final state.
  int downloadAll(const std::string& url, const std::string& name) {
    int id = manager->addUrlTask(url, downloads.path(), name, "");
    manager->startTask(id);
    int state = test::waitForTaskEnd(id);
    lastId = id;
    manager->removeTask(id);
    onLoop([] {});
    DownloadTask::waitForSavedStates();
    return state;
  }
  SavedPieceState saved(const std::string& name) {
    SavedPieceState state;
    EXPECT_EQ(db_load_piece_state(&state, downloads.file(name), EngineConfig::getInstance()->getDatabasePath()), 1);
    return state;
  }

  test::TempDir files, downloads;
  FixtureSourceOptions options;
  FixtureSourceFactory factory{&options};
  EngineManager* manager = EngineManager::getInstance();
  int lastId = 0;
};

int countBits(const std::string& bits) {
  int n = 0;
  for (unsigned char c : bits) n += __builtin_popcount(c);
  return n;
}

TEST_F(DownloadTaskStateTest, ResumeOfAnUntouchedFileFetchesOnlyWhatIsMissing) {
  const std::string url = "http://127.0.0.1:1/a.bin";
  downloadHalf(url, "kept.bin");
  SavedPieceState state = saved("kept.bin");
  EXPECT_EQ(state.url, url);
  EXPECT_EQ(state.totalLength, static_cast<int64_t>(kSize));
  int claimed = countBits(state.bits);
  ASSERT_GT(claimed, 0);
  uint64_t before = options.bytesServed.load();
  ASSERT_EQ(downloadAll(url, "kept.bin"), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("kept.bin")), test::sha1OfFile(options.file));
  EXPECT_LE(options.bytesServed.load() - before, kSize - static_cast<uint64_t>(claimed) * 16384 + 6u * 128 * 16384);
}

TEST_F(DownloadTaskStateTest, AChangedFileIsNeverReportedComplete) {
  // Without piece hashes nothing of a changed file can be trusted.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const std::vector<Case> cases = {
      {"truncated to 0", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
      {"truncated to 1 MB", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 1000000), 0); }},
      {"overwritten in place",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         std::string zeros(100000, '\0');
         ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("changed-") + std::to_string(&c - cases.data()) + ".bin";
    const std::string url = "http://127.0.0.1:1/" + name;
    downloadHalf(url, name);
    ASSERT_GT(countBits(saved(name).bits), 0);
    c.change(downloads.file(name));
    ASSERT_EQ(downloadAll(url, name), TASK_STATE_COMPLETE);
    EXPECT_EQ(test::sha1OfFile(downloads.file(name)), test::sha1OfFile(options.file));
    EXPECT_EQ(linesAbout(lastId, "was changed since its state was saved"), 1u);
  }
}

TEST_F(DownloadTaskStateTest, WithPieceHashesAChangedFileKeepsWhatChecksOut) {
  const std::string url = "http://127.0.0.1:1/hashed.bin";
  std::vector<uint8_t> hashes = test::pieceHashesOf(options.file, kHashPiece);
  downloadHalf(url, "hashed.bin", &hashes);
  int claimed = countBits(saved("hashed.bin").bits);
  ASSERT_GT(claimed, 64);
  // One byte of the first hash piece changed in place.
  int fd = ::open(downloads.file("hashed.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "\xFF\x00\xFF", 3, 1000), 3);
  ::close(fd);
  int id = manager->addUrlTask(url, downloads.path(), "hashed.bin", "");
  manager->startTask(id);
  // The pieces within the file are kept from the start (new ones reach the file
  // only with the first flush of the write cache, seconds later)...
  uint64_t kept = 0;
  ASSERT_TRUE(test::waitFor([&] {
    TaskStatus s;
    if (manager->getTaskStatus(id, &s) == 0) kept = s.completedLength;
    return kept > 0;
  }));
  EXPECT_GE(kept, static_cast<uint64_t>(claimed - 1) * 16384);
  // ...and the changed one is caught by the check before the end.
  ASSERT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);
  bool verified = false;
  onLoop([&] { verified = static_cast<DownloadTask*>(manager->findTask(id))->isVerified(); });
  EXPECT_TRUE(verified);
  manager->removeTask(id);
  onLoop([] {});
  EXPECT_EQ(test::sha1OfFile(downloads.file("hashed.bin")), test::sha1OfFile(options.file));
  EXPECT_EQ(linesAbout(id, "its pieces are checked again"), 1u);
}

TEST_F(DownloadTaskStateTest, AStateOfAnotherDownloadAtThePathIsNotUsed) {
  // The same name for other content: another link of the same size (whose file
  // stays as it is: download_task_target_test), and the same link now of another
  // size.
  std::string first = options.file;
  downloadHalf("http://127.0.0.1:1/first/file.bin", "file.bin");
  const std::string part = test::readFile(downloads.file("file.bin"));
  options.file = test::writeRandomFile(files.file("other.bin"), kSize, 77);
  ASSERT_EQ(downloadAll("http://127.0.0.1:1/second/file.bin", "file.bin"), TASK_STATE_STOPPED);
  EXPECT_TRUE(test::readFile(downloads.file("file.bin")) == part);
  EXPECT_EQ(linesAbout(lastId, "belongs to a download of another link"), 1u);

  options.file = first;
  downloadHalf("http://127.0.0.1:1/sized.bin", "sized.bin");
  options.file = test::writeRandomFile(files.file("shorter.bin"), kSize - 20000, 78);
  ASSERT_EQ(downloadAll("http://127.0.0.1:1/sized.bin", "sized.bin"), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("sized.bin")), test::sha1OfFile(options.file));
  EXPECT_EQ(linesAbout(lastId, "belongs to a download of another size"), 1u);

  // A state saved by an older build says nothing of its download: not used either
  // (and its file is not this download's, so the download starts afresh elsewhere).
  options.file = first;
  ASSERT_EQ(db_save_bitfield(reinterpret_cast<const uint8_t*>(std::string(40, '\xFF').data()), 40, 0,
                             downloads.file("old.bin"), EngineConfig::getInstance()->getDatabasePath()),
            0);
  ASSERT_EQ(downloadAll("http://127.0.0.1:1/old.bin", "old.bin"), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("old.bin")), test::sha1OfFile(options.file));
}

TEST_F(DownloadTaskStateTest, SavesShareOneConnectionAndEachIsOneTransaction) {
  // A database of its own, so that the writer opens it while the trace is on.
  test::TempDir data;
  const std::string previousData = EngineConfig::getInstance()->getDataDir();
  EngineConfig::getInstance()->setDataDir(data.path());
  WriterTrace trace;
  StateWriter::instance().submit([&] { trace.writer = std::this_thread::get_id(); });
  DownloadTask::waitForSavedStates();
  writerTrace = &trace;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
  const std::vector<uint8_t> hashes = test::pieceHashesOf(options.file, kHashPiece);
  downloadHalf("http://127.0.0.1:1/one.bin", "one.bin", &hashes);
  downloadHalf("http://127.0.0.1:1/two.bin", "two.bin");
  ASSERT_EQ(downloadAll("http://127.0.0.1:1/two.bin", "two.bin"), TASK_STATE_COMPLETE);

  // The reads of a resume neither wait for the saves nor hold them up.
  Database reader(EngineConfig::getInstance()->getDatabasePath());
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; select count(*) from DOWNLOAD_BITFIELD;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  db_set_busy_timeout_ms(200);
  downloadHalf("http://127.0.0.1:1/three.bin", "three.bin");
  db_set_busy_timeout_ms(5000);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_GT(countBits(saved("three.bin").bits), 0);

  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
  writerTrace = nullptr;
  EngineConfig::getInstance()->setDataDir(previousData);
  EXPECT_EQ(trace.opens, 1);
  EXPECT_LE(trace.schemaStatements, 16) << "the tables are checked once, not at every save";
  EXPECT_GE(trace.stateRows, 4);
  EXPECT_EQ(trace.rowsOutsideTransaction, 0);
}

TEST_F(DownloadTaskStateTest, WritesLeaveTheFileTimeAlone) {
  // Many runs written (the write cache is a third of the file): the time is set once,
  // when the task stops, not after each write.
  const std::string url = "http://127.0.0.1:1/timed.bin";
  options.file = test::writeRandomFile(files.file("large.bin"), 24 * 1000 * 1000, 5);
  futimensCalls = 0;
  ASSERT_EQ(downloadAll(url, "timed.bin"), TASK_STATE_COMPLETE);
  EXPECT_LE(futimensCalls.load(), 1);
  EXPECT_EQ(test::sha1OfFile(downloads.file("timed.bin")), test::sha1OfFile(options.file));
  // The state saved at the stop describes the file as it is.
  struct stat info {};
  ASSERT_EQ(::stat(downloads.file("timed.bin").c_str(), &info), 0);
  SavedPieceState state = saved("timed.bin");
  EXPECT_EQ(state.fileModified, int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec);
  EXPECT_EQ(state.writtenUntil, -1);
}

TEST_F(DownloadTaskStateTest, TheFileIsOnTheDiskBeforeItsStateIsSaved) {
  // A flush that fails keeps the state from claiming the pieces.
  DownloadTask::setFileSync(failingSync);
  downloadHalf("http://127.0.0.1:1/unsafe.bin", "unsafe.bin");
  EXPECT_GT(syncCalls.load(), 0);
  SavedPieceState state;
  int found = db_load_piece_state(&state, downloads.file("unsafe.bin"), EngineConfig::getInstance()->getDatabasePath());
  EXPECT_TRUE(found == 0 || countBits(state.bits) == 0) << countBits(state.bits) << " pieces claimed";

  DownloadTask::setFileSync(countingSync);
  syncCalls = 0;
  downloadHalf("http://127.0.0.1:1/safe.bin", "safe.bin");
  EXPECT_GT(syncCalls.load(), 0);
  EXPECT_GT(countBits(saved("safe.bin").bits), 0);
}

// A download that finished leaves the engine's end nothing to wait for, however
// long the state writer takes: its saves, and the removal of piece hashes kept
// under its path from before, go on in the background.
TEST_F(DownloadTaskStateTest, AFinishedDownloadLeavesTheEnginesEndNothingToWaitFor) {
  // The writer is held until the end of the test: everything the download hands
  // over waits behind this job, which the end itself does not wait for.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  StateWriter::instance().submit(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return released; });
      },
      false);
  int id = manager->addUrlTask("http://127.0.0.1:1/finished.bin", downloads.path(), "finished.bin", "");
  manager->startTask(id);
  EXPECT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);

  std::atomic<bool> waited{false};
  std::thread end([&] {
    StateWriter::instance().waitForShutdown();
    waited = true;
  });
  bool ended = test::waitFor([&] { return waited.load(); }, std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  end.join();
  EXPECT_TRUE(ended) << "the engine's end waits for the state writer";
  manager->removeTask(id);
  onLoop([] {});
  DownloadTask::waitForSavedStates();
  EXPECT_EQ(test::sha1OfFile(downloads.file("finished.bin")), test::sha1OfFile(options.file));
}

TEST_F(DownloadTaskStateTest, ProgressCountsOnlyWhatIsInTheFile) {
  // The file may not grow past 1 MB (ulimit -f): the download fails, says why
  // once, and its progress is what reached the file.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 1000000;
  options.delayMicros = 1000;
  int id = manager->addUrlTask("http://127.0.0.1:1/big.bin", downloads.path(), "big.bin", "");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  manager->startTask(id);
  uint64_t largestReport = 0;
  int state = -1;
  test::waitFor([&] {
    TaskStatus s;
    if (manager->getTaskStatus(id, &s) != 0) return false;
    largestReport = std::max(largestReport, s.completedLength);
    state = s.state;
    return state == TASK_STATE_STOPPED || state == TASK_STATE_COMPLETE;
  });
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(state, TASK_STATE_STOPPED);
  EXPECT_LE(largestReport, 1000000u);
  EXPECT_LE(status(id).completedLength, 1000000u);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_FILE_TOO_LARGE);
  EXPECT_EQ(linesAbout(id, "File too large"), 1u);
  manager->removeTask(id);
}

TEST_F(DownloadTaskStateTest, APieceThatKeepsFailingItsHashEndsTheTask) {
  std::vector<uint8_t> hashes = test::pieceHashesOf(options.file, kHashPiece);
  hashes[2 * 8] ^= 0xFF;  // hash piece 2 can never match
  options.delayMicros = 20000;
  options.serveLimit = kSize / 2;  // the download cannot end before it has the hashes
  int id = manager->addUrlTask("http://127.0.0.1:1/wrong.bin", downloads.path(), "wrong.bin", "");
  manager->startTask(id);
  giveHashes(id, hashes);
  options.serveLimit = UINT64_MAX;
  EXPECT_EQ(test::waitForTaskEnd(id), TASK_STATE_STOPPED);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_BAD_PIECE);
  EXPECT_EQ(linesAbout(id, "piece 2 of"), 1u);
  EXPECT_EQ(linesAbout(id, "failed its hash check 3 times"), 1u);
  manager->removeTask(id);
}

TEST_F(DownloadTaskStateTest, ANewVersionOfTheFileStartsTheDownloadOver) {
  std::string second = test::writeRandomFile(files.file("second.bin"), kSize, 43);
  options.delayMicros = 20000;
  options.serveLimit = kSize / 2;  // the first version cannot be complete before it changes
  int id = manager->addUrlTask("http://127.0.0.1:1/versions.bin", downloads.path(), "versions.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return received(id) >= kSize / 3; }));
  // The server now has another file of the same size.
  onLoop([&] {
    options.file = second;
    options.delayMicros = 0;
    options.serveLimit = UINT64_MAX;
    task(id)->restartForNewContent("\"second\"", kSize);
  });
  ASSERT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);
  int changes = 0;
  onLoop([&] { changes = task(id)->getContentChanges(); });
  EXPECT_EQ(changes, 1);
  manager->removeTask(id);
  onLoop([] {});
  DownloadTask::waitForSavedStates();
  EXPECT_EQ(test::sha1OfFile(downloads.file("versions.bin")), test::sha1OfFile(second));
  EXPECT_EQ(saved("versions.bin").validator, "\"second\"");
  EXPECT_EQ(linesAbout(id, "downloading it again"), 1u);
}

TEST_F(DownloadTaskStateTest, AFileThatKeepsChangingEndsTheTask) {
  // Each version of the file can be served only in part: the download cannot end
  // before the next change.
  options.delayMicros = 50000;
  options.serveLimit = kSize / 4;
  int id = manager->addUrlTask("http://127.0.0.1:1/restless.bin", downloads.path(), "restless.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return received(id) > 0; }));
  for (int change = 1; change <= DownloadTask::kMaxContentChanges; ++change) {
    onLoop([&] {
      options.serveLimit = options.bytesServed + kSize / 4;
      task(id)->restartForNewContent("v" + std::to_string(change), kSize);
    });
    ASSERT_TRUE(test::waitFor([&] {
      int seen = 0;
      onLoop([&] { seen = task(id)->getContentChanges(); });
      return seen == change;
    }));
  }
  onLoop([&] { task(id)->restartForNewContent("once more", kSize); });
  EXPECT_EQ(test::waitForTaskEnd(id), TASK_STATE_STOPPED);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_CONTENT_CHANGED);
  manager->removeTask(id);

  // A new version of another size cannot continue this download.
  options.serveLimit = options.bytesServed + kSize / 4;
  id = manager->addUrlTask("http://127.0.0.1:1/resized.bin", downloads.path(), "resized.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return received(id) > 0; }));
  onLoop([&] { task(id)->restartForNewContent("bigger", kSize + 1); });
  EXPECT_EQ(test::waitForTaskEnd(id), TASK_STATE_STOPPED);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_CONTENT_CHANGED);
  manager->removeTask(id);
  onLoop([] {});
}

}  // namespace
}  // namespace nimbrel
