// A torrent added to the download service and downloaded by the real engine from a
// libtorrent seeder on loopback. (A program of its own: the service's shutdown ends
// the process's engine.)
#include <QDir>
#include <QThread>

#include "engine/common/engine_config.h"
#include "engine/download/engine_manager.h"
#include "qt/link_helpers.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/qt/service_fixture.h"

namespace nimbrel::test {
namespace {

struct Completion {
  int calls = 0;
};

void onComplete(void* owner, DownloadModel*) { ++static_cast<Completion*>(owner)->calls; }

class ServiceTorrentTest : public ServiceFixture {};

TEST_F(ServiceTorrentTest, TorrentFromALibtorrentSeederCompletesEveryFile) {
  MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  LibtorrentPeer seeder(LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
  EngineConfig::getInstance()->btListenPort = 0;

  DownloadServiceOptions options;  // the process's EngineManager
  options.pollIntervalMs = 50;
  service = std::make_unique<DownloadService>(options);
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string& path) { return torrentFileItems(*parseTorrentFiles(path)); };
  service->setLinkHelpers(helpers);
  service->setCfgPath(dataDir());
  service->setBasePath(downloadDir());
  QDir().mkpath(QString::fromStdString(downloadDir()));
  Completion completion;
  service->setDownloadCompleteCallback(&completion, onComplete);
  service->init();

  service->addTorrentDownload(fixture.torrent, "multi", {0, 1, 2, 3}, true);
  ASSERT_TRUE(waitStatus(fixture.torrent, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(fixture.torrent);
  // Trackers are not asked here: the seeder is handed to the torrent directly.
  ASSERT_TRUE(waitFor([&] { return addPeer(record->taskId, seeder.host(), seeder.port()) == 0; }));
  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    return record->downStatus != DOWN_STATUS_RUNNING;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(record->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_TRUE(fixture.matches(downloadDir() + "/multi"));
  EXPECT_EQ(completion.calls, 1);
  for (DownloadModel* sub : record->subItems) EXPECT_EQ(sub->downStatus, DOWN_STATUS_COMPLETED) << sub->name;
  service->shutdown();
}

}  // namespace
}  // namespace nimbrel::test
