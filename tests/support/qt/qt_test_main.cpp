// main() for tests of the Qt layers: a QApplication (offscreen platform) exists for
// the whole run, so tests can create widgets, timers and threads with event loops.
#include <QApplication>
#include <gtest/gtest.h>

#include "qt/download_engine.h"
#include "qt/download_service.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // A test that used the process's engine may leave it running: it ends before the
  // process does, as the application's quit ends it, so that its loop never runs
  // into the clean-up at exit.
  nimbrel::EngineManagerEngine engine;
  engine.shutdown();
  (void)engine.waitForShutdown(nimbrel::DownloadService::kEngineShutdownWaitMs);
  return result;
}
