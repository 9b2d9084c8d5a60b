// The aria2 task (type 5) through the engine manager, on the process's aria2
// bridge, against nginx on loopback; and "/play" streaming it by byte range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/aria2_download_task.h"
#include "engine/download/aria2_session_manager.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/local_http_handlers.h"
#include "platform/net_policy.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::Aria2TestServer;
using test::onLoop;

// Drives aria2 tasks through one engine manager shared by the fixture's tests, while each test has
// its own file server and output folder. A test writes a source file, start() registers and starts
// a task for it, waitEnd() polls until the task completes or stops, and withTask() looks inside
// the task on the engine's loop thread. The play test also reads the file over HTTP while it is
// still growing. TearDown removes the ids that start() collected, so the shared engine does not
// carry them into the next test. The path test builds its tasks directly and needs no engine.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1048576;
const std::map<std::string, std::string> kServiceOptions = {{"min-split-size", "128K"}};

// The play server's retry steps last 5 ms per second here.
int64_t shortWait(int seconds) {
  // The timeout is recognised by its value and gets ten real seconds in microseconds, so a slow
  // download is not cut off by the shortened scale. Other waits shrink: 3 seconds become 15000
  // microseconds.
  if (seconds == LocalHttpHandlers::kTimeoutSeconds) return 10000000;
  return int64_t{seconds} * 5000;
}

EngineManager* engine() {
  // The static's initialiser runs once, on the first call, so the port and the wait delay are set
  // before this helper asks for the manager. Later calls only return the pointer.
  static EngineManager* manager = [] {
    EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
    LocalHttpHandlers::setWaitDelay(shortWait);
    return EngineManager::getInstance();
  }();
  return manager;
}

class Aria2DownloadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started()) << server.errorLog();
    ASSERT_NE(engine(), nullptr);
  }

  void TearDown() override {
    for (int id : tasks) (void)engine()->removeTask(id);
    // Waits until the loop thread no longer finds any of the ids; one that is still known keeps
    // gone false. The server and the folder are members and are destroyed after TearDown, so the
    // tasks disappear before the things they read from and write to.
    EXPECT_TRUE(test::waitFor([&] {
      bool gone = true;
      onLoop([&] {
        for (int id : tasks) gone = gone && !engine()->findTask(id);
      });
      return gone;
    }));
  }

  int start(const std::string& url, const std::string& name, const std::map<std::string, std::string>& headers,
            int connections = 128) {
    int id = engine()->addAria2Task(url, out.path(), name, headers, kServiceOptions, connections, "token");
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns int.
    EXPECT_GE(id, 1000);
    tasks.push_back(id);
    engine()->startTask(id);
    return id;
  }

  TaskStatus status(int id) {
    TaskStatus result;
    // Marks a result that no answer has filled in, so a failed query is not taken for a real
    // state.
    result.state = -1;
    (void)engine()->getTaskStatus(id, &result);
    return result;
  }

  TaskStatus waitEnd(int id) {
    TaskStatus last;
    // The outcome of the wait is dropped on purpose: after 30 seconds the caller gets the last
    // status seen, and its own assertion on the state reports the failure.
    test::waitFor([&] {
      last = status(id);
      return last.state == TASK_STATE_COMPLETE || last.state == TASK_STATE_STOPPED;
    }, 30s);
    return last;
  }

  // The task's state on the loop thread.
  template <typename Fn>
  void withTask(int id, Fn fn) {
    onLoop([&] {
      auto* task = dynamic_cast<Aria2DownloadTask*>(engine()->findTask(id));
      // A failed ASSERT leaves only this lambda. fn is then skipped, but the test goes on after
      // withTask().
      ASSERT_NE(task, nullptr);
      fn(task);
    });
  }

  std::string playUrl(int id) {
    return "http://127.0.0.1:" + std::to_string(engine()->getLocalServer()->getHttpPort()) +
           "/play?id=" + std::to_string(id) + "&index=-1&file=x";
  }

  Aria2TestServer server;
  test::TempDir out;
  std::vector<int> tasks;
};

TEST_F(Aria2DownloadTaskTest, HeaderGuardedCloudFileCompletesThroughTheEngine) {
  // 2097157 bytes, five past a whole number of MiB, so the end of the file does not fall on a
  // piece boundary.
  const uint64_t size = 2 * MiB + 5;
  const std::string source = server.write("cloud.bin", size, 51);
  int id = start(server.url("guarded", "cloud.bin"), "cloud.bin", Aria2TestServer::guardHeaders());
  TaskStatus end = waitEnd(id);
  ASSERT_EQ(end.state, TASK_STATE_COMPLETE) << server.errorLog();
  EXPECT_EQ(end.id, id);
  EXPECT_EQ(end.totalLength, size);
  EXPECT_EQ(end.completedLength, size);
  EXPECT_TRUE(test::readFile(out.file("cloud.bin")) == test::readFile(source)) << "downloaded bytes differ";
  EXPECT_EQ(engine()->getErrorCode(id, -1), 0);

  withTask(id, [&](Aria2DownloadTask* task) {
    EXPECT_EQ(task->getType(), TASK_TYPE_ARIA2);
    EXPECT_EQ(task->getFilePath(), out.file("cloud.bin"));
    EXPECT_EQ(task->getTotalLength(), size);
    // 1 MiB wanted where only 300 KiB are left.
    DownloadResRange range;
    ASSERT_EQ(task->findAvailableRange(size - 300 * KiB, MiB, &range), 1);
    EXPECT_EQ(range.offset, static_cast<int64_t>(size - 300 * KiB));
    EXPECT_EQ(range.length, static_cast<int64_t>(300 * KiB));
    ASSERT_EQ(task->findAvailableRange(0, 10, &range), 1);
    EXPECT_EQ(range.length, 10);
    // The sevens show whether the call writes to its output: at offset size there is no byte left,
    // so it answers 0 and must leave the range alone.
    DownloadResRange untouched{7, 7};
    EXPECT_EQ(task->findAvailableRange(size, MiB, &untouched), 0);
    EXPECT_EQ(untouched.offset, 7);
    EXPECT_EQ(untouched.length, 7);
  });
}

