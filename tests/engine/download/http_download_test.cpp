// End to end: plain and https links through the engine manager, and a download
// that resumes after its process was killed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine/common/engine_config.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_task.h"
#include "engine/download/http_tls.h"
#include "tests/engine/download/database_file_rows.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/engine/download/task_log.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

constexpr int64_t kMiB = 1048576;

// How often pwritev (how the engine writes a download's pieces) was called and the
// most bytes one call wrote; the call itself goes on to the kernel.
std::atomic<int> pieceWrites{0};
std::atomic<size_t> longestWrite{0};
// How often a file was asked to be written out to the disk ahead of a flush
// (sync_file_range); the call itself goes on to the kernel.
std::atomic<int> writeOutRequests{0};

}  // namespace
}  // namespace nimbrel::test

extern "C" int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  ++nimbrel::test::writeOutRequests;
  return static_cast<int>(syscall(SYS_sync_file_range, fd, offset, bytes, flags));
}

extern "C" ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
  ++nimbrel::test::pieceWrites;
  size_t longest = nimbrel::test::longestWrite.load();
  while (bytes > longest && !nimbrel::test::longestWrite.compare_exchange_weak(longest, bytes)) {
  }
  return syscall(SYS_pwritev, fd, parts, count, static_cast<unsigned long>(offset), 0UL);
}

namespace nimbrel::test {
namespace {

TEST(HttpDownload, FiftyMegabytesFromAFastAndASlowServer) {
  // The probe asks for more than the file: its answer is read on as a stream. From
  // a fast server that stream alone is quicker than any other answer could be, so
  // the others leave it the file; a server that gives each connection 2 MB/s (less
  // than a client under a sanitizer on a busy machine still reads) makes the
  // others take its far groups, and the stream stops where it meets them.
  // Either way every byte is served about once, and the bodies go from the sockets
  // into the file without being read in: written from the engine are only the
  // bytes that came with an answer's head.
  TempDir files;
  writeRandomFile(files.file("big.bin"), 50 * 1000 * 1000, 31);
  for (const char* limit : {"", "limit_rate 2m;"}) {
    SCOPED_TRACE(*limit ? limit : "no limit");
    TempDir folder;
    NginxServer::Options options(files.path(), limit);
    NginxServer nginx(options);
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    pieceWrites = 0;
    writeOutRequests = 0;
    TaskStatus status = downloadUrl(nginx.url("/big.bin"), folder.path(), "big.bin");
    ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
    EXPECT_EQ(sha1OfFile(folder.file("big.bin")), sha1OfFile(files.file("big.bin")));
    if (*limit) {
      EXPECT_GE(nginx.requestCount(), 10) << "the slow stream's groups were left to it";
    }
    // What was on its way to the stream when it met another connection's group
    // (the socket buffers of both ends, several MiB on a loaded machine, whose
    // stream is slower) is dropped once; a stream read on over groups others also
    // fetch would waste up to its whole 48 MiB lead.
    EXPECT_LE(nginx.bytesServed(), 50u * 1000 * 1000 + 16 * kMiB);
    EXPECT_LT(pieceWrites.load(), 50) << "writes of bodies read into the engine";
    // The file reaches the disk through the flushes of its saves and the kernel's
    // own writeback: a write-out asked for while the download runs fills the disk's
    // queue, behind which the engine's small commits (a claim, the state at the
    // end) then wait.
    DownloadTask::waitForSavedStates();
    EXPECT_EQ(writeOutRequests.load(), 0);
  }
}

TEST(HttpDownload, AFileTheProbesAnswerHoldsIsOneRequestOnOneConnection) {
  // The probe's answer brings the whole file: no other connection is opened, before
  // the size is known or after, and no byte is asked for twice.
  TempDir files;
  for (int64_t size : {kMiB, kMiB + 5}) {
    SCOPED_TRACE(size);
    writeRandomFile(files.file("small.bin"), size, 33);
    TempDir folder;
    NginxServer nginx(NginxServer::Options(files.path()));
    ASSERT_TRUE(nginx.started()) << nginx.errorLog();
    TaskStatus status = downloadUrl(nginx.url("/small.bin"), folder.path(), "small.bin");
    ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
    EXPECT_EQ(sha1OfFile(folder.file("small.bin")), sha1OfFile(files.file("small.bin")));
    std::vector<NginxServer::LoggedRequest> requests = nginx.loggedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().range, "bytes=0-54525951");
    EXPECT_EQ(nginx.bytesServed(), static_cast<uint64_t>(size));
  }
}

TEST(HttpDownload, AWaiterIsWokenAsTheDownloadChangesState) {
  // The state changes (started, complete) wake the caller of waitForStatusChange;
  // its deadline, far away, is never what ends a wait.
  TempDir files, folder;
  writeRandomFile(files.file("w.bin"), kMiB, 34);
  NginxServer nginx(NginxServer::Options(files.path()));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  EngineManager* manager = EngineManager::getInstance();
  uint64_t changes = manager->waitForStatusChange(0, std::chrono::steady_clock::now());
  int id = manager->addUrlTask(nginx.url("/w.bin"), folder.path(), "w.bin", "");
  manager->startTask(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  TaskStatus status;
  while (manager->getTaskStatus(id, &status) != 0 || status.state != TASK_STATE_COMPLETE) {
    ASSERT_NE(status.state, TASK_STATE_STOPPED);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no state change woke the waiter";
    changes = manager->waitForStatusChange(changes, deadline);
  }
  manager->removeTask(id);
  EXPECT_EQ(sha1OfFile(folder.file("w.bin")), sha1OfFile(files.file("w.bin")));
}

TEST(HttpDownload, AFileSystemThatTakesNoBytesFromAPipeGetsThemWritten) {
  // The first bodies moved towards the file are read back from the pipe and
  // written (no write fails, no piece is fetched again); the later ones are read
  // in as over https.
  TaskLog::collect();
  TempDir files, folder;
  writeRandomFile(files.file("f.bin"), 9 * kMiB + 7, 32);
  NginxServer::Options options;
  options.root = files.path();
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  DownloadTask::setPipeWritesRefused(true);
  TaskStatus status = downloadUrl(nginx.url("/f.bin"), folder.path(), "f.bin");
  DownloadTask::setPipeWritesRefused(false);
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file("f.bin")), sha1OfFile(files.file("f.bin")));
  EXPECT_EQ(TaskLog::linesWith("could not be written"), 0u);
}

