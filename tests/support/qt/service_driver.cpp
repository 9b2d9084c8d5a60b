// A headless driver of the download service for process tests (not a product
// feature). Reads one command a line on standard input and answers on standard
// output:
//   init <downloadFolder>        start-up as the application does; "ok"
//   add <url> <name>             addDownload; "ok"
//   torrent <file.torrent> <name>
//                                addTorrentDownload with every file of the torrent
//                                selected, as the file dialog's "立即下载" does; "ok", or
//                                "error <reason>" for a torrent that cannot be used
//   setting <folder>             setBasePath + saveSetting; "ok"
//   settings-loop <a> <b> <n>    n alternating setting commands without waiting; "ok"
//   list                         "item <url> <status> <downSize> <fileSize> <isDeleted>" lines, then "end"
//   basepath                     "basepath <folder>"
//   damaged                      "kept <path> <records rescued>" for each damaged database
//                                moved aside, then "end"
//   wait <url> <status> <ms>     "ok" once the record has the status, "timeout" otherwise
//   sync                         waits until every queued database job has run; "ok"
//   crash                        _exit(3) at once, as a crash would
//   quit                         shutdown, then exit 0 after "ok"
// Options: --poll-ms <n> (default 20), --complete-after <polls> (scripted engine:
// each task completes after that many status queries; 0 never), --engine real.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "qt/data_folder.h"
#include "qt/download_service.h"
#include "qt/link_helpers.h"
#include "qt/service_log.h"
#include "qt/torrent_file_list.h"
#include "tests/support/qt/fake_download_engine.h"

using namespace nimbrel;

namespace {

DownloadService* service = nullptr;
// The answers' channel: the standard output this program started with. Everything
// else the process prints (the engine's notes) goes to standard error.
FILE* answers = stdout;

void reply(const std::string& line) {
  std::fprintf(answers, "%s\n", line.c_str());
  std::fflush(answers);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) parts.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

void run(const std::string& line) {
  std::vector<std::string> command = words(line);
  if (command.empty()) return;
  const std::string& name = command[0];
  if (name == "init" && command.size() == 2) {
    service->setCfgPath(resolveDataFolders().dataFolder);
    log_set_min_level(100);
    service->setBasePath(command[1]);
    service->init();
    reply("ok");
  } else if (name == "add" && command.size() == 3) {
    service->addDownload(command[1], command[2]);
    reply("ok");
  } else if (name == "torrent" && command.size() == 3) {
    std::unique_ptr<TorrentFileList> list = parseTorrentFiles(command[1]);
    if (list->files.empty()) {
      reply("error " + (list->errorDetail.empty() ? std::string("no files") : list->errorDetail));
      return;
    }
    std::vector<int> indexes;
    for (const auto& entry : list->files) indexes.push_back(entry->index);
    service->addTorrentDownload(command[1], command[2], indexes, list->isMulti);
    reply("ok");
  } else if (name == "setting" && command.size() == 2) {
    service->setBasePath(command[1]);
    service->saveSetting();
    reply("ok");
  } else if (name == "settings-loop" && command.size() == 4) {
    int count = std::stoi(command[3]);
    for (int i = 0; i < count; ++i) {
      service->setBasePath(command[1 + i % 2]);
      service->saveSetting();
    }
    reply("ok");
  } else if (name == "list") {
    for (int view : {1, 2, 3}) {
      std::vector<DownloadModel*> records;
      service->getDownloadList(records, view);
      for (DownloadModel* record : records) {
        if (view == 1 && record->isDeleted) continue;
        reply("item " + record->url + " " + std::to_string(record->downStatus.load()) + " " +
              std::to_string(record->downSize) + " " + std::to_string(record->fileSize) + " " +
              std::to_string(record->isDeleted ? 1 : 0));
      }
    }
    reply("end");
  } else if (name == "damaged") {
    for (const DamagedDatabase& kept : service->takeKeptDamagedDatabases())
      reply("kept " + kept.keptPath + " " + std::to_string(kept.rescued));
    reply("end");
  } else if (name == "basepath") {
    reply("basepath " + service->getBasePath());
  } else if (name == "wait" && command.size() == 4) {
    int status = std::stoi(command[2]);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < std::stoi(command[3])) {
      DownloadModel* record = service->findDownload(command[1]);
      if (record && record->downStatus == status) {
        reply("ok");
        return;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    reply("timeout");
  } else if (name == "sync") {
    service->waitForDatabase();
    reply("ok");
  } else if (name == "crash") {
    _exit(3);
  } else if (name == "quit") {
    service->shutdown();
    reply("ok");
    QCoreApplication::quit();
  } else {
    reply("error unknown command: " + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int answerFd = dup(STDOUT_FILENO);
  if (answerFd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) answers = fdopen(answerFd, "w");
  if (!answers) answers = stdout;
  QCoreApplication app(argc, argv);
  DownloadServiceOptions options;
  options.pollIntervalMs = 20;
  int completeAfter = 0;
  bool realEngine = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--poll-ms" && i + 1 < argc) options.pollIntervalMs = std::stoi(argv[++i]);
    if (option == "--complete-after" && i + 1 < argc) completeAfter = std::stoi(argv[++i]);
    if (option == "--engine" && i + 1 < argc) realEngine = std::string(argv[++i]) == "real";
  }
  if (!realEngine) {
    auto engine = std::make_shared<test::FakeDownloadEngine>();
    if (completeAfter > 0) engine->completeAfterQueries(completeAfter, 1000);
    options.engine = engine;
  }
  DownloadService instance(options);
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string& path) { return torrentFileItems(*parseTorrentFiles(path)); };
  instance.setLinkHelpers(helpers);
  service = &instance;

  std::thread reader([&app] {
    std::string line;
    while (std::getline(std::cin, line))
      QMetaObject::invokeMethod(&app, [line] { run(line); }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  reader.detach();
  return app.exec();
}
