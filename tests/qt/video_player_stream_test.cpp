// A video that is still downloading, played through the engine's play server: the
// download service fetches it from a slow nginx on loopback, the player opens its
// play address (through a relay that records the player's requests) and resumes
// at a stored position past what has arrived.
#include <QDir>

#include "engine/common/engine_config.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/local_http_handlers.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/qt/player_test_support.h"
#include "tests/qt/service_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/recording_relay.h"

namespace nimbrel::test {
namespace {

// The play server's retry steps last 50 ms per second here; its connection
// timeout stays as it is.
int64_t shortWait(int seconds) {
  if (seconds == LocalHttpHandlers::kTimeoutSeconds) return int64_t{seconds} * 1000000;
  return int64_t{seconds} * 50000;
}

// The byte the download is steered to; 0 when the task is gone.
uint64_t preferredOffset(int taskId) {
  uint64_t offset = 0;
  onLoop([&] {
    auto* task = dynamic_cast<DownloadTask*>(EngineManager::getInstance()->findTask(taskId));
    if (task && task->getDownloadBitfield()) offset = task->getDownloadBitfield()->getPreferredOffset();
  });
  return offset;
}

// N of a "bytes=N-..." range; -1 for anything else.
int64_t rangeStart(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0) return -1;
  char* end = nullptr;
  long long start = std::strtoll(range.c_str() + 6, &end, 10);
  return end != range.c_str() + 6 && *end == '-' ? start : -1;
}

class VideoPlayerStreamTest : public ServiceFixture {};

TEST_F(VideoPlayerStreamTest, PlaysARunningDownloadThroughRangeRequestsAndSteersIt) {
  TempDir served;
  const std::string clip = makeClip(served.file("clip.mp4"), 20, "800k");
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the test clip";
  const uint64_t clipSize = readFile(clip).size();
  NginxServer::Options serving;
  serving.root = served.path();
  // About 20 seconds for the whole clip: the player starts long before the end.
  serving.extraLocations = "location = /clip.mp4 { limit_rate 100k; }";
  NginxServer nginx(serving);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
  LocalHttpHandlers::setWaitDelay(shortWait);

  DownloadServiceOptions serviceOptions;  // the process's EngineManager
  serviceOptions.pollIntervalMs = 100;
  service = std::make_unique<DownloadService>(serviceOptions);
  service->setCfgPath(dataDir());
  service->setBasePath(downloadDir());
  QDir().mkpath(QString::fromStdString(downloadDir()));
  service->init();
  const std::string url = nginx.url("/clip.mp4");
  service->addDownload(url, "clip.mp4");
  ASSERT_TRUE(waitStatus(url, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(url);
  const int taskId = record->taskId;

  // The address the main window hands to the player for a running download, with
  // the relay's port in place of the play server's.
  const std::string playUrl = service->getPlayUrl(url, 0, record->getLocalPath());
  const std::string serverPrefix =
      "http://127.0.0.1:" + std::to_string(EngineManager::getInstance()->getLocalServer()->getHttpPort()) + "/";
  ASSERT_EQ(playUrl.rfind(serverPrefix, 0), 0u) << playUrl;
  RecordingRelay relay(EngineManager::getInstance()->getLocalServer()->getHttpPort());
  ASSERT_TRUE(relay.started());
  const std::string relayedUrl = "http://127.0.0.1:" + std::to_string(relay.port()) + "/" + playUrl.substr(serverPrefix.size());

  // Watched to second 2 of 20 before: the player asks for bytes past the start.
  TempDir playerFolder;
  auto player = makeNullPlayerService(playerFolder);
  player->savePlayHistory(watchedRecord(url, "clip.mp4", 2, 20));
  player->play(url, url, relayedUrl, "clip.mp4");
  ASSERT_TRUE(player->isPlaying());

  // The resume turns into a range request past the start...
  int64_t seekStart = -1;
  ASSERT_TRUE(waitFor([&] {
    for (const RecordingRelay::Request& request : relay.requests()) seekStart = std::max(seekStart, rangeStart(request.range));
    return seekStart > 0;
  }, std::chrono::seconds(25)));
  EXPECT_LT(static_cast<uint64_t>(seekStart), clipSize);
  // ...while the file is still arriving, and the download turns to that byte.
  TaskStatus status{};
  ASSERT_GE(EngineManager::getInstance()->getTaskStatus(taskId, &status), 0);
  EXPECT_NE(status.state, TASK_STATE_COMPLETE);
  EXPECT_LT(status.completedLength, clipSize);
  EXPECT_TRUE(waitFor([&] { return preferredOffset(taskId) >= static_cast<uint64_t>(seekStart); }))
      << "steered to " << preferredOffset(taskId) << ", the player asked for " << seekStart;

  // The player goes on from the stored position with the bytes the play server
  // hands over as they arrive, before the download has finished.
  EXPECT_TRUE(waitFor([&] { return player->playbackTime() >= 3; }, std::chrono::seconds(25)))
      << "playback-time " << player->playbackTime();
  ASSERT_GE(EngineManager::getInstance()->getTaskStatus(taskId, &status), 0);
  EXPECT_NE(status.state, TASK_STATE_COMPLETE) << "the clip arrived whole before it played";
  // Every read of the player was a range request of the play address.
  const std::vector<RecordingRelay::Request> requests = relay.requests();
  ASSERT_FALSE(requests.empty());
  for (const RecordingRelay::Request& request : requests) {
    EXPECT_EQ(request.line.rfind("GET /play?id=" + std::to_string(taskId) + "&index=-1&file=", 0), 0u) << request.line;
    EXPECT_GE(rangeStart(request.range), 0) << request.line << " Range: " << request.range;
  }
  player->stop();
  service->shutdown();
  LocalHttpHandlers::setWaitDelay(nullptr);
}

}  // namespace
}  // namespace nimbrel::test
