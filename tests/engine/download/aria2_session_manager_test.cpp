// The aria2 bridge on libaria2 against nginx on loopback: request headers, bounded
// failures, the fallback to the library's limits, the streaming switch, ranges and
// removal. Each test builds its own bridge (one session at a time).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/download/aria2_session_manager.h"
#include "tests/engine/download/aria2_bridge_fixture.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::Aria2TestServer;
using test::MiB;
using namespace std::chrono_literals;

using Aria2SessionManagerTest = test::Aria2BridgeTest;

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
  test::DeadLoopbackPort dead;
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> headers;
    uint64_t gid = 0;
  } cases[] = {
      {"no headers", server.url("guarded", "cloud.bin"), {}},
      {"one header of two", server.url("guarded", "cloud.bin"), {{"X-Token", "t0k3n"}}},
      {"missing file", server.url("files", "absent.bin"), Aria2TestServer::guardHeaders()},
      {"nothing listening", "http://" + dead.address() + "/a.bin", {}},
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

TEST_F(Aria2SessionManagerTest, StreamingSwitchOfADownloadNotStartedYet) {
  const std::string source = server.write("early.mp4", MiB + 7, 49);
  // Both commands are queued before the session exists, so the pause finds the
  // download still waiting in the library's queue, where a pause reports nothing.
  Aria2SessionManager bridge;
  uint64_t gid = add(bridge, server.url("files", "early.mp4"), "early.mp4");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  ASSERT_EQ(bridge.pauseDownload(gid), 0);
  TaskStatus status = waitEnd(bridge, gid, 15s);
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE) << "the download stayed paused";
  EXPECT_TRUE(test::readFile(out.file("early.mp4")) == test::readFile(source)) << "downloaded bytes differ";
  Aria2DownloadSnapshot snapshot;
  ASSERT_EQ(bridge.getSnapshot(gid, &snapshot), 0);
  EXPECT_EQ(snapshot.pieceSelector, "inorder");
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

}  // namespace
}  // namespace nimbrel
