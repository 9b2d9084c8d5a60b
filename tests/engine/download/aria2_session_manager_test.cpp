// The aria2 bridge on libaria2 against nginx on loopback: request headers, bounded
// failures, the fallback to the library's limits, the streaming switch, ranges,
// removal and shutdown. Each test builds its own bridge (one session at a time).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "engine/common/engine_config.h"
#include "engine/download/aria2_session_manager.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::Aria2TestServer;

constexpr uint64_t MiB = 1048576;
// What the download service passes for every cloud file.
const std::map<std::string, std::string> kServiceOptions = {{"min-split-size", "128K"}};
constexpr int kServiceConnections = 128;

class Aria2SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.errorLog(); }

  uint64_t add(Aria2SessionManager& bridge, const std::string& url, const std::string& name,
               const std::map<std::string, std::string>& headers = {}, int connections = kServiceConnections) {
    return bridge.addDownload({url}, out.path(), name, headers, kServiceOptions, connections);
  }

  static TaskStatus statusOf(Aria2SessionManager& bridge, uint64_t gid) {
    TaskStatus status;
    status.state = -1;
    (void)bridge.getStatus(gid, &status);
    return status;
  }

  // Waits until the download ends (state 2 or 3); returns the last status.
  static TaskStatus waitEnd(Aria2SessionManager& bridge, uint64_t gid, std::chrono::seconds timeout = 30s) {
    TaskStatus status;
    test::waitFor([&] {
      status = statusOf(bridge, gid);
      return status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED;
    }, timeout);
    return status;
  }

  Aria2TestServer server;
  test::TempDir out;
};

TEST_F(Aria2SessionManagerTest, HeaderGuardedFileDownloadsByteIdentical) {
  const std::string source = server.write("cloud.bin", 3 * MiB + 17, 41);
  Aria2SessionManager bridge;
  // Added at once, before the session thread has created the session.
  uint64_t gid = add(bridge, server.url("guarded", "cloud.bin"), "cloud.bin", Aria2TestServer::guardHeaders());
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  TaskStatus status = waitEnd(bridge, gid);
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE) << server.errorLog();
  EXPECT_EQ(status.totalLength, 3 * MiB + 17);
  EXPECT_EQ(status.completedLength, 3 * MiB + 17);
  EXPECT_TRUE(test::readFile(out.file("cloud.bin")) == test::readFile(source)) << "downloaded bytes differ";
  // 128 connections and 128K splits are beyond this library: it fell back to its limits.
  EXPECT_TRUE(bridge.usedLibraryLimits());
  auto ranges = bridge.getDownloadedRanges(gid);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.front()->offset, 0);
  EXPECT_EQ(ranges.front()->length, static_cast<int64_t>(3 * MiB + 17));
  Aria2DownloadSnapshot snapshot;
  ASSERT_EQ(bridge.getSnapshot(gid, &snapshot), 0);
  EXPECT_EQ(snapshot.filePath, out.file("cloud.bin"));
}

TEST_F(Aria2SessionManagerTest, RefusedMissingAndUnreachableFilesFailWithinSecondsAfterAFewRequests) {
  server.write("cloud.bin", MiB, 42);
  Aria2SessionManager bridge;
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> headers;
    uint64_t gid = 0;
  } cases[] = {
      {"no headers", server.url("guarded", "cloud.bin"), {}},
      {"one header of two", server.url("guarded", "cloud.bin"), {{"X-Token", "t0k3n"}}},
      {"missing file", server.url("files", "absent.bin"), Aria2TestServer::guardHeaders()},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/a.bin", {}},
  };
  int index = 0;
  for (auto& c : cases) {
    c.gid = add(bridge, c.url, "case" + std::to_string(index++) + ".bin", c.headers);
    ASSERT_NE(c.gid, Aria2SessionManager::kNoGid) << c.name;
  }
  for (auto& c : cases) {
    TaskStatus status = waitEnd(bridge, c.gid, 15s);
    EXPECT_EQ(status.state, TASK_STATE_STOPPED) << c.name;
  }
  // A handful of requests, not a flood: both refused downloads together, and the
  // missing file.
  int refused = server.requestsFor("guarded", "cloud.bin");
  int missing = server.requestsFor("files", "absent.bin");
  EXPECT_GE(refused, 2);
  EXPECT_LE(refused, 6);
  EXPECT_GE(missing, 1);
  EXPECT_LE(missing, 5);
}

