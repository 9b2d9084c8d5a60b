// End to end: plain and https links through the engine manager, and a download
// that resumes after its process was killed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine/common/engine_config.h"
#include "engine/download/http_tls.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

constexpr int64_t kMiB = 1048576;

TEST(HttpDownload, FiftyMegabytesOverSeveralConnections) {
  TempDir files, folder;
  writeRandomFile(files.file("big.bin"), 50 * 1000 * 1000, 31);
  NginxServer::Options options;
  options.root = files.path();
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  TaskStatus status = downloadUrl(nginx.url("/big.bin"), folder.path(), "big.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file("big.bin")), sha1OfFile(files.file("big.bin")));
  // A probe of the link, then probes and range requests of many connections.
  EXPECT_GE(nginx.requestCount(), 10);
  EXPECT_LE(nginx.bytesServed(), 50u * 1000 * 1000 + 4 * kMiB);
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
  TaskStatus status = downloadUrl(nginx.url("/t.bin"), target.path(), "t.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(target.file("t.bin")), sha1OfFile(folder->file("t.bin")));
  EXPECT_EQ(http_tls_context_builds(), builds);
  EXPECT_GE(http_tls_resumed_handshakes() - resumed, 3);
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

int64_t modifiedNs(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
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
                           files.path() + "/fast) { set $limit_rate 0; } }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();

  // Killed just after a save of the piece state that follows a few seconds of
  // progress (saves come every 5 s).
  pid_t child = startFetch(nginx.url("/slow/r.bin"), folder.path(), data.path());
  std::string database = data.file("nimbrel_download.db");
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  int64_t before = modifiedNs(database);
  bool saved = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!saved && std::chrono::steady_clock::now() < deadline) {
    saved = modifiedNs(database) != before;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The file changes as the save commits; the commit has ended when its journal
  // is gone (a kill before that rolls the save back).
  waitFor([&] { return access((database + "-journal").c_str(), F_OK) != 0; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(child, SIGKILL);
  int result = 0;
  waitpid(child, &result, 0);
  ASSERT_TRUE(saved);
  // nginx logs a killed connection when it next writes to it (rate-limited ones
  // wait a while): the count is read once it has settled.
  uint64_t servedBefore = nginx.bytesServed();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uint64_t now = nginx.bytesServed();
    if (now == servedBefore) break;
    servedBefore = now;
  }
  printf("served before %llu\n", (unsigned long long)servedBefore);
  ASSERT_GT(servedBefore, 0u);

  // The rerun takes the saved state and fetches only what is missing.
  writeRandomFile(files.file("fast"), 1, 1);
  child = startFetch(nginx.url("/slow/r.bin"), folder.path(), data.path());
  waitpid(child, &result, 0);
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 0);
  EXPECT_EQ(sha1OfFile(folder.file("r.bin")), sha1OfFile(files.file("r.bin")));
  EXPECT_LE(nginx.bytesServed(), size + 8 * kMiB);
  EXPECT_LT(nginx.bytesServed() - servedBefore, size - 2 * kMiB);
}

}  // namespace
}  // namespace nimbrel::test
