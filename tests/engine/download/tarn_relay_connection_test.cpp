// The relay connection, asked through the harness by curl: bytes straight from a
// stand-in Tarn peer in a 206 reply, cut to what the peer holds, 416 for a range it
// lacks, 503 when the peer is dead, and a cut reply when the peer sends bytes that
// were not asked for.
#include "engine/download/tarn_relay_connection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/engine/download/tarn_relay_harness.h"
#include "tests/support/memory_watch.h"

namespace nimbrel::test {
namespace {

struct CurlAnswer {
  int exitCode = -1;
  int status = 0;
  std::string headers;
  std::string body;
  // The value of a header (first of that name), without the line end.
  std::string header(const std::string& name) const {
    size_t at = headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return headers.substr(at, headers.find("\r\n", at) - at);
  }
};

CurlAnswer curlRange(const std::string& url, const std::string& range, const TempDir& folder) {
  CurlAnswer answer;
  std::string headers = folder.file("headers.txt"), body = folder.file("body.bin");
  std::remove(headers.c_str());
  std::remove(body.c_str());
  std::string command = "curl -s --max-time 20 -r " + range + " -D '" + headers + "' -o '" + body +
                        "' -w '%{http_code}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return answer;
  char code[16] = {};
  size_t n = fread(code, 1, sizeof code - 1, pipe);
  code[n] = '\0';
  int status = pclose(pipe);
  answer.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  answer.status = atoi(code);
  answer.headers = readFile(headers);
  answer.body = readFile(body);
  return answer;
}

class TarnRelayTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSize = 700000;

