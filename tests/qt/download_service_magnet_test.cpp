// A magnet link added to the download service resolves through the real engine and
// the stand-in resource service into a .torrent file, and the completed magnet
// record becomes a torrent download of that file.
#include <QDir>
#include <QThread>

#include "engine/common/engine_config.h"
#include "qt/link_helpers.h"
#include "qt/qt_config.h"
#include "qt/torrent_file_list.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/qt/service_fixture.h"
#include "tests/support/torrent_builder.h"

namespace nimbrel::test {
namespace {

struct Completion {
  int calls = 0;
  DownloadModel* record = nullptr;
};

void onComplete(void* owner, DownloadModel* record) {
  auto* completion = static_cast<Completion*>(owner);
  ++completion->calls;
  completion->record = record;
}

class MagnetServiceTest : public ServiceFixture {};

TEST_F(MagnetServiceTest, MagnetRecordCompletesAndItsTorrentBecomesATorrentRecord) {
  // Printable keys: the settings are texts in Config.ini.
  const std::string resourceKey = "Resource-Key-016", magnetKey = "Magnet-Reply-016";
  ResourceServiceStub stub(resourceKey, 2);
  const BuiltTorrent torrent = buildTorrent("clip.mkv", std::string(70000, 'c'));
  stub.script({StubAnswer::withStatus(502), StubAnswer::magnet(torrent.bytes, magnetKey)});

  const std::string configPath = dataDir() + "/Config.ini";
  QDir().mkpath(QString::fromStdString(dataDir()));
  {
    QTConfig config(QString::fromStdString(configPath));
    auto set = [&config](const char* key, const std::string& value) {
      config.setValue("Engine", key, QString::fromStdString(value));
    };
    set("btServiceHost", "127.0.0.1:" + std::to_string(stub.port(0)));
    set("btFallbackAddress", "127.0.0.1:" + std::to_string(stub.port(1)));
    set("resourceServiceKey", resourceKey);
    set("magnetReplyKey", magnetKey);
  }
  EngineConfig::getInstance()->localServerPort = freeLoopbackPort();

  DownloadServiceOptions options;  // the process's EngineManager
  options.pollIntervalMs = 50;
  options.configPath = configPath;
  service = std::make_unique<DownloadService>(options);
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string& path) { return torrentFileItems(*parseTorrentFiles(path)); };
  service->setLinkHelpers(helpers);
  service->setCfgPath(dataDir());
  service->setBasePath(downloadDir());
  Completion completion;
  service->setDownloadCompleteCallback(&completion, onComplete);
  service->init();

  std::string lowerHash = torrent.infoHash;
  for (char& c : lowerHash) c = static_cast<char>(tolower(c));
  const std::string link = "magnet:?xt=urn:btih:" + lowerHash + "&dn=clip";
  service->addDownload(link, torrent.infoHash + ".torrent");
  DownloadModel* magnet = service->findDownload(link);
  ASSERT_NE(magnet, nullptr);
  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    int32_t status = magnet->downStatus.load();
    return status == DOWN_STATUS_COMPLETED || status == DOWN_STATUS_FAILED;
  }, std::chrono::seconds(30)));
  ASSERT_EQ(magnet->downStatus.load(), DOWN_STATUS_COMPLETED);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.record, magnet);
  EXPECT_EQ(magnet->fileSize, static_cast<int64_t>(torrent.bytes.size()));

  // The first request failed at the service host; the second went to the fallback.
  std::vector<SeenQuery> seen = stub.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].listenPort, stub.port(0));
  EXPECT_EQ(seen[1].listenPort, stub.port(1));
  EXPECT_EQ(seen[1].taskType, 4);
  EXPECT_EQ(upperHex(seen[1].hash), torrent.infoHash);

  // The record's local path is the fetched .torrent, byte for byte.
  const std::string torrentPath = magnet->getLocalPath();
  EXPECT_EQ(torrentPath, downloadDir() + "/" + torrent.infoHash + ".torrent");
  EXPECT_EQ(readFile(torrentPath), torrent.bytes);
  std::unique_ptr<TorrentFileList> files = parseTorrentFiles(torrentPath);
  EXPECT_EQ(files->infoHash, torrent.infoHash);
  ASSERT_EQ(files->files.size(), 1u);
  EXPECT_EQ(files->files[0]->name, "clip.mkv");
  EXPECT_EQ(files->files[0]->length, 70000);

  // What the torrent dialog does on confirmation: a torrent record of that file.
  service->addTorrentDownload(torrentPath, "clip.mkv", {0}, false);
  DownloadModel* torrentRecord = service->findDownload(torrentPath);
  ASSERT_NE(torrentRecord, nullptr);
  EXPECT_FALSE(torrentRecord->isSingle);
  EXPECT_EQ(torrentRecord->name, "clip.mkv");
  EXPECT_EQ(torrentRecord->selectedIndexes, std::vector<int>{0});
  EXPECT_EQ(torrentRecord->savePath, downloadDir());
  ASSERT_TRUE(waitFor([&] { return torrentRecord->downStatus.load() != DOWN_STATUS_WAITING; }));
  // While that record exists the magnet record cannot be deleted for good.
  EXPECT_EQ(service->deleteDownload(link), 500);
  EXPECT_NE(service->findDownload(link), nullptr);
  service->shutdown();
}

}  // namespace
}  // namespace nimbrel::test
