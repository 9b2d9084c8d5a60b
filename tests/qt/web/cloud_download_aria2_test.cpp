// A cloud file handed to the download service reaches the disk through aria2 with
// the request headers the cloud host gave, from the stand-in's cloud host.
#include <QDir>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "qt/web/cloud_download.h"
#include "tests/qt/service_fixture.h"
#include "tests/support/stand_in_web_service.h"

namespace nimbrel::test {
namespace {

class CloudDownloadAria2Test : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (std::getenv("NIMBREL_ENGINE_LOG")) set_engine_log_hook([](const char* text) { std::fprintf(stderr, "%s\n", text); });
    EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
    DownloadServiceOptions options;
    options.pollIntervalMs = 50;
    service = std::make_unique<DownloadService>(options);
    service->setCfgPath(dataDir());
    service->setBasePath(downloadDir());
    QDir().mkpath(QString::fromStdString(downloadDir()));
    service->init();
  }
  bool waitDone(const std::string& url) {
    return waitFor([&] {
      QCoreApplication::processEvents();
      const int32_t status = statusOf(url);
      return status == DOWN_STATUS_COMPLETED || status == DOWN_STATUS_FAILED;
    }, std::chrono::seconds(30));
  }

  StandInWebService web{"forum-req-key-16", "forum-rep-key-16"};
};

TEST_F(CloudDownloadAria2Test, AReadyFileLandsByteIdenticalWithTheHostsHeadersAndTakesNewOnes) {
  std::string bytes(2 * 1048576 + 11, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const std::string hash = web.cloud().addTask("big.bin", {{"1", "big.bin", bytes}}, false);
  CloudSubtask file;
  file.status = 200;
  file.fname = "big.bin";
  file.down_url = QString::fromStdString(web.baseUrl() + "/cloudfile/" + hash + "/1");
  for (const auto& [name, value] : StandInCloudHost::downloadHeaders()) {
    file.headers.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
  ASSERT_EQ(downloadCloudFile(service.get(), file), CloudHandOver::added);
  const std::string url = file.down_url.toStdString();
  ASSERT_TRUE(waitDone(url));
  EXPECT_EQ(statusOf(url), DOWN_STATUS_COMPLETED);
  EXPECT_TRUE(readFile(downloadDir() + "/big.bin") == bytes) << "downloaded bytes differ";
  for (const auto& request : web.requestsTo("/cloudfile/" + hash + "/1")) {
    EXPECT_EQ(request.headers.at("x-cloud-sign"), StandInCloudHost::downloadHeaders().at("X-Cloud-Sign"));
  }
  // Without the headers the host refuses the same file.
  CloudSubtask bare = file;
  bare.headers.clear();
  bare.fname = "bare.bin";
  bare.down_url += "?bare";
  ASSERT_EQ(downloadCloudFile(service.get(), bare), CloudHandOver::added);
  ASSERT_TRUE(waitDone(bare.down_url.toStdString()));
  EXPECT_EQ(statusOf(bare.down_url.toStdString()), DOWN_STATUS_FAILED);

  // The host's download credentials expire: a file handed over with stale headers
  // fails, and handing it over again with the headers the host gives now fetches it.
  const std::string againBytes(300000, 'q');
  const std::string againHash = web.cloud().addTask("again.bin", {{"1", "again.bin", againBytes}}, false);
  CloudSubtask again = file;
  again.fname = "again.bin";
  again.down_url = QString::fromStdString(web.baseUrl() + "/cloudfile/" + againHash + "/1");
  CloudSubtask stale = again;
  stale.headers.insert("X-Cloud-Sign", "expired-sign");
  const std::string againUrl = again.down_url.toStdString();
  ASSERT_EQ(downloadCloudFile(service.get(), stale), CloudHandOver::added);
  ASSERT_TRUE(waitDone(againUrl));
  ASSERT_EQ(statusOf(againUrl), DOWN_STATUS_FAILED);
  ASSERT_EQ(downloadCloudFile(service.get(), again), CloudHandOver::added);
  ASSERT_TRUE(waitDone(againUrl));
  EXPECT_EQ(statusOf(againUrl), DOWN_STATUS_COMPLETED);
  EXPECT_TRUE(readFile(downloadDir() + "/again.bin") == againBytes) << "downloaded bytes differ";
  EXPECT_EQ(service->findDownload(againUrl)->headers.at("X-Cloud-Sign"),
            StandInCloudHost::downloadHeaders().at("X-Cloud-Sign"));
  service->shutdown();
}

}  // namespace
}  // namespace nimbrel::test
