#pragma once
// The bencoded bytes of a generated multi-file torrent for the benchmarks: files of
// 1 byte to maxFileLength bytes (drawn from a generator with a fixed seed) in 100
// folders, "folder NNN/file NNNNN.<extension>", the extensions taken in turn, and
// made-up piece hashes for pieces of pieceLength bytes.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/common/bencode.h"

namespace nimbrel::bench {

inline std::string manyFileTorrent(int files, int64_t maxFileLength, int64_t pieceLength,
                                   const std::vector<std::string>& extensions = {"bin"}) {
  std::mt19937_64 random(42);
  BList list;
  int64_t total = 0;
  for (int i = 0; i < files; ++i) {
    char folder[32];
    char name[32];
    snprintf(folder, sizeof folder, "folder %03d", i % 100);
    snprintf(name, sizeof name, "file %05d.", i);
    const int64_t length = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(maxFileLength));
    total += length;
    list.push_back(BValue::fromDict(
        {{"length", BValue::fromInteger(length)},
         {"path", BValue::fromList({BValue::fromString(folder),
                                    BValue::fromString(name + extensions[static_cast<size_t>(i) % extensions.size()])})}}));
  }
  std::string pieces(static_cast<size_t>((total + pieceLength - 1) / pieceLength) * 20, '\0');
  for (char& c : pieces) c = static_cast<char>(random());
  BDict info{{"files", BValue::fromList(std::move(list))},
             {"name", BValue::fromString("ten thousand files")},
             {"piece length", BValue::fromInteger(pieceLength)},
             {"pieces", BValue::fromString(std::move(pieces))}};
  BDict root{{"announce", BValue::fromString("http://127.0.0.1:6969/announce")},
             {"creation date", BValue::fromInteger(1700000000)},
             {"info", BValue::fromDict(std::move(info))}};
  return BValue::fromDict(std::move(root)).encode();
}

}  // namespace nimbrel::bench
