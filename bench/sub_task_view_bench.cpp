// The torrent sub-task view over a running torrent of 10,000 and 50,000 selected
// files (offscreen platform, scripted engine), as the user keeps it open:
//   BM_OpenSubTaskView/N: opening it (a row per file) and showing it once;
//   BM_SubTaskViewTick/N: one of its one-second refreshes with the service's poll
//     before it (every running file's status read from the engine), then the events
//     they posted; counter: the refresh alone, without the poll.
// Budget: opening and a refresh cost about the same at 50,000 files as at 10,000
// (row widgets are made and bound for the rows in view only).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/many_file_torrent.h"
#include "bench/temporary_home.h"
#include "qt/download_service.h"
#include "qt/service_log.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/service_row_backend.h"
#include "qt/ui/torrent_sub_detail_view.h"
#include "tests/support/qt/fake_download_engine.h"
#include "tests/support/qt/torrent_builder.h"
#include "ui_torrent_sub_detail_view.h"

using namespace nimbrel;

namespace {

QTemporaryDir* g_home = nullptr;

// A service whose torrent task of `files` files, every one selected, runs: the
// engine reports each file half done.
struct RunningTorrent {
  std::shared_ptr<test::FakeDownloadEngine> engine = std::make_shared<test::FakeDownloadEngine>();
  std::unique_ptr<DownloadService> service;
  std::unique_ptr<ServiceRowBackend> backend;
  std::unique_ptr<MainWindow> window;
  DownloadModel* task = nullptr;

  explicit RunningTorrent(int files) {
    const std::string torrent = g_home->filePath(QString("view %1.torrent").arg(files)).toStdString();
    std::ofstream(torrent, std::ios::binary) << bench::manyFileTorrent(files, 4096, 256 * 1024);
    DownloadServiceOptions options;
    options.engine = engine;
    options.pollIntervalMs = 3600 * 1000;  // polled by the benchmark
    service = std::make_unique<DownloadService>(options);
    service->setLinkHelpers(test::torrentFileHelpers());  // the files of a .torrent
    QDir(g_home->path()).mkpath(QString("data %1").arg(files));
    service->setCfgPath(g_home->filePath(QString("data %1").arg(files)).toStdString());
    service->setBasePath(g_home->filePath("down").toStdString());
    service->init();
    std::vector<int> all(static_cast<size_t>(files));
    for (int i = 0; i < files; ++i) all[static_cast<size_t>(i)] = i;
    service->addTorrentDownload(torrent, "view", all, true);
    task = service->findDownload(torrent);
    // The scheduler starts it on its own thread.
    for (int wait = 0; wait < 5000 && task != nullptr && task->taskId <= 0; ++wait) QThread::msleep(1);
    if (task == nullptr || task->taskId <= 0) {
      task = nullptr;
      return;
    }
    engine->setStatus(task->taskId, uint64_t{2048} * files, uint64_t{1024} * files, 1 << 20, 1);
    for (int i = 0; i < files; ++i) engine->setSubStatus(task->taskId, i, 2048, 1024, 1);
    backend = std::make_unique<ServiceRowBackend>(service.get());
    DownloadItemView::setBackend(backend.get());
    window = std::make_unique<MainWindow>(service.get());
    window->show();
    QApplication::processEvents();
  }
  ~RunningTorrent() {
    window.reset();
    DownloadItemView::setBackend(nullptr);
    service->shutdown();
  }
  QTTorrentSubDetailView* openView() {
    auto* view = new QTTorrentSubDetailView(window.get(), window.get(), task);
    view->setGeometry(0, 0, 1000, 600);
    view->show();
    QApplication::processEvents();
    return view;
  }
};

void BM_OpenSubTaskView(benchmark::State& state) {
  RunningTorrent running(static_cast<int>(state.range(0)));
  if (running.task == nullptr) {
    state.SkipWithError("the torrent did not start");
    return;
  }
  running.service->pollDownloads();
  for (auto _ : state) {
    QTTorrentSubDetailView* view = running.openView();
    state.PauseTiming();
    if (view->form()->listWidget->count() != state.range(0)) state.SkipWithError("not every file has a row");
    delete view;
    QApplication::processEvents();
    state.ResumeTiming();
  }
}

void BM_SubTaskViewTick(benchmark::State& state) {
  RunningTorrent running(static_cast<int>(state.range(0)));
  if (running.task == nullptr) {
    state.SkipWithError("the torrent did not start");
    return;
  }
  running.service->pollDownloads();
  QTTorrentSubDetailView* view = running.openView();
  view->timer()->stop();  // ticks come from the loop below
  double refreshNs = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    running.service->pollDownloads();
    QElapsedTimer refresh;
    refresh.start();
    view->slot_updateListView();
    refreshNs += static_cast<double>(refresh.nsecsElapsed());
    ticks += 1;
    QApplication::processEvents();
  }
  state.counters["refresh_ms"] = ticks > 0 ? refreshNs / 1e6 / static_cast<double>(ticks) : 0;
  delete view;
}

}  // namespace

BENCHMARK(BM_OpenSubTaskView)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SubTaskViewTick)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  log_set_min_level(100);
  return bench::runInTemporaryHome(&argc, argv, &g_home);
}
