// The request side of a running torrent of 10,000 small files (1 byte to 18 KiB,
// 256 KiB pieces) with every other file selected, so that nearly every piece also
// holds bytes of unselected files (about 5,000 side stretches): what the engine
// loop spends on one request pass, and on finding the children that may download.
//   BM_PickableSlots: the running files and the side stretches they share pieces
//                     with, once.
//   BM_RequestPass:   one pass for a peer that has every piece (up to 64 blocks
//                     asked for, then given back, so that every pass finds the same
//                     work).
//   BM_NarrowSelection: the selection cut to 100 files and widened back.
// Budget: a request pass under 20 microseconds (a pass per few blocks received at
// a few thousand blocks a second stays under 1% of the loop).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/many_file_torrent.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_config.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr int kFiles = 10000;
constexpr int64_t kMaxFileLength = 18 * 1024;
constexpr int64_t kPieceLength = 256 * 1024;
constexpr int kBlocksPerPass = 64;

struct Setup {
  test::TempDir dir;
  int id = -1;
};

TorrentDownloadTask* findTorrent(int id) {
  return dynamic_cast<TorrentDownloadTask*>(EngineManager::getInstance()->findTask(id));
}

// The torrent task, started once for every benchmark of the program; -1 when it
// did not start.
int torrentId() {
  static Setup* shared = [] {
    auto* s = new Setup();
    EngineConfig::getInstance()->setDataDir(s->dir.file("data"));
    EngineConfig::getInstance()->btListenPort = 0;
    EngineConfig::getInstance()->dhtPort = 0;
    std::string torrent = s->dir.file("many.torrent");
    std::ofstream(torrent, std::ios::binary) << bench::manyFileTorrent(kFiles, kMaxFileLength, kPieceLength);
    std::vector<int> selected;
    for (int file = 0; file < kFiles; file += 2) selected.push_back(file);
    EngineManager* manager = EngineManager::getInstance();
    s->id = manager->addTorrentTask(torrent, "many", s->dir.file("save"), selected, "");
    if (s->id >= 0) manager->startTask(s->id);
    // Ready once a running file takes requests.
    bool ready = test::waitFor(
        [&] {
          int picked = 0;
          test::onLoop([&] {
            TorrentDownloadTask* task = findTorrent(s->id);
            if (!task || !task->getBitfield()) return;
            for (int slot : task->pickableSlots()) picked += slot > 0 ? 1 : 0;
          });
          return picked > 0;
        },
        std::chrono::seconds(60));
    if (!ready) s->id = -1;
    return s;
  }();
  return shared->id;
}

// Runs pass(task) on the engine loop, again and again for 50 ms (once at least);
// seconds per pass.
template <typename Pass>
double timeOnLoop(int id, Pass pass) {
  double seconds = -1;
  test::onLoop([&] {
    TorrentDownloadTask* task = findTorrent(id);
    if (!task) return;
    using Clock = std::chrono::steady_clock;
    Clock::time_point begin = Clock::now(), end;
    int64_t passes = 0;
    do {
      pass(task);
      passes += 1;
      end = Clock::now();
    } while (end - begin < std::chrono::milliseconds(50));
    seconds = std::chrono::duration<double>(end - begin).count() / static_cast<double>(passes);
  });
  return seconds;
}

void BM_PickableSlots(benchmark::State& state) {
  int id = torrentId();
  if (id < 0) {
    state.SkipWithError("the torrent did not start");
    return;
  }
  size_t slots = 0;
  for (auto _ : state) {
    double seconds = timeOnLoop(id, [&](TorrentDownloadTask* task) { slots = task->pickableSlots().size(); });
    state.SetIterationTime(seconds);
  }
  state.counters["slots"] = static_cast<double>(slots);
}

void BM_RequestPass(benchmark::State& state) {
  int id = torrentId();
  if (id < 0) {
    state.SkipWithError("the torrent did not start");
    return;
  }
  PieceBitfield* peer = nullptr;
  test::onLoop([&] {
    const PieceBitfield* own = findTorrent(id)->getBitfield();
    peer = bitfield_create(own->bitCount, own->pieceLength, own->totalLength);
    (void)bitfield_set_all(peer);
  });
  PeerBlockViews views;
  HeldRequests held;
  std::vector<PickedBlock> picked;
  size_t blocks = 0;
  for (auto _ : state) {
    double seconds = timeOnLoop(id, [&](TorrentDownloadTask* task) {
      picked.clear();
      (void)task->pickBlocks(1, 1, peer, &views, &held, {}, kBlocksPerPass, &picked);
      blocks = picked.size();
      // Given back the way a connection gives back its requests.
      for (const PickedBlock& block : picked) {
        held[block.slot].erase(block.block);
        task->releaseRequest(block.slot, block.block);
      }
      held.clear();
    });
    state.SetIterationTime(seconds);
  }
  test::onLoop([&] { views.clear(); });
  bitfield_free(peer);
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["budget_us"] = 20;
}

// The selection narrowed to its first 100 files and widened back, as a user who
// leaves out a folder of thousands of files and takes it back does: one round.
void BM_NarrowSelection(benchmark::State& state) {
  int id = torrentId();
  if (id < 0) {
    state.SkipWithError("the torrent did not start");
    return;
  }
  std::vector<int> all, few;
  for (int file = 0; file < kFiles; file += 2) all.push_back(file);
  few.assign(all.begin(), all.begin() + 100);
  for (auto _ : state) {
    double seconds = timeOnLoop(id, [&](TorrentDownloadTask* task) {
      (void)task->updateIndex(few);
      (void)task->updateIndex(all);
    });
    state.SetIterationTime(seconds);
  }
  state.counters["files_left_out"] = static_cast<double>(all.size() - few.size());
}

// Each iteration times passes for 50 ms and counts the time of one. The selection
// changes last: the benchmarks before it find the torrent as it started.
BENCHMARK(BM_PickableSlots)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_RequestPass)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_NarrowSelection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nimbrel
