#pragma once
// .torrent files for the desktop tests: written by mktorrent from real files, or
// built in code when the content must be hostile (paths mktorrent would never write).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/bencode.h"
#include "qt/link_helpers.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

// mktorrent over dir/content (a file or a folder), pieces of 32 KiB; files are listed
// in name order. Returns the .torrent path (dir/content.torrent).
inline std::string mktorrentOf(const TempDir& dir, const std::string& content) {
  const std::string torrent = dir.file(content + ".torrent");
  const std::string command = "mktorrent -l 15 -o '" + torrent + "' '" + dir.file(content) + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return torrent;
}

// Link helpers of a download service that reads real .torrent files (no token, the
// magnet hash from the link).
inline LinkHelpers torrentFileHelpers() {
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string& path) { return torrentFileItems(*parseTorrentFiles(path)); };
  return helpers;
}

struct BuiltFile {
  std::vector<std::string> path;  // as the torrent lists it
  int64_t length = 0;
};

// A multi-file metainfo (one file: a single-file one named by its last path part)
// with pieces of 16 KiB and as many (made-up) piece hashes as the lengths need, or
// pieceHashes of them when not negative. Written to path.
inline std::string writeBuiltTorrent(const std::string& path, const std::string& name,
                                     const std::vector<BuiltFile>& files, int pieceHashes = -1) {
  constexpr int64_t kPiece = 16384;
  int64_t total = 0;
  BList list;
  for (const BuiltFile& file : files) {
    total += file.length;
    BList parts;
    for (const std::string& part : file.path) parts.push_back(BValue::fromString(part));
    list.push_back(BValue::fromDict(
        {{"length", BValue::fromInteger(file.length)}, {"path", BValue::fromList(std::move(parts))}}));
  }
  const int64_t pieces = pieceHashes >= 0 ? pieceHashes : (total + kPiece - 1) / kPiece;
  BDict info{{"name", BValue::fromString(name)},
             {"piece length", BValue::fromInteger(kPiece)},
             {"pieces", BValue::fromString(std::string(static_cast<size_t>(pieces) * 20, '\x5a'))}};
  if (files.size() == 1) {
    info["length"] = BValue::fromInteger(files[0].length);
  } else {
    info["files"] = BValue::fromList(std::move(list));
  }
  std::ofstream(path, std::ios::binary) << BValue::fromDict({{"info", BValue::fromDict(std::move(info))}}).encode();
  return path;
}

}  // namespace nimbrel::test
