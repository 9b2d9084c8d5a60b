// Opening the torrent file-selection dialog on a 10,000-file .torrent, as the user
// waits for it: construction, reading the file, one row per file, and the dialog
// shown and painted once (offscreen platform, scripted engine). Then ticking "全选"
// on it, and the bare file list without widgets for comparison.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>
#include <fstream>
#include <memory>

#include "bench/many_file_torrent.h"
#include "bench/temporary_home.h"
#include "qt/download_service.h"
#include "qt/service_log.h"
#include "qt/torrent_file_list.h"
#include "qt/ui/torrent_info_dialog.h"
#include "tests/support/qt/fake_download_engine.h"
#include "ui_torrent_info_dialog.h"

using namespace nimbrel;

namespace {

constexpr int kFiles = 10000;
constexpr int64_t kPieceLength = 1024 * 1024;
QTemporaryDir* g_home = nullptr;
std::string g_torrent;

// kFiles files of 1 byte to 8 MiB, of every category.
void writeTorrent(const std::string& path) {
  std::ofstream(path, std::ios::binary) << bench::manyFileTorrent(
      kFiles, 8 * 1024 * 1024, kPieceLength, {"mkv", "mp4", "jpg", "png", "mp3", "flac", "txt", "pdf", "zip", "nfo"});
}

std::unique_ptr<DownloadService> makeService() {
  DownloadServiceOptions options;
  options.engine = std::make_shared<test::FakeDownloadEngine>();
  options.pollIntervalMs = 3600 * 1000;
  auto service = std::make_unique<DownloadService>(options);
  service->setCfgPath(g_home->filePath("data").toStdString());
  service->setBasePath(g_home->filePath("down").toStdString());
  service->init();
  return service;
}

void BM_OpenDialog(benchmark::State& state) {
  auto service = makeService();
  for (auto _ : state) {
    auto dialog = std::make_unique<QTTorrentInfoDialog>(nullptr, service.get());
    dialog->fillFileList(QString::fromStdString(g_torrent));
    dialog->show();
    QApplication::processEvents();
    dialog->repaint();
    state.PauseTiming();
    if (dialog->form()->listWidget->count() != kFiles) state.SkipWithError("not every file has a row");
    dialog.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["rows"] = kFiles;
  service->shutdown();
}

void BM_TickAll(benchmark::State& state) {
  auto service = makeService();
  QTTorrentInfoDialog dialog(nullptr, service.get());
  dialog.fillFileList(QString::fromStdString(g_torrent));
  dialog.show();
  QApplication::processEvents();
  for (auto _ : state) {
    dialog.form()->checkBoxSelectAll->click();
    QApplication::processEvents();
  }
  service->shutdown();
}

void BM_FileListOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseTorrentFiles(g_torrent));
}

}  // namespace

BENCHMARK(BM_OpenDialog)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TickAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileListOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  log_set_min_level(100);
  return bench::runInTemporaryHome(&argc, argv, &g_home, [] {
    g_torrent = g_home->filePath("ten thousand files.torrent").toStdString();
    writeTorrent(g_torrent);
  });
}