  void SetUp() override {
    tarnService();
    file = writeRandomFile(files.file("relayed.bin"), kSize, 41);
    content = readFile(file);
    // A task that knows the file's size and blobs; its own link is dead and the
    // reply names no source, so nothing else talks to the peers.
    taskId = startDeadLinkTask(tarnReply(kSize, {}), downloads.path(), "relayed.bin");
    TaskStatus status;
    ASSERT_TRUE(waitFor([&] {
      return EngineManager::getInstance()->getTaskStatus(taskId, &status) == 0 && status.totalLength == kSize;
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(waitFor([] { return DownloadConnection::liveCount() == 0; }));
    // The client has gone: the server's guard has seen its connection close, and no
    // deadline of it is left to fire on a freed connection.
    EXPECT_TRUE(waitFor([] { return TarnRelayHarness::watchedConnections() == 0; }));
    EngineManager::getInstance()->removeTask(taskId);
    onLoop([] {});
  }

  TempDir files, downloads, client;
  std::string file, content;
  int taskId = -1;
};

TEST_F(TarnRelayTest, ARangeComesStraightFromThePeer) {
  TarnStandInPeer peer(tarnPeerOptions(file));
  TarnRelayHarness harness(taskId, peer.port());
  CurlAnswer answer = curlRange(harness.url(), "1000-300000", client);
  EXPECT_EQ(answer.exitCode, 0);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.header("Content-Range"), "bytes 1000-300000/" + std::to_string(kSize));
  EXPECT_EQ(answer.header("Content-Length"), "299001");
  EXPECT_EQ(answer.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(answer.body == content.substr(1000, 299001)) << answer.body.size() << " bytes";
  TarnPeerConnectionRecord seen = peer.record(1);
  EXPECT_EQ(seen.helloMismatch, "");
  EXPECT_EQ(seen.requestMismatch, "");
  // Every request fits one data frame.
  ASSERT_EQ(seen.requests.size(), 4u);
  for (const auto& request : seen.requests) EXPECT_LE(request.second, 98304u - 14u);
  ASSERT_TRUE(waitFor([] { return DownloadConnection::liveCount() == 0; }));
  onLoop([&] {
    EXPECT_EQ(harness.peer.activeRelays, 0);
    EXPECT_EQ(harness.peer.endedWithBytes, 1);
    EXPECT_GT(harness.peer.averageSpeed, 0u);
    std::lock_guard<std::mutex> lock(harness.peer.mutex);
    EXPECT_TRUE(harness.peer.rangeListReceived);
    ASSERT_EQ(harness.peer.ranges.size(), 1u);
    EXPECT_EQ(harness.peer.ranges.front()->length, static_cast<int64_t>(kSize));
  });
}

TEST_F(TarnRelayTest, TheReplyIsCutToWhatThePeerHoldsAndARangeItLacksGets416) {
  TarnPeerOptions options = tarnPeerOptions(file);
  options.ranges = {{0, 200000}, {400000, 100000}};
  options.framesPerRequest = 3;
  TarnStandInPeer peer(options);
  TarnRelayHarness harness(taskId, peer.port());

  CurlAnswer cut = curlRange(harness.url(), "150000-450000", client);
  EXPECT_EQ(cut.exitCode, 0);
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.header("Content-Range"), "bytes 150000-199999/" + std::to_string(kSize));
  EXPECT_TRUE(cut.body == content.substr(150000, 50000)) << cut.body.size() << " bytes";

  CurlAnswer lacking = curlRange(harness.url(), "300000-300100", client);
  EXPECT_EQ(lacking.exitCode, 0);
  EXPECT_EQ(lacking.status, 416);
  EXPECT_EQ(lacking.header("Content-Range"), "bytes */" + std::to_string(kSize));
  EXPECT_EQ(lacking.header("Content-Length"), "0");
  EXPECT_EQ(lacking.body, "");
}

TEST_F(TarnRelayTest, ADeadPeerGets503) {
  DeadLoopbackPort dead;
  TarnRelayHarness harness(taskId, dead.port());
  CurlAnswer answer = curlRange(harness.url(), "0-99", client);
  EXPECT_EQ(answer.exitCode, 0);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "");
  ASSERT_TRUE(waitFor([] { return DownloadConnection::liveCount() == 0; }));
  onLoop([&] {
    EXPECT_EQ(harness.peer.activeRelays, 0);
    EXPECT_EQ(harness.peer.endedWithoutBytes, 1);
  });
}

TEST_F(TarnRelayTest, BytesThatWereNotAskedForCutTheReply) {
  TarnPeerOptions options = tarnPeerOptions(file);
  options.faults = {{1, TarnPeerFault::kWrongOffset}};
  TarnStandInPeer peer(options);
  TarnRelayHarness harness(taskId, peer.port());
  CurlAnswer answer = curlRange(harness.url(), "5000-9999", client);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.exitCode, 18);  // curl: the reply ended before its announced length
  EXPECT_EQ(answer.body, "");
}

TEST_F(TarnRelayTest, ASecondRangeListDoesNotRestartTheReply) {
  TarnPeerOptions options = tarnPeerOptions(file);
  options.otherConnections = TarnPeerFault::kRangeListAgain;
  TarnStandInPeer peer(options);
  TarnRelayHarness harness(taskId, peer.port());
  CurlAnswer answer = curlRange(harness.url(), "0-299999", client);
  EXPECT_EQ(answer.exitCode, 0);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.header("Content-Range"), "bytes 0-299999/" + std::to_string(kSize));
  EXPECT_TRUE(answer.body == content.substr(0, 300000)) << answer.body.size() << " bytes";
  EXPECT_EQ(answer.body.find("HTTP/1.1"), std::string::npos);
}

// A peer that floods commands and never reads: the relay stops reading once its
// answers pile up, and ends (the reply cut) when nothing useful came for its idle
// time; the memory stays bounded meanwhile.
TEST_F(TarnRelayTest, APeerThatFloodsAndNeverReadsEndsTheRelay) {
  TarnPeerOptions options = tarnPeerOptions(file);
  options.otherConnections = TarnPeerFault::kFloodCommands;
  TarnStandInPeer peer(options);
  TarnRelayHarness harness(taskId, peer.port());
  MemoryWatch memory;
  CurlAnswer answer = curlRange(harness.url(), "0-99999", client);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.exitCode, 18);  // curl: the reply ended before its announced length
  EXPECT_TRUE(peer.record(1).floodBlocked);
  EXPECT_TRUE(waitFor([&] { return peer.record(1).endedByClient; }));
  EXPECT_FALSE(memory.overLimit()) << memory.growth();
}

}  // namespace
}  // namespace nimbrel::test