TEST_F(Aria2SessionManagerTest, RangesFollowTheFileOnDiskWhileRunning) {
  const uint64_t size = 4 * MiB;
  const std::string source = test::readFile(server.write("slow.bin", size, 43));
  Aria2SessionManager bridge;
  // One slow connection: the first 1 MiB piece is in long before the last.
  uint64_t gid = add(bridge, server.url("slow", "slow.bin"), "slow.bin", {}, 1);
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  DownloadRanges ranges;
  ASSERT_TRUE(test::waitFor([&] {
    ranges = bridge.getDownloadedRanges(gid);
    return !ranges.empty();
  }));
  TaskStatus status = statusOf(bridge, gid);
  EXPECT_EQ(status.totalLength, size);
  if (status.state == TASK_STATE_RUNNING) {
    EXPECT_LT(status.completedLength, size);
  }
  // Every byte reported as downloaded is on disk.
  std::ifstream file(out.file("slow.bin"), std::ios::binary);
  for (const auto& range : ranges) {
    ASSERT_LE(static_cast<uint64_t>(range->offset + range->length), size);
    std::string bytes(static_cast<size_t>(range->length), '\0');
    file.seekg(range->offset);
    file.read(&bytes[0], range->length);
    EXPECT_TRUE(bytes == source.substr(static_cast<size_t>(range->offset), static_cast<size_t>(range->length)))
        << "range at " << range->offset;
  }
}

TEST_F(Aria2SessionManagerTest, StreamingSwitchEndsInTheInOrderSelectorAndTheDownloadCompletes) {
  const uint64_t size = 3 * MiB;
  const std::string source = server.write("movie.mp4", size, 44);
  Aria2SessionManager bridge;
  // Two slow connections: still running when the pause arrives.
  uint64_t gid = add(bridge, server.url("slow", "movie.mp4"), "movie.mp4", {}, 2);
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  Aria2DownloadSnapshot snapshot;
  ASSERT_TRUE(test::waitFor([&] { return bridge.getSnapshot(gid, &snapshot) == 0 && snapshot.added; }));
  EXPECT_EQ(snapshot.pieceSelector, "default");
  EXPECT_EQ(snapshot.minSplitSize, "1048576");  // 128K, raised to the library's floor

  ASSERT_EQ(bridge.pauseDownload(gid), 0);
  ASSERT_TRUE(test::waitFor([&] { return bridge.getSnapshot(gid, &snapshot) == 0 && snapshot.streamingSwitches > 0; }));
  EXPECT_EQ(snapshot.pieceSelector, "inorder");
  // A fifth of 1M is below the library's floor: the split size stays at 1M.
  EXPECT_EQ(snapshot.minSplitSize, "1048576");

  TaskStatus status = waitEnd(bridge, gid);
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_TRUE(test::readFile(out.file("movie.mp4")) == test::readFile(source)) << "downloaded bytes differ";
  ASSERT_EQ(bridge.getSnapshot(gid, &snapshot), 0);
  EXPECT_EQ(snapshot.streamingSwitches, 1);
}

