// A link served by nginx on loopback, downloaded through the service and the real engine.
#include <QDir>
#include <QThread>
#include <chrono>
#include <thread>

#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "qt/service_log.h"
#include "tests/qt/service_fixture.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

struct Completion {
  int calls = 0;
  bool onInterfaceThread = false;
};

void onComplete(void* owner, DownloadModel*) {
  auto* completion = static_cast<Completion*>(owner);
  ++completion->calls;
  completion->onInterfaceThread = QThread::currentThread() == QCoreApplication::instance()->thread();
}

class RealEngineTest : public ServiceFixture {};

TEST_F(RealEngineTest, LinkServedByNginxCompletesByteIdentical) {
  TempDir served;
  const std::string source = writeRandomFile(served.file("payload.bin"), 3 * 1024 * 1024 + 17, 99);
  NginxServer::Options serving;
  serving.root = served.path();
  NginxServer nginx(serving);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  EngineConfig::getInstance()->localServerPort = freeLoopbackPort();

  DownloadServiceOptions options;  // the process's EngineManager
  options.pollIntervalMs = 50;
  service = std::make_unique<DownloadService>(options);
  service->setCfgPath(dataDir());
  service->setBasePath(downloadDir());
  QDir().mkpath(QString::fromStdString(downloadDir()));
  Completion completion;
  service->setDownloadCompleteCallback(&completion, onComplete);
  service->init();

  const std::string url = nginx.url("/payload.bin");
  service->addDownload(url, "payload.bin");
  ASSERT_TRUE(waitStatus(url, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(url);

  // The engine holds the task it was given: a record the engine does not know would
  // stay running for ever with zero sizes.
  const int task = record->taskId;
  ASSERT_TRUE(waitFor(
      [&] {
        TaskStatus status{};
        return EngineManager::getInstance()->getTaskStatus(task, &status) >= 0 ||
               record->downStatus != DOWN_STATUS_RUNNING;
      },
      std::chrono::seconds(20)))
      << "the engine never knew task " << task;

  ASSERT_TRUE(waitFor([&] {
    QCoreApplication::processEvents();
    return record->downStatus != DOWN_STATUS_RUNNING;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(record->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_TRUE(readFile(downloadDir() + "/payload.bin") == readFile(source)) << "downloaded bytes differ";
  EXPECT_EQ(completion.calls, 1);
  EXPECT_TRUE(completion.onInterfaceThread);

  // The shutdown returns only once the engine's loop has ended, even when the loop
  // is busy as it is asked for: nothing of the engine runs on while the process ends.
  DownloadLocalServer* loop = EngineManager::getInstance()->getLocalServer();
  ASSERT_TRUE(loop->post([](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, nullptr));
  service->shutdown();
  EXPECT_FALSE(loop->post([](void*) {}, nullptr)) << "the engine's loop still runs after the shutdown";
}

}  // namespace
}  // namespace nimbrel::test
