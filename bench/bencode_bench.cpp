// Reading a 10,000-file .torrent: the bencode reader and the bencode view alone,
// the metainfo parser alone over each, and both from the file's bytes.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bench/many_file_torrent.h"
#include "engine/common/bencode.h"
#include "engine/common/bencode_view.h"
#include "engine/common/torrent_info.h"

namespace {

using nimbrel::BValue;

constexpr int kFiles = 10000;
constexpr int64_t kPieceLength = 256 * 1024;

// The function-local static is built on the first call and lives until the program exits. Each
// benchmark calls this before its loop, so generating the torrent is never timed, and all of them
// work on identical bytes.
const std::string& torrentBytes() {
  // Files of 1 byte to 2 MiB.
  static const std::string bytes = nimbrel::bench::manyFileTorrent(kFiles, 2 * 1024 * 1024, kPieceLength);
  return bytes;
}

// The string stream takes its own copy of the bytes, so that copy counts in every timing that
// calls this.
BValue read(const std::string& bytes) {
  std::istringstream in(bytes);
  BValue v;
  in >> v;
  return v;
}

void BM_ReadValue(benchmark::State& state) {
  const std::string& bytes = torrentBytes();
  // The returned tree is a temporary destroyed within the iteration, so the figure covers freeing
  // it as well as building it.
  for (auto _ : state) benchmark::DoNotOptimize(read(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

void BM_IndexValue(benchmark::State& state) {
  const std::string& bytes = torrentBytes();
  for (auto _ : state) {
    nimbrel::BencodeView view(bytes);
    benchmark::DoNotOptimize(view.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IndexValue)->Unit(benchmark::kMillisecond);

void BM_BuildTorrentInfo(benchmark::State& state) {
  // Read once ahead of the loop, so only the TorrentInfo constructor and destructor are timed.
  const BValue root = read(torrentBytes());
  for (auto _ : state) {
    nimbrel::TorrentInfo info(root);
    benchmark::DoNotOptimize(info.files.data());
  }
}
BENCHMARK(BM_BuildTorrentInfo)->Unit(benchmark::kMillisecond);

void BM_BuildTorrentInfoFromView(benchmark::State& state) {
  const nimbrel::BencodeView view(torrentBytes());
  for (auto _ : state) {
    nimbrel::TorrentInfo info(view);
    benchmark::DoNotOptimize(info.files.data());
  }
}
BENCHMARK(BM_BuildTorrentInfoFromView)->Unit(benchmark::kMillisecond);

void BM_ParseTorrentFile(benchmark::State& state) {
  const std::string& bytes = torrentBytes();
  for (auto _ : state) {
    // The temporary tree lives until the constructor returns and is then freed, still inside the
    // timed iteration.
    nimbrel::TorrentInfo info(read(bytes));
    benchmark::DoNotOptimize(info.files.data());
  }
  state.counters["files"] = kFiles;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseTorrentFile)->Unit(benchmark::kMillisecond);

void BM_ParseTorrentFileFromView(benchmark::State& state) {
  const std::string& bytes = torrentBytes();
  for (auto _ : state) {
    // The braces matter: with parentheses this line would declare a function named info taking a
    // BencodeView parameter called bytes, and nothing would be parsed.
    nimbrel::TorrentInfo info{nimbrel::BencodeView(bytes)};
    benchmark::DoNotOptimize(info.files.data());
  }
  state.counters["files"] = kFiles;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseTorrentFileFromView)->Unit(benchmark::kMillisecond);

}  // namespace
