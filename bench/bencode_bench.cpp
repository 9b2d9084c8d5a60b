// Reading a 10,000-file .torrent: the bencode reader alone, the metainfo parser
// alone, and both from the file's bytes as the download service does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "engine/common/bencode.h"
#include "engine/common/torrent_info.h"

namespace {

using nimbrel::BDict;
using nimbrel::BList;
using nimbrel::BValue;

constexpr int kFiles = 10000;
constexpr int64_t kPieceLength = 256 * 1024;

// A multi-file torrent of kFiles files of 1 byte to 2 MiB in 100 folders.
std::string makeTorrent() {
  std::mt19937_64 random(42);
  BList files;
  int64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    char folder[32];
    char name[32];
    snprintf(folder, sizeof folder, "folder %03d", i % 100);
    snprintf(name, sizeof name, "file %05d.bin", i);
    const int64_t length = 1 + static_cast<int64_t>(random() % (2 * 1024 * 1024));
    total += length;
    files.push_back(BValue::fromDict(
        {{"length", BValue::fromInteger(length)},
         {"path", BValue::fromList({BValue::fromString(folder), BValue::fromString(name)})}}));
  }
  std::string pieces(static_cast<size_t>((total + kPieceLength - 1) / kPieceLength) * 20, '\0');
  for (char& c : pieces) c = static_cast<char>(random());
  BDict info{{"files", BValue::fromList(std::move(files))},
             {"name", BValue::fromString("ten thousand files")},
             {"piece length", BValue::fromInteger(kPieceLength)},
             {"pieces", BValue::fromString(std::move(pieces))}};
  BDict root{{"announce", BValue::fromString("http://127.0.0.1:6969/announce")},
             {"creation date", BValue::fromInteger(1700000000)},
             {"info", BValue::fromDict(std::move(info))}};
  return BValue::fromDict(std::move(root)).encode();
}

const std::string& torrentBytes() {
  static const std::string bytes = makeTorrent();
  return bytes;
}

BValue read(const std::string& bytes) {
  std::istringstream in(bytes);
  BValue v;
  in >> v;
  return v;
}

void BM_ReadValue(benchmark::State& state) {
  const std::string& bytes = torrentBytes();
  for (auto _ : state) benchmark::DoNotOptimize(read(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

void BM_BuildTorrentInfo(benchmark::State& state) {
  const BValue root = read(torrentBytes());
  for (auto _ : state) {
    nimbrel::TorrentInfo info(root);
    benchmark::DoNotOptimize(info.files.data());
  }
}
BENCHMARK(BM_BuildTorrentInfo)->Unit(benchmark::kMillisecond);

void BM_ParseTorrentFile(benchmark::State& state) {
  const std::string& bytes = torrentBytes();
  for (auto _ : state) {
    nimbrel::TorrentInfo info(read(bytes));
    benchmark::DoNotOptimize(info.files.data());
  }
  state.counters["files"] = kFiles;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseTorrentFile)->Unit(benchmark::kMillisecond);

}  // namespace