TEST(HttpDownload, ALinkNamedLongerThanTheFileSystemHoldsCompletesUnderItsCutName) {
  // The link's last segment is 300 bytes (a file system holds 255); nginx serves it
  // from a short file. The download completes byte-identical under the name cut on
  // a character boundary, its extension kept.
  TempDir files;
  writeRandomFile(files.file("short.bin"), 3 * 1048576 + 3, 12);
  NginxServer::Options options;
  options.root = files.path();
  options.extraLocations = "    location /long/ { rewrite ^ /short.bin break; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  std::string name, segment, fitted;
  for (int i = 0; i < 98; ++i) {
    name += "\xE4\xB8\xAD";  // "中"
    segment += "%E4%B8%AD";
    if (i < 83) fitted += "\xE4\xB8\xAD";
  }
  name += "ab.mkv";  // 300 bytes
  segment += "ab.mkv";
  fitted += ".mkv";  // 253 bytes: one more character would pass 255
  TempDir folder;
  TaskStatus result = downloadUrl(nginx.url("/long/" + segment), folder.path(), name);
  ASSERT_EQ(result.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file(fitted)), sha1OfFile(files.file("short.bin")));
}

class HttpsDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempDir();
    certificates = new TestCertificates(folder->path());
    writeRandomFile(folder->file("s.bin"), 3 * kMiB + 5, 41);
    EngineConfig::getInstance()->extraCaFile = certificates->caFile;
  }
  static void TearDownTestSuite() {
    EngineConfig::getInstance()->extraCaFile.clear();
    delete certificates;
    delete folder;
  }
  // Downloads s.bin from an https nginx with the given certificate; the end state.
  int fetchWith(const std::string& certificate, const std::string& key, const std::string& host) {
    NginxServer::Options options;
    options.root = folder->path();
    options.tls = true;
    options.certificateFile = certificate;
    options.keyFile = key;
    NginxServer nginx(options);
    EXPECT_TRUE(nginx.started()) << nginx.errorLog();
    TempDir target;
    std::string url = "https://" + host + ":" + std::to_string(nginx.port()) + "/s.bin";
    TaskStatus status = downloadUrl(url, target.path(), "s.bin");
    if (status.state == TASK_STATE_COMPLETE) {
      EXPECT_EQ(sha1OfFile(target.file("s.bin")), sha1OfFile(folder->file("s.bin")));
    }
    return status.state;
  }
  static TempDir* folder;
  static TestCertificates* certificates;
};
TempDir* HttpsDownload::folder = nullptr;
TestCertificates* HttpsDownload::certificates = nullptr;

