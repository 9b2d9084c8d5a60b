// Start-up of the main window over a service database of 5,000 downloads, and one
// refresh of the task list on the interface thread (offscreen platform, scripted
// engine).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>

#include "qt/download_service.h"
#include "qt/service_log.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/service_row_backend.h"
#include "tests/support/qt/fake_download_engine.h"

using namespace nimbrel;

namespace {

constexpr int kRecords = 5000;
QTemporaryDir* g_home = nullptr;

std::unique_ptr<DownloadService> makeService(const std::shared_ptr<test::FakeDownloadEngine>& engine) {
  DownloadServiceOptions options;
  options.engine = engine;
  options.pollIntervalMs = 3600 * 1000;
  auto service = std::make_unique<DownloadService>(options);
  service->setCfgPath(g_home->filePath("data").toStdString());
  service->setBasePath(g_home->filePath("down").toStdString());
  service->init();
  return service;
}

void fillDatabase() {
  auto engine = std::make_shared<test::FakeDownloadEngine>();
  engine->refuse("addUrl");  // records stay failed: nothing runs while measuring
  auto service = makeService(engine);
  for (int i = 0; i < kRecords; ++i) {
    service->addDownload("http://127.0.0.1:9/file" + std::to_string(i) + ".bin", "file" + std::to_string(i) + ".bin");
  }
  service->shutdown();
  service->waitForDatabase();
}

void BM_StartupToShownWindow(benchmark::State& state) {
  double serviceMs = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    auto engine = std::make_shared<test::FakeDownloadEngine>();
    engine->refuse("addUrl");
    auto service = makeService(engine);
    serviceMs += static_cast<double>(clock.nsecsElapsed()) / 1e6;
    ServiceRowBackend backend(service.get());
    DownloadItemView::setBackend(&backend);
    {
      MainWindow window(service.get());
      window.show();
      QApplication::processEvents();
      state.PauseTiming();
      if (window.currentCategory() != 0) state.SkipWithError("window not switched to the downloading list");
      service->shutdown();
    }
    DownloadItemView::setBackend(nullptr);
    service.reset();
    state.ResumeTiming();
  }
  state.counters["service_ms"] = serviceMs / static_cast<double>(state.iterations());
}

void BM_RefreshTaskList(benchmark::State& state) {
  auto engine = std::make_shared<test::FakeDownloadEngine>();
  engine->refuse("addUrl");
  auto service = makeService(engine);
  ServiceRowBackend backend(service.get());
  DownloadItemView::setBackend(&backend);
  {
    MainWindow window(service.get());
    window.listTimer()->stop();
    window.show();
    QApplication::processEvents();
    // One tick as the interface thread runs it: the refresh, then the events it posted.
    for (auto _ : state) {
      window.slot_updateListView();
      QApplication::processEvents();
    }
    state.counters["rows"] = kRecords;
    service->shutdown();
  }
  DownloadItemView::setBackend(nullptr);
}

}  // namespace

BENCHMARK(BM_StartupToShownWindow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefreshTaskList)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  log_set_min_level(100);
  QTemporaryDir home;
  g_home = &home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("NIMBREL_DATA_DIR", home.filePath("data").toUtf8());
  fillDatabase();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
