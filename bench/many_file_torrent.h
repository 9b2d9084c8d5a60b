#pragma once
// Generated multi-file torrents for the benchmarks.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/common/bencode.h"

namespace nimbrel::bench {

// The bencoded bytes of a torrent of files of 1 byte to maxFileLength bytes (drawn
// from a generator with a fixed seed) in 100 folders, "folder NNN/file
// NNNNN.<extension>", the extensions taken in turn, and made-up piece hashes for
// pieces of pieceLength bytes.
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

// The bencoded bytes of a torrent of `files` files in folders of perFolder, named
// within their folder ("folder NNNNN/file NNNN.bin", as cameras and exports name
// them, so that name order jumps from folder to folder), of 1,024 to 4,096 bytes
// (fixed seed), with pieces of pieceLength bytes and their real SHA-1; *content
// receives the stream.
inline std::string namedInFolderTorrent(int files, int perFolder, int64_t pieceLength, std::string* content) {
  std::mt19937_64 random(static_cast<uint64_t>(files));
  BList list;
  content->clear();
  for (int i = 0; i < files; ++i) {
    char folder[32];
    char name[32];
    snprintf(folder, sizeof folder, "folder %05d", i / perFolder);
    snprintf(name, sizeof name, "file %04d.bin", i % perFolder);
    const size_t length = 1024 + static_cast<size_t>(random() % 3073);
    for (size_t b = 0; b < length; ++b) content->push_back(static_cast<char>(random()));
    list.push_back(BValue::fromDict({{"length", BValue::fromInteger(static_cast<int64_t>(length))},
                                     {"path", BValue::fromList({BValue::fromString(folder), BValue::fromString(name)})}}));
  }
  std::string pieces;
  for (size_t at = 0; at < content->size(); at += static_cast<size_t>(pieceLength)) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    size_t length = std::min(static_cast<size_t>(pieceLength), content->size() - at);
    SHA1(reinterpret_cast<const uint8_t*>(content->data() + at), length, digest);
    pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  BDict info{{"files", BValue::fromList(std::move(list))},
             {"name", BValue::fromString("named in folder")},
             {"piece length", BValue::fromInteger(pieceLength)},
             {"pieces", BValue::fromString(std::move(pieces))}};
  BDict root{{"info", BValue::fromDict(std::move(info))}};
  return BValue::fromDict(std::move(root)).encode();
}

}  // namespace nimbrel::bench
