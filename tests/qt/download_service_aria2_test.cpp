// Cloud files (aria2 records) downloaded through the service and the real engine,
// with the request headers they were added with; the application's child processes
// keep their exit status while aria2 runs.
#include <QDir>
#include <QProcess>

#include "engine/common/engine_config.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/qt/service_fixture.h"

namespace nimbrel::test {
namespace {

struct Completion {
  int calls = 0;
};

void onComplete(void* owner, DownloadModel*) { ++static_cast<Completion*>(owner)->calls; }

class Aria2ServiceTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(server.started()) << server.errorLog();
  }

  // The service on the process's engine, polling every 50 ms.
  void startService() {
    EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
    DownloadServiceOptions options;
    options.pollIntervalMs = 50;
    service = std::make_unique<DownloadService>(options);
    service->setCfgPath(dataDir());
    service->setBasePath(downloadDir());
    QDir().mkpath(QString::fromStdString(downloadDir()));
    service->setDownloadCompleteCallback(&completion, onComplete);
    service->init();
  }

  // Runs the interface thread's events until the record leaves status 1 (or the
  // condition, when given, holds).
  bool waitWhileRunning(DownloadModel* record, const std::function<bool()>& until = nullptr) {
    return waitFor([&] {
      QCoreApplication::processEvents();
      return record->downStatus != DOWN_STATUS_RUNNING || (until && until());
    }, std::chrono::seconds(30));
  }

  Aria2TestServer server;
  Completion completion;
};

TEST_F(Aria2ServiceTest, CloudFilesDownloadWithTheirHeadersAndChildProcessesKeepTheirExitStatus) {
  const std::string source = server.write("cloud.bin", 3 * 1048576 + 3, 71);
  server.write("movie.mp4", 2 * 1048576, 72);
  startService();

  // A slow cloud file keeps aria2 busy while the application runs a child process.
  const std::string slow = server.url("slow", "movie.mp4");
  service->addDownloadWithOptions(slow, "movie.mp4", true, {});
  ASSERT_TRUE(waitStatus(slow, DOWN_STATUS_RUNNING));
  DownloadModel* running = service->findDownload(slow);
  ASSERT_TRUE(waitWhileRunning(running, [&] { return running->downSize > 0; }));
  ASSERT_EQ(running->downStatus, DOWN_STATUS_RUNNING) << "the slow file ended before the child ran";
  QProcess child;
  child.start("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(child.waitForFinished(10000));
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 7);

  const std::string guarded = server.url("guarded", "cloud.bin");
  service->addDownloadWithOptions(guarded, "cloud.bin", true, Aria2TestServer::guardHeaders());
  ASSERT_TRUE(waitStatus(guarded, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(guarded);
  ASSERT_TRUE(waitWhileRunning(record));
  EXPECT_EQ(record->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(record->fileSize, 3u * 1048576 + 3);
  EXPECT_TRUE(readFile(downloadDir() + "/cloud.bin") == readFile(source)) << "downloaded bytes differ";

  // The same file added without its headers fails, and nothing is called for it.
  const std::string bare = server.url("guarded", "cloud.bin?again");
  service->addDownloadWithOptions(bare, "bare.bin", true, {});
  ASSERT_TRUE(waitStatus(bare, DOWN_STATUS_RUNNING) || statusOf(bare) == DOWN_STATUS_FAILED);
  DownloadModel* refused = service->findDownload(bare);
  ASSERT_TRUE(waitWhileRunning(refused));
  EXPECT_EQ(refused->downStatus, DOWN_STATUS_FAILED);

  ASSERT_TRUE(waitWhileRunning(running));
  EXPECT_EQ(running->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(completion.calls, 2);
  service->shutdown();
}

}  // namespace
}  // namespace nimbrel::test
