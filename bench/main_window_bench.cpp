// The main window over a service database of stored downloads (offscreen platform,
// scripted engine):
// - start-up to the shown window over 5,000 failed downloads, and one refresh of
//   that task list on the interface thread;
// - resident memory and start time with 2,000 and 10,000 finished downloads: each
//   case runs in a fresh process of this program (so that no earlier case's heap
//   counts), which shows the window, switches to the completed list and then drives
//   the list timer and the service's poll as ten minutes of ticks would, scrolling
//   through the list and resting the mouse on a row meanwhile.
// To profile one memory case (heaptrack, massif):
//   nimbrel_bench_main_window --fill-finished HOME COUNT
//   heaptrack nimbrel_bench_main_window --window-figures HOME
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHelpEvent>
#include <QHoverEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "bench/temporary_home.h"
#include "qt/download_service.h"
#include "qt/service_log.h"
#include "qt/ui/app_startup.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/service_row_backend.h"
#include "tests/support/qt/fake_download_engine.h"

using namespace nimbrel;

namespace {

constexpr int kRecords = 5000;
constexpr const char* kFiguresOption = "--window-figures";
constexpr const char* kFillOption = "--fill-finished";
QTemporaryDir* g_home = nullptr;
QElapsedTimer g_sinceStart;  // started first thing in main

std::unique_ptr<DownloadService> makeService(const std::shared_ptr<test::FakeDownloadEngine>& engine,
                                             const QString& home) {
  DownloadServiceOptions options;
  options.engine = engine;
  options.pollIntervalMs = 3600 * 1000;
  auto service = std::make_unique<DownloadService>(options);
  service->setCfgPath(QDir(home).filePath("data").toStdString());
  service->setBasePath(QDir(home).filePath("down").toStdString());
  service->init();
  return service;
}

// count failed downloads in the service database under home; with finished, they
// are then marked completed (sizes of 1 to 1,000 MiB, a quarter of them videos).
void fillDatabase(const QString& home, int count, bool finished) {
  QDir(home).mkpath("data");
  {
    auto engine = std::make_shared<test::FakeDownloadEngine>();
    engine->refuse("addUrl");  // records stay failed: nothing runs while measuring
    auto service = makeService(engine, home);
    for (int i = 0; i < count; ++i) {
      const std::string name = "file" + std::to_string(i) + (i % 4 == 0 ? ".mp4" : ".bin");
      service->addDownload("http://127.0.0.1:9/" + name, name);
    }
    service->shutdown();
    service->waitForDatabase();
  }
  if (!finished) return;
  sqlite3* database = nullptr;
  const std::string path = QDir(home).filePath("data/nimbrel_download_pc.db").toStdString();
  if (sqlite3_open(path.c_str(), &database) != SQLITE_OK ||
      sqlite3_exec(database,
                   "UPDATE DOWNLOAD_ITEMS SET FILE_SIZE=(1+(rowid%1000))*1048576, "
                   "DOWN_SIZE=(1+(rowid%1000))*1048576, DOWN_STATUS=2;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "cannot mark the downloads of %s finished: %s\n", path.c_str(), sqlite3_errmsg(database));
  }
  sqlite3_close(database);
}

// Resident memory of this process now (VmRSS) and at its highest (VmHWM), MiB.
struct Resident {
  double now = 0;
  double highest = 0;
};

Resident residentMemory() {
  Resident figures;
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return figures;
  for (const QByteArray& line : status.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 2) continue;
    if (fields[0] == "VmRSS:") figures.now = fields[1].toDouble() / 1024;
    if (fields[0] == "VmHWM:") figures.highest = fields[1].toDouble() / 1024;
  }
  return figures;
}

// CPU time this process has used so far, ms (a busy machine stretches wall times).
double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The child process of a memory case: the window over the database under home,
// figures printed as "name=value" lines on standard output.
int runWindowFigures(const QString& home) {
  auto engine = std::make_shared<test::FakeDownloadEngine>();
  engine->refuse("addUrl");
  auto service = makeService(engine, home);
  ServiceRowBackend backend(service.get());
  DownloadItemView::setBackend(&backend);
  const double serviceMs = static_cast<double>(g_sinceStart.nsecsElapsed()) / 1e6;
  const double beforeWindow = residentMemory().now;
  std::map<std::string, double> figures;
  {
    MainWindow window(service.get());
    window.listTimer()->stop();  // ticks come from the loop below
    window.show();
    QApplication::processEvents();
    figures["first_window_ms"] = static_cast<double>(g_sinceStart.nsecsElapsed()) / 1e6;
    figures["first_window_cpu_ms"] = processCpuMs();
    figures["first_window_mib"] = residentMemory().now;

    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = processCpuMs();
    window.form()->listWidgetLeft->setCurrentRow(1);  // the completed list
    QApplication::processEvents();
    figures["completed_list_ms"] = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    figures["completed_list_cpu_ms"] = processCpuMs() - cpuBefore;
    figures["rows"] = window.form()->listWidget->count();
    figures["shown_mib"] = residentMemory().now;

    // One tick as the timer runs it: the service's poll, the list refresh, then the
    // events they posted (repaints included). Between ticks the user scrolls a page
    // on (back to the top at the end), so that every row is painted in turn, and
    // rests the mouse on the top row shown: its icon strip shows and the first icon
    // shows its tool tip.
    QListWidget* list = window.form()->listWidget;
    QScrollBar* scroll = list->verticalScrollBar();
    QPointer<QWidget> hovered;
    auto tick = [&] {
      service->pollDownloads();
      QMetaObject::invokeMethod(window.listTimer(), "timeout");
      QApplication::processEvents();
      scroll->setValue(scroll->value() >= scroll->maximum() ? 0 : scroll->value() + scroll->pageStep());
      QApplication::processEvents();
      if (hovered) {
        QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(10, 10));
        QApplication::sendEvent(hovered, &leave);
      }
      hovered = list->itemWidget(list->itemAt(10, 10));
      if (!hovered) return;
      QHoverEvent enter(QEvent::HoverEnter, QPointF(10, 10), QPointF(-1, -1));
      QApplication::sendEvent(hovered, &enter);
      for (QLabel* icon : hovered->findChildren<QLabel*>(QRegularExpression("^labelMenu"))) {
        if (!icon->isVisible()) continue;
        QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), icon->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(icon, &tip);
        break;
      }
      QApplication::processEvents();
    };
    for (int second = 0; second < 60; ++second) tick();
    figures["minute_mib"] = residentMemory().now;
    // Half way the user looks at the downloading list and comes back.
    for (int second = 60; second < 600; ++second) {
      if (second == 300) {
        window.form()->listWidgetLeft->setCurrentRow(0);
        QApplication::processEvents();
        window.form()->listWidgetLeft->setCurrentRow(1);
        QApplication::processEvents();
      }
      tick();
    }
    const Resident tenMinutes = residentMemory();
    figures["ten_minutes_mib"] = tenMinutes.now;
    figures["peak_mib"] = tenMinutes.highest;
    service->shutdown();
  }
  DownloadItemView::setBackend(nullptr);
  figures["service_ms"] = serviceMs;
  figures["before_window_mib"] = beforeWindow;
  for (const auto& figure : figures) printf("%s=%.1f\n", figure.first.c_str(), figure.second);
  fflush(stdout);
  return 0;
}