TEST_F(Aria2DownloadTaskTest, RefusedDownloadsReportStateThreeAndErrorCodeZero) {
  server.write("cloud.bin", MiB, 52);
  // Set before the tasks start, so the second case is turned down by the network policy and does
  // not depend on how an outside host responds.
  set_loopback_only(true);
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"without the headers", server.url("guarded", "cloud.bin")},
      {"outside loopback", "http://192.0.2.1/cloud.bin"},
  };
  for (const auto& c : cases) {
    int id = start(c.url, std::string("refused-") + c.name, {});
    EXPECT_EQ(waitEnd(id).state, TASK_STATE_STOPPED) << c.name;
    TaskStatus refused;
    // Asked once more after the end: a refused task stays known to the engine and keeps its
    // stopped state.
    EXPECT_EQ(engine()->getTaskStatus(id, &refused), 0) << c.name;
    EXPECT_EQ(refused.state, TASK_STATE_STOPPED) << c.name;
    EXPECT_EQ(engine()->getErrorCode(id, -1), 0) << c.name;
  }
}

TEST(Aria2DownloadTaskPaths, FilePathTotalLengthAndStatusBeforeStart) {
  struct Case {
    const char* folder;
    const char* name;
    const char* path;
  } cases[] = {
      {"/dl", "a.mp4", "/dl/a.mp4"},
      {"/dl/", "a.mp4", "/dl/a.mp4"},
      {"/dl", "../up.mp4", "/dl/.._up.mp4"},  // a name never leaves the folder
      {"/dl", "", ""},  // the name aria2 picks is known only once it runs
  };
  for (const auto& c : cases) {
    // The task is never started, so its URL is not contacted. The rows show the join: one slash
    // whether or not the folder ends in one, and a slash inside the name turned into an
    // underscore.
    Aria2DownloadTask task(1000, c.name, c.folder, "http://127.0.0.1:1/a.mp4", {}, {}, 128, "");
    EXPECT_EQ(task.getFilePath(), c.path) << c.folder << " " << c.name;
    EXPECT_EQ(task.getTotalLength(), 0u);
    EXPECT_EQ(task.getErrorCode(), 0);
    EXPECT_EQ(task.getGid(), 0u);
    // A task the engine holds is known before its start: the download service
    // fails a running record whose task stays unknown.
    TaskStatus status;
    // Stale values go in first, so reading back TASK_STATE_NEW and 0 proves that getStatus()
    // overwrote them.
    status.totalLength = 9;
    status.state = TASK_STATE_STOPPED;
    EXPECT_EQ(task.getStatus(&status), 0);
    EXPECT_EQ(status.id, 1000);
    EXPECT_EQ(status.state, TASK_STATE_NEW);
    EXPECT_EQ(status.totalLength, 0u);
    EXPECT_TRUE(task.getDownloadedRanges().empty());
  }
}

TEST_F(Aria2DownloadTaskTest, PlayServerStreamsAnAria2TaskByRangeAndSwitchesToStreamingOnce) {
  const uint64_t size = 3 * MiB;
  const std::string source = test::readFile(server.write("movie.mp4", size, 53));
  // Two slow connections: the player asks while the file is still coming in.
  int id = start(server.url("slow", "movie.mp4"), "movie.mp4", {}, 2);

  // Range ends are inclusive: 0-99999 is 100000 bytes, the length compared with the source below.
  test::HttpAnswer head = test::curlGet(playUrl(id), {"Range: bytes=0-99999"});
  ASSERT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-range"), "bytes 0-99999/" + std::to_string(size));
  EXPECT_TRUE(head.body == source.substr(0, 100000));

  // 2097151 - 1048576 + 1 is 1048576 bytes, exactly the second MiB. It may not be on disk yet when
  // asked for, and the answer must still be complete and correct.
  test::HttpAnswer middle = test::curlGet(playUrl(id), {"Range: bytes=1048576-2097151"});
  ASSERT_EQ(middle.status, 206);
  EXPECT_TRUE(middle.body == source.substr(MiB, MiB));

  // The bridge knows the download by its gid, not by the engine's task id, so the gid is taken
  // from the task for the snapshot below.
  uint64_t gid = 0;
  withTask(id, [&](Aria2DownloadTask* task) {
    gid = task->getGid();
    EXPECT_EQ(task->switchToStreaming(), 0);  // already switched by the first request
  });
  ASSERT_EQ(waitEnd(id).state, TASK_STATE_COMPLETE);
  Aria2DownloadSnapshot snapshot;
  ASSERT_EQ(Aria2SessionManager::getInstance()->getSnapshot(gid, &snapshot), 0);
  EXPECT_EQ(snapshot.pieceSelector, "inorder");
  // Two range requests and the explicit switchToStreaming() call above still add up to a single
  // switch.
  EXPECT_EQ(snapshot.streamingSwitches, 1);

  // The finished file, whole.
  test::HttpAnswer whole = test::curlGet(playUrl(id));
  // Without a Range header the answer is a plain 200 with the full body, not a 206.
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == source);
}

}  // namespace
}  // namespace nimbrel