TEST_F(HttpsDownload, TrustedCertificateForTheAddress) {
  ASSERT_TRUE(certificates->ok);
  EXPECT_EQ(fetchWith(certificates->certificateFile, certificates->keyFile, "127.0.0.1"), TASK_STATE_COMPLETE);
}

TEST_F(HttpsDownload, TheTrustStoreIsReadOnceAndSessionsAreResumed) {
  // 20 MiB: five groups, so several connections make their own TLS connection.
  ASSERT_TRUE(certificates->ok);
  writeRandomFile(folder->file("t.bin"), 20 * kMiB + 3, 43);
  NginxServer::Options options;
  options.root = folder->path();
  options.tls = true;
  options.certificateFile = certificates->certificateFile;
  options.keyFile = certificates->keyFile;
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  (void)http_tls_shared_context();
  const int builds = http_tls_context_builds();
  const int resumed = http_tls_resumed_handshakes();
  TempDir target;
  longestWrite = 0;
  TaskStatus status = downloadUrl(nginx.url("/t.bin"), target.path(), "t.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(target.file("t.bin")), sha1OfFile(folder->file("t.bin")));
  EXPECT_EQ(http_tls_context_builds(), builds);
  EXPECT_GE(http_tls_resumed_handshakes() - resumed, 3);
  // Decrypted bytes reach the file in runs of pieces as read, not piece by piece
  // from 16 KiB records (each then gathered in a piece buffer first). How long the
  // runs are depends on how much each read finds waiting (less on a busy machine),
  // but a run of several pieces always occurs over 20 MiB.
  EXPECT_GE(longestWrite.load(), 4u * 16 * 1024) << "writes of single 16 KiB pieces";
}

TEST_F(HttpsDownload, CertificateForAnotherHostFails) {
  ASSERT_TRUE(certificates->ok);
  EXPECT_EQ(fetchWith(certificates->wrongHostCertificateFile, certificates->wrongHostKeyFile, "127.0.0.1"),
            TASK_STATE_STOPPED);
}

TEST_F(HttpsDownload, UntrustedCertificateFails) {
  ASSERT_TRUE(certificates->ok);
  EXPECT_EQ(fetchWith(certificates->untrustedCertificateFile, certificates->untrustedKeyFile, "127.0.0.1"),
            TASK_STATE_STOPPED);
}

pid_t startFetch(const std::string& url, const std::string& folder, const std::string& data) {
  std::string program = fetchProgram();
  pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), "nimbrel-fetch", url.c_str(), folder.c_str(), data.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// Pieces claimed by the committed state of path; 0 when there is none.
int claimedPieces(const std::string& path, const std::string& database) {
  SavedPieceState state;
  if (db_load_piece_state(&state, path, database) != 1) return 0;
  int pieces = 0;
  for (unsigned char c : state.bits) pieces += __builtin_popcount(c);
  return pieces;
}

TEST(HttpDownload, ResumesAfterTheDriverWasKilled) {
  ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
  TempDir files, folder, data;
  const uint64_t size = 24 * kMiB + 321;
  writeRandomFile(files.file("r.bin"), size, 51);
  NginxServer::Options options;
  options.root = files.path();
  // Slow until the flag file exists: both runs fetch the same link, as a resume must.
  options.extraLocations = "    location /slow/ { alias " + files.path() + "/; limit_rate 128k; if (-f " +
                           files.path() + "/fast) { set $limit_rate 0; } }\n"
                           "    location = /connections { stub_status; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();

  // Killed once a committed save claims 4 MiB of the file (saves come every 5 s;
  // a reader sees only committed states), however slowly the run started.
  pid_t child = startFetch(nginx.url("/slow/r.bin"), folder.path(), data.path());
  const std::string database = data.file("nimbrel_download.db");
  const std::string target = folder.file("r.bin");
  const int wanted = static_cast<int>(4 * kMiB / DownloadTask::kPieceLength);
  int claimed = 0;
  const bool saved = waitFor(
      [&] {
        claimed = claimedPieces(target, database);
        return claimed >= wanted;
      },
      std::chrono::seconds(120));
  kill(child, SIGKILL);
  int result = 0;
  waitpid(child, &result, 0);
  ASSERT_TRUE(saved) << claimed << " pieces claimed";
  // nginx logs a request before it closes its connection, and notices a killed
  // client only when it next writes (rate-limited ones wait a while): what the
  // first run was served is read once only the status request is connected.
  const bool settled = waitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return curlGet(nginx.url("/connections")).body.rfind("Active connections: 1 ", 0) == 0;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(settled) << curlGet(nginx.url("/connections")).body;
  const uint64_t servedBefore = nginx.bytesServed("r.bin");
  ASSERT_GT(servedBefore, 0u);

  // The rerun takes the saved state and fetches only what is missing.
  writeRandomFile(files.file("fast"), 1, 1);
  child = startFetch(nginx.url("/slow/r.bin"), folder.path(), data.path());
  waitpid(child, &result, 0);
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 0);
  EXPECT_EQ(sha1OfFile(folder.file("r.bin")), sha1OfFile(files.file("r.bin")));
  EXPECT_LE(nginx.bytesServed("r.bin"), size + 8 * kMiB);
  EXPECT_LT(nginx.bytesServed("r.bin") - servedBefore, size - 2 * kMiB);
}