TEST_F(Aria2SessionManagerTest, RemovedAndUnknownDownloadsAnswerMinusOne) {
  server.write("slow.bin", 4 * MiB, 45);
  Aria2SessionManager bridge;
  uint64_t gid = add(bridge, server.url("slow", "slow.bin"), "slow.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  ASSERT_TRUE(test::waitFor([&] { return statusOf(bridge, gid).completedLength > 0; }));
  EXPECT_EQ(bridge.removeDownload(gid), 0);
  TaskStatus untouched;
  untouched.totalLength = 77;
  EXPECT_EQ(bridge.getStatus(gid, &untouched), -1);
  EXPECT_EQ(untouched.totalLength, 77u);
  EXPECT_TRUE(bridge.getDownloadedRanges(gid).empty());
  EXPECT_EQ(bridge.removeDownload(gid), -1);
  EXPECT_EQ(bridge.pauseDownload(gid), -1);
  for (uint64_t unknown : {uint64_t{0}, uint64_t{12345}, Aria2SessionManager::kNoGid}) {
    EXPECT_EQ(bridge.getStatus(unknown, &untouched), -1);
    EXPECT_EQ(bridge.removeDownload(unknown), -1);
    EXPECT_EQ(bridge.pauseDownload(unknown), -1);
    EXPECT_TRUE(bridge.getDownloadedRanges(unknown).empty());
  }
}

TEST_F(Aria2SessionManagerTest, ShutdownEndsEveryOperationAndALaterSessionResumes) {
  const uint64_t size = 4 * MiB;
  const std::string source = server.write("resume.bin", size, 46);
  auto first = std::make_unique<Aria2SessionManager>();
  uint64_t gid = add(*first, server.url("slow", "resume.bin"), "resume.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  ASSERT_TRUE(test::waitFor([&] { return statusOf(*first, gid).completedLength >= MiB; }));

  EXPECT_FALSE(first->requestShutdown());
  EXPECT_TRUE(first->requestShutdown());
  TaskStatus untouched;
  EXPECT_EQ(first->getStatus(gid, &untouched), -1);
  EXPECT_TRUE(first->getDownloadedRanges(gid).empty());
  EXPECT_EQ(first->pauseDownload(gid), -1);
  EXPECT_EQ(first->removeDownload(gid), -1);
  EXPECT_EQ(add(*first, server.url("files", "resume.bin"), "other.bin"), Aria2SessionManager::kNoGid);
  first.reset();  // joins the session thread
  struct stat info {};
  EXPECT_EQ(stat(out.file("resume.bin.aria2").c_str(), &info), 0) << "the library saved no control file";

  // A new session picks the partial file up where the first one stopped.
  Aria2SessionManager second;
  gid = add(second, server.url("files", "resume.bin"), "resume.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  ASSERT_EQ(waitEnd(second, gid).state, TASK_STATE_COMPLETE);
  EXPECT_TRUE(test::readFile(out.file("resume.bin")) == test::readFile(source)) << "downloaded bytes differ";
  ASSERT_TRUE(test::waitFor([&] { return server.bytesServedFor("files", "resume.bin") > 0; }));
  EXPECT_LE(server.bytesServedFor("files", "resume.bin"), size - MiB / 2)
      << "the second session fetched the whole file again";
}

TEST_F(Aria2SessionManagerTest, HttpsServersAreVerified) {
  test::TempDir certificates;
  test::TestCertificates made(certificates.path());
  ASSERT_TRUE(made.ok) << "openssl could not make the test certificates";
  const std::string source = server.write("secure.bin", MiB + 1, 48);
  struct Case {
    const char* name;
    std::string certificate, key;
    int state;
  } cases[] = {
      {"signed by the trusted CA", made.certificateFile, made.keyFile, TASK_STATE_COMPLETE},
      {"self-signed", made.untrustedCertificateFile, made.untrustedKeyFile, TASK_STATE_STOPPED},
      {"for another host", made.wrongHostCertificateFile, made.wrongHostKeyFile, TASK_STATE_STOPPED},
  };
  EngineConfig::getInstance()->extraCaFile = made.caFile;  // read when the session is created
  Aria2SessionManager bridge;
  EngineConfig::getInstance()->extraCaFile.clear();
  std::vector<std::unique_ptr<test::NginxServer>> servers;
  std::vector<uint64_t> gids;
  for (const auto& c : cases) {
    test::NginxServer::Options tls;
    tls.root = source.substr(0, source.rfind('/'));
    tls.tls = true;
    tls.certificateFile = c.certificate;
    tls.keyFile = c.key;
    servers.push_back(std::make_unique<test::NginxServer>(tls));
    ASSERT_TRUE(servers.back()->started()) << servers.back()->errorLog();
    gids.push_back(add(bridge, servers.back()->url("/secure.bin"), "secure" + std::to_string(gids.size()) + ".bin"));
    ASSERT_NE(gids.back(), Aria2SessionManager::kNoGid);
  }
  for (size_t i = 0; i < gids.size(); ++i) {
    EXPECT_EQ(waitEnd(bridge, gids[i], 15s).state, cases[i].state) << cases[i].name;
    if (cases[i].state == TASK_STATE_COMPLETE) {
      EXPECT_TRUE(test::readFile(out.file("secure" + std::to_string(i) + ".bin")) == test::readFile(source))
          << "downloaded bytes differ";
    }
  }
}

TEST_F(Aria2SessionManagerTest, OnlyOneSessionAtATime) {
  server.write("one.bin", 1000, 47);
  Aria2SessionManager first;
  ASSERT_TRUE(test::waitFor([&] { return first.isReady(); }));
  {
    Aria2SessionManager second;
    ASSERT_TRUE(test::waitFor([&] { return second.isReady(); }));
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(add(second, server.url("files", "one.bin"), "one.bin"), Aria2SessionManager::kNoGid);
  }
  uint64_t gid = add(first, server.url("files", "one.bin"), "one.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  EXPECT_EQ(waitEnd(first, gid).state, TASK_STATE_COMPLETE);
}

}  // namespace
}  // namespace nimbrel
