#pragma once
// A download service on a scripted engine, with its data in a temporary HOME.
#include <QCoreApplication>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "qt/download_service.h"
#include "qt/service_log.h"
#include "tests/support/qt/fake_download_engine.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_set_min_level(100);
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.file(".config")));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.file(".local/share")));
    qputenv("NIMBREL_DATA_DIR", QByteArray::fromStdString(dataDir()));
  }
  void TearDown() override { service.reset(); }

  std::string dataDir() const { return home.file("data"); }
  std::string downloadDir() const { return home.file("down"); }

  // A service set up like start-up does; init() starts the scheduler. The poll timer
  // is left far in the future: tests call pollDownloads themselves.
  DownloadService* makeService(bool init = true, LinkHelpers helpers = {}) {
    service.reset();
    DownloadServiceOptions options;
    options.engine = engine;
    options.pollIntervalMs = 3600 * 1000;
    options.databaseBusyTimeoutMs = databaseBusyTimeoutMs;
    options.databaseRetryMs = databaseRetryMs;
    service = std::make_unique<DownloadService>(options);
    service->setLinkHelpers(std::move(helpers));
    service->setCfgPath(dataDir());
    service->setBasePath(downloadDir());
    if (init) service->init();
    return service.get();
  }

  int32_t statusOf(const std::string& url) {
    DownloadModel* record = service->findDownload(url);
    return record ? record->downStatus.load() : -1;
  }
  bool waitStatus(const std::string& url, int32_t status) {
    return waitFor([&] { return statusOf(url) == status; }, std::chrono::seconds(10));
  }
  // Waits until the scheduler has nothing more it can start.
  bool waitSettled() {
    return waitFor([&] { return service->runningCount() >= DownloadService::kMaxRunning || service->waitingCount() == 0; },
                   std::chrono::seconds(10)) &&
           waitFor([&] {
             std::vector<DownloadModel*> all;
             service->getDownloadList(all, 1);
             service->getDownloadList(all, 2);
             service->getDownloadList(all, 3);
             int running = 0;
             for (DownloadModel* record : all) running += record->downStatus == DOWN_STATUS_RUNNING;
             return running == service->runningCount();
           });
  }
  // Adds a link and waits until the scheduler has started it.
  DownloadModel* addRunning(const std::string& url) {
    service->addDownload(url, url.substr(url.rfind('/') + 1));
    EXPECT_TRUE(waitStatus(url, DOWN_STATUS_RUNNING)) << url;
    return service->findDownload(url);
  }
  void completeByEngine(DownloadModel* record, uint64_t size = 100) {
    engine->setStatus(record->taskId, size, size, 0, TASK_STATE_COMPLETE);
    service->pollDownloads();
  }

  // The service's waits on the task list file, ms; a test of failed saves shortens them.
  int databaseBusyTimeoutMs = DownloadServiceOptions{}.databaseBusyTimeoutMs;
  int databaseRetryMs = DownloadServiceOptions{}.databaseRetryMs;

  TempDir home;
  std::shared_ptr<FakeDownloadEngine> engine = std::make_shared<FakeDownloadEngine>();
  std::unique_ptr<DownloadService> service;
};

inline std::string link(int n) { return "http://127.0.0.1:1/file" + std::to_string(n) + ".bin"; }

}  // namespace nimbrel::test