// A driver that ends (here at its time-out, the download stopped half-way) closes
// the engine database: the stopped download's state is in the database file and no
// write-ahead log outlives the process. The source sends 64 KiB a second, so the
// download cannot end before the time-out, which leaves a started driver under a
// sanitizer on a busy machine time to hear the source's head and claim its file.
TEST(HttpDownload, TheDriverEndsWithTheEngineDatabaseClosed) {
  ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
  TempDir files, folder, data;
  writeRandomFile(files.file("r.bin"), 8 * kMiB, 52);
  NginxServer::Options options;
  options.root = files.path();
  options.extraLocations = "    location /slow/ { alias " + files.path() + "/; limit_rate 64k; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  const std::string url = nginx.url("/slow/r.bin");
  pid_t child = fork();
  if (child == 0) {
    execl(fetchProgram().c_str(), "nimbrel-fetch", "--timeout", "5", url.c_str(), folder.path().c_str(),
          data.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int result = 0;
  waitpid(child, &result, 0);
  ASSERT_TRUE(WIFEXITED(result));
  ASSERT_EQ(WEXITSTATUS(result), 4);  // timed out, the download unfinished
  const std::string database = data.file("nimbrel_download.db");
  struct stat log {};
  EXPECT_TRUE(::stat((database + "-wal").c_str(), &log) != 0 || log.st_size == 0) << log.st_size << " bytes of log";
  EXPECT_EQ(test::pathsInDatabaseFile(database), (std::set<std::string>{folder.file("r.bin")}));
}

// The driver ends right after a short download finished, before the state that
// says so is stored; the file is still the engine's: fetching the same link into
// the same folder again completes again, and the file is byte-identical.
TEST(HttpDownload, TheSameLinkFetchedTwiceIntoOneFolderCompletesBothTimes) {
  ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
  TempDir files, folder;
  writeRandomFile(files.file("short.bin"), 300 * 1000 + 7, 52);
  NginxServer nginx(NginxServer::Options(files.path()));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const FetchRun ended = runFetch(nginx.url("/short.bin") + " " + folder.path());
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.last;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.last;
    EXPECT_EQ(ended.last.rfind("state 2, 300007 of 300007 bytes", 0), 0u) << ended.last;
    EXPECT_EQ(sha1OfFile(folder.file("short.bin")), sha1OfFile(files.file("short.bin")));
  }
}

}  // namespace
}  // namespace nimbrel::test
