// What the download service's reads of a torrent's status cost while the engine
// downloads it: a torrent of 10,000 or 50,000 files of 1-4 KiB (256 KiB pieces,
// named within their folders so that name order jumps from piece to piece) fetched
// from a stand-in seeder on loopback, read from the benchmark's thread as the
// service reads it, under the engine's task mutex:
//   BM_StatusReads/N: the time of one EngineManager::getTaskStatus of the torrent,
//     the mean over every read made during the download (reads back to back);
//     counters: the longest read, the reads made, and the service's whole poll of
//     every file (getSubTaskStatus each, once a second) in milliseconds.
// Budget: a status read under a microsecond whatever the number of files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/many_file_torrent.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_config.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/bittorrent/stand_in_seeder.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr int64_t kPieceLength = 256 * 1024;

TorrentDownloadTask* findTorrent(int id) {
  return dynamic_cast<TorrentDownloadTask*>(EngineManager::getInstance()->findTask(id));
}

void BM_StatusReads(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  static test::TempDir* dir = [] {
    auto* made = new test::TempDir();
    EngineConfig::getInstance()->setDataDir(made->file("data"));
    EngineConfig::getInstance()->btListenPort = 0;
    EngineConfig::getInstance()->dhtPort = 0;
    return made;
  }();
  std::string content;
  std::string torrent = dir->file("status-" + std::to_string(files) + ".torrent");
  std::ofstream(torrent, std::ios::binary) << bench::namedInFolderTorrent(files, 100, kPieceLength, &content);
  std::vector<int> all(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) all[static_cast<size_t>(i)] = i;
  EngineManager* manager = EngineManager::getInstance();

  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    int id = manager->addTorrentTask(torrent, "status", dir->file("save-" + std::to_string(files)), all, "");
    manager->startTask(id);
    uint8_t infoHash[20] = {};
    bool started = test::waitFor([&] {
      bool known = false;
      test::onLoop([&] {
        TorrentDownloadTask* task = findTorrent(id);
        if (task && task->getInfoHash()) {
          std::copy(task->getInfoHash(), task->getInfoHash() + 20, infoHash);
          known = true;
        }
      });
      return known;
    });
    if (!started) {
      state.SkipWithError("the torrent did not start");
      return;
    }
    test::StandInSeeder::Options options;
    options.content = content;
    options.pieceLength = static_cast<uint32_t>(kPieceLength);
    options.pieces.assign((content.size() + kPieceLength - 1) / kPieceLength, true);
    options.infoHash = infoHash;
    options.corruptPiece = UINT32_MAX;
    test::StandInSeeder seeder(options);
    test::onLoop([&] { (void)findTorrent(id)->addPeerAddress(options.host, static_cast<uint16_t>(seeder.port())); });

    double readSeconds = 0, longest = 0, pollSeconds = 0;
    int64_t reads = 0, polls = 0;
    const Clock::time_point begin = Clock::now(), deadline = begin + std::chrono::minutes(10);
    Clock::time_point nextPoll = begin;
    TaskStatus status;
    do {
      status = TaskStatus();
      Clock::time_point before = Clock::now();
      (void)manager->getTaskStatus(id, &status);
      double seconds = std::chrono::duration<double>(Clock::now() - before).count();
      readSeconds += seconds;
      longest = std::max(longest, seconds);
      reads += 1;
      if (before >= nextPoll) {
        nextPoll = before + std::chrono::seconds(1);
        Clock::time_point pollStart = Clock::now();
        for (int file = 0; file < files; ++file) {
          TaskStatus sub;
          (void)manager->getSubTaskStatus(id, file, &sub);
        }
        pollSeconds += std::chrono::duration<double>(Clock::now() - pollStart).count();
        polls += 1;
      }
    } while (status.state != TASK_STATE_COMPLETE && status.state != TASK_STATE_STOPPED && Clock::now() < deadline);
    double downloadSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    manager->removeTask(id);
    test::onLoop([] {});
    if (status.state != TASK_STATE_COMPLETE) {
      state.SkipWithError("the download did not complete");
      return;
    }
    state.SetIterationTime(readSeconds / static_cast<double>(reads));
    state.counters["read_max_us"] = longest * 1e6;
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["file_poll_ms"] = polls > 0 ? pollSeconds * 1e3 / static_cast<double>(polls) : 0;
    state.counters["download_s"] = downloadSeconds;
  }
  state.counters["budget_ns"] = 1000;
}

BENCHMARK(BM_StatusReads)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(1);

}  // namespace
}  // namespace nimbrel