void BM_StartupToShownWindow(benchmark::State& state) {
  double serviceMs = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    auto engine = std::make_shared<test::FakeDownloadEngine>();
    engine->refuse("addUrl");
    auto service = makeService(engine, g_home->path());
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
  auto service = makeService(engine, g_home->path());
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

// Resident memory (MiB) of a fresh process whose window shows state.range(0)
// finished downloads: when the first window is shown (on the downloading list, empty
// here), once the completed list is shown, after a minute and after ten minutes of
// ticks, and the highest figure; the time from the process's start to the first shown
// window and the time the completed list took to show (ms, wall and CPU).
void BM_WindowMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  QTemporaryDir home;
  fillDatabase(home.path(), count, true);
  std::map<QString, double> figures;
  for (auto _ : state) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("NIMBREL_DATA_DIR", home.filePath("data"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {kFiguresOption, home.path()});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
      state.SkipWithError("the window's process failed");
      return;
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
      const int equals = line.indexOf('=');
      if (equals > 0) figures[QString::fromUtf8(line.left(equals))] = line.mid(equals + 1).toDouble();
    }
  }
  if (figures["rows"] != count) state.SkipWithError("the completed list does not show every download");
  for (const char* name : {"first_window_ms", "first_window_cpu_ms", "first_window_mib", "completed_list_ms",
                           "completed_list_cpu_ms", "shown_mib", "minute_mib", "ten_minutes_mib", "peak_mib"}) {
    state.counters[name] = figures[name];
  }
}

}  // namespace

BENCHMARK(BM_StartupToShownWindow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefreshTaskList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowMemory)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  g_sinceStart.start();
  // Offscreen unless a platform is named (QT_QPA_PLATFORM=xcb under Xvfb), set up as
  // the application sets it up.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  leaveOpenGlOut();
  if (argc == 3 && strcmp(argv[1], kFiguresOption) == 0) {
    QApplication app(argc, argv);
    log_set_min_level(100);
    return runWindowFigures(QString::fromLocal8Bit(argv[2]));
  }
  if (argc == 4 && strcmp(argv[1], kFillOption) == 0) {
    QApplication app(argc, argv);
    log_set_min_level(100);
    fillDatabase(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), true);
    return 0;
  }
  QApplication app(argc, argv);
  log_set_min_level(100);
  return bench::runInTemporaryHome(&argc, argv, &g_home, [] { fillDatabase(g_home->path(), kRecords, false); });
}
