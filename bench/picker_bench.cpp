// The piece picker over the full download of a 16 GiB file (1,048,576 pieces of
// 16 KiB): connections ask for work whenever their request map is empty and
// deliver a few pieces each round. Only the time spent in pickPieces counts.
// Budget: all picking of one download under 160 ms (1% of the download at 1 GB/s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/download_bitfield.h"

namespace nimbrel {
namespace {

constexpr int32_t kPieceLength = 16384;
constexpr int32_t kPieceCount = 1 << 20;
constexpr int64_t kFileLength = int64_t{kPieceLength} * kPieceCount;
constexpr int kPiecesPerRound = 16;  // pieces each connection delivers per round
constexpr int kTarnPeerType = 1;

struct Fleet {
  int connections;
  int peerType;
  int maxCount;
};

struct Totals {
  double pickSeconds = 0;
  int64_t calls = 0;
  int64_t picked = 0;
  int64_t rounds = 0;
};

Totals downloadOnce(const std::vector<Fleet>& fleets) {
  DownloadBitfield picker(bitfield_create(kPieceCount, kPieceLength, kFileLength), 0, 0, 1, nullptr, nullptr);
  picker.initPieceStates();
  PieceBitfield* peer = bitfield_create(kPieceCount, kPieceLength, kFileLength);
  (void)bitfield_set_all(peer);

  struct Connection {
    uint64_t serial;
    int peerType;
    int maxCount;
    PieceRequestMap requests;
  };
  std::vector<Connection> connections;
  for (const Fleet& fleet : fleets)
    for (int c = 0; c < fleet.connections; ++c)
      connections.push_back({connections.size() + 1, fleet.peerType, fleet.maxCount, {}});

  Totals totals;
  using Clock = std::chrono::steady_clock;
  while (picker.getRemaining() > 0) {
    ++totals.rounds;
    bool busy = false;
    for (Connection& connection : connections) {
      if (!connection.requests.empty()) continue;
      Clock::time_point begin = Clock::now();
      int result = picker.pickPieces(connection.serial, connection.peerType, peer, &connection.requests,
                                     connection.maxCount, nullptr);
      totals.pickSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
      ++totals.calls;
      totals.picked += static_cast<int64_t>(connection.requests.size());
      benchmark::DoNotOptimize(result);
    }
    for (Connection& connection : connections) {
      int delivered = 0;
      for (auto it = connection.requests.begin(); it != connection.requests.end() && delivered < kPiecesPerRound;
           ++delivered) {
        (void)picker.markPieceDone(it->first);
        it = connection.requests.erase(it);
        busy = true;
      }
    }
    if (!busy) break;  // nobody could take anything
  }
  (void)bitfield_free(peer);
  if (picker.getRemaining() != 0) totals.pickSeconds = -1;
  return totals;
}

void runDownload(benchmark::State& state, const std::vector<Fleet>& fleets) {
  Totals last;
  for (auto _ : state) {
    last = downloadOnce(fleets);
    if (last.pickSeconds < 0) {
      state.SkipWithError("the download did not finish");
      return;
    }
    state.SetIterationTime(last.pickSeconds);
  }
  state.counters["pick_calls"] = static_cast<double>(last.calls);
  state.counters["pieces_picked"] = static_cast<double>(last.picked);
  state.counters["ns_per_piece"] = last.pickSeconds * 1e9 / static_cast<double>(last.picked);
  state.counters["budget_ms"] = 160;
}

void BM_Download16Http(benchmark::State& state) {
  runDownload(state, {{16, DownloadBitfield::kHttpPeerType, 4}});
}
void BM_Download50Peers(benchmark::State& state) {
  runDownload(state, {{50, kTarnPeerType, DownloadBitfield::kDefaultBatch}});
}
void BM_Download16HttpAnd50Peers(benchmark::State& state) {
  runDownload(state, {{16, DownloadBitfield::kHttpPeerType, 4}, {50, kTarnPeerType, DownloadBitfield::kDefaultBatch}});
}

BENCHMARK(BM_Download16Http)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Download50Peers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Download16HttpAnd50Peers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nimbrel
