// The piece picker over the full download of a 16 GiB file (1,048,576 pieces of
// 16 KiB): connections ask for work whenever their request map is empty and
// deliver a few pieces each round. Only the time spent in pickPieces counts.
// Budget: all picking of one download under 160 ms (1% of the download at 1 GB/s).
//
// The same download of a 100 GiB and a 1 TiB file measures the piece state's
// memory: the heap in use (glibc's own count) above what it was before the
// picker was built, at its highest during the download. Budgets: 32 MiB for
// 100 GiB, 256 MiB for 1 TiB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/download_bitfield.h"

namespace nimbrel {
namespace {

constexpr int32_t kPieceLength = 16384;
constexpr int32_t kPieceCount = 1 << 20;  // 16 GiB
constexpr int64_t kGiB = int64_t{1} << 30;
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
  int64_t peakBytes = 0;       // heap in use above the start, at its highest
  size_t peakRecords = 0;      // piece records in flight at once
  size_t peakReservationRuns = 0;
};

// Bytes of heap in use (small blocks and mapped ones).
int64_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// One download of pieceCount pieces; with measureMemory the heap is sampled every
// few rounds (the peer's bitfield, made before, does not count).
Totals downloadOnce(const std::vector<Fleet>& fleets, int32_t pieceCount = kPieceCount, bool measureMemory = false) {
  const int64_t fileLength = int64_t{kPieceLength} * pieceCount;
  PieceBitfield* peer = bitfield_create(pieceCount, kPieceLength, fileLength);
  (void)bitfield_set_all(peer);
  const int64_t baseline = measureMemory ? heapInUse() : 0;
  Totals totals;
  auto sample = [&](const DownloadBitfield& picker) {
    totals.peakBytes = std::max(totals.peakBytes, heapInUse() - baseline);
    totals.peakRecords = std::max(totals.peakRecords, picker.recordCount());
    totals.peakReservationRuns = std::max(totals.peakReservationRuns, picker.reservationRunCount());
  };
  DownloadBitfield picker(bitfield_create(pieceCount, kPieceLength, fileLength), 0, 0, 1, nullptr, nullptr);
  picker.initPieceStates();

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
    // Sampled with the request maps full, and not at the rhythm of the batches.
    if (measureMemory && totals.rounds % 61 == 1) sample(picker);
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
  if (measureMemory) sample(picker);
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

// Piece-state memory of one whole download of `gib` GiB by 16 HTTP connections and
// 50 peers.
void runMemory(benchmark::State& state, int64_t gib, int64_t budgetMiB) {
  const int32_t pieceCount = static_cast<int32_t>(gib * kGiB / kPieceLength);
  Totals last;
  for (auto _ : state) {
    last = downloadOnce({{16, DownloadBitfield::kHttpPeerType, 4}, {50, kTarnPeerType, DownloadBitfield::kDefaultBatch}},
                        pieceCount, true);
    if (last.pickSeconds < 0) {
      state.SkipWithError("the download did not finish");
      return;
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(last.peakBytes) / (1 << 20);
  state.counters["budget_MiB"] = static_cast<double>(budgetMiB);
  state.counters["peak_records"] = static_cast<double>(last.peakRecords);
  state.counters["peak_reservation_runs"] = static_cast<double>(last.peakReservationRuns);
  if (last.peakBytes > budgetMiB << 20) state.SkipWithError("piece state over its memory budget");
}

void BM_PieceStateMemory100GiB(benchmark::State& state) { runMemory(state, 100, 32); }
void BM_PieceStateMemory1TiB(benchmark::State& state) { runMemory(state, 1024, 256); }

BENCHMARK(BM_Download16Http)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Download50Peers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Download16HttpAnd50Peers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PieceStateMemory100GiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PieceStateMemory1TiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nimbrel
