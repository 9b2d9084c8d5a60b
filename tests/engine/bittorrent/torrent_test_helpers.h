#pragma once
// Helpers of the torrent tests: running code on the engine loop, reaching a torrent
// task, building fixtures and comparing the files a download wrote.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/common/bencode.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_config.h"
#include "engine/common/torrent_info.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/support/bt_peers.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

// Runs fn with the torrent task of id on the loop; false when there is none.
inline bool withTorrent(int id, const std::function<void(TorrentDownloadTask*)>& fn) {
  bool found = false;
  onLoop([&] {
    auto* task = dynamic_cast<TorrentDownloadTask*>(EngineManager::getInstance()->findTask(id));
    if (!task) return;
    found = true;
    fn(task);
  });
  return found;
}

// Copies the info-hash of the torrent task of id; false when there is no such task
// or it did not start (an unreadable metainfo, say).
inline bool infoHashOf(int id, uint8_t out[20]) {
  bool known = false;
  withTorrent(id, [&](TorrentDownloadTask* task) {
    if (!task->getInfoHash()) return;
    memcpy(out, task->getInfoHash(), 20);
    known = true;
  });
  return known;
}

// Adds a peer to the torrent task of id (the test hook); 0 when it was added.
inline int addPeer(int id, const std::string& host, int port) {
  int result = -1;
  withTorrent(id, [&](TorrentDownloadTask* task) { result = task->addPeerAddress(host, static_cast<uint16_t>(port)); });
  return result;
}

// The port of this process's incoming-peer listener (opened when the first torrent
// started).
inline int listenerPort() {
  int port = 0;
  onLoop([&] { port = IncomingPeerListener::getInstance()->getListenPort(); });
  return port;
}

// Waits until task id reports complete or stopped; returns that state, or the last
// one seen (-1 while unknown).
inline int waitForTorrentEnd(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return waitForTaskEnd(id, limit);
}

// The info-hash of a .torrent file, 40 lower-case hex digits.
inline std::string infoHashHex(const std::string& torrent) {
  std::ifstream in(torrent, std::ios::binary);
  TorrentInfo info(BValue::decode(in));
  std::string hash = info.infoHash;
  for (char& c : hash) c = static_cast<char>(tolower(c));
  return hash;
}

// The engine set up once per test program: a data folder and a listener on a free port.
inline void configureEngineOnce() {
  static TempDir data;
  static bool configured = [] {
    EngineConfig::getInstance()->setDataDir(data.path());
    EngineConfig::getInstance()->btListenPort = 0;
    EngineConfig::getInstance()->dhtPort = 0;
    return true;
  }();
  (void)configured;
}

// One file of a metainfo written by writeMetainfo.
struct MetainfoFile {
  std::vector<std::string> path;
  int64_t length = 0;
};

struct MetainfoOptions {
  std::string name = "fixture";
  std::vector<MetainfoFile> files;
  int64_t pieceLength = 16384;
  bool singleFile = false;   // "length" instead of "files" (files[0] gives the length)
  int64_t hashCount = -1;    // -1: as many as the total length needs
  std::string pieceHash;     // every piece's SHA-1 (pieces all alike); empty: zero hashes
};

// Writes a .torrent file with zero piece hashes (tests that download nothing) or
// options.pieceHash for every piece; path.
inline std::string writeMetainfo(const std::string& path, const MetainfoOptions& options) {
  BDict info;
  info["name"] = BValue::fromString(options.name);
  info["piece length"] = BValue::fromInteger(options.pieceLength);
  int64_t total = 0;
  if (options.singleFile) {
    total = options.files.empty() ? 0 : options.files[0].length;
    info["length"] = BValue::fromInteger(total);
  } else {
    BList files;
    for (const MetainfoFile& file : options.files) {
      BList parts;
      for (const std::string& part : file.path) parts.push_back(BValue::fromString(part));
      BDict entry;
      entry["length"] = BValue::fromInteger(file.length);
      entry["path"] = BValue::fromList(parts);
      files.push_back(BValue::fromDict(entry));
      total += file.length;
    }
    info["files"] = BValue::fromList(files);
  }
  int64_t count = options.hashCount;
  if (count < 0) count = options.pieceLength > 0 && total > 0 ? (total + options.pieceLength - 1) / options.pieceLength : 0;
  std::string pieces;
  for (int64_t i = 0; i < count; ++i) pieces += options.pieceHash.size() == 20 ? options.pieceHash : std::string(20, '\0');
  info["pieces"] = BValue::fromString(pieces);
  BDict root;
  root["info"] = BValue::fromDict(info);
  std::ofstream(path, std::ios::binary) << BValue::fromDict(root).encode();
  return path;
}

// A single-file metainfo of 64 KiB named name (a name of its own gives an
// info-hash of its own) in folder; its path.
inline std::string writeNamedMetainfo(const TempDir& folder, const std::string& name) {
  MetainfoOptions options;
  options.name = name;
  options.singleFile = true;
  options.files = {{{name}, 65536}};
  return writeMetainfo(folder.file(name + ".torrent"), options);
}

// The base of the tests that download with real peers: the engine configured,
// torrents added and started by the engine manager.
class TorrentPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { configureEngineOnce(); }
  // Removals posted by a test have run before the next test (or the process's end).
  void TearDown() override { onLoop([] {}); }

  int addTorrent(const std::string& torrent, const std::string& folder, std::vector<int> files) {
    int id = manager->addTorrentTask(torrent, "fixture", folder, std::move(files), "");
    manager->startTask(id);
    return id;
  }

  EngineManager* manager = EngineManager::getInstance();
};

// The multi-file fixture: in folder "multi", a.bin (100000 bytes), b.bin (1 byte),
// sub/c.bin (300000 bytes) and empty.txt (0 bytes), 32 KiB pieces.
struct MultiFileFixture {
  TempDir dir;
  std::string data = dir.file("data");  // holds "multi"
  std::string torrent = dir.file("multi.torrent");
  std::vector<std::string> files = {"a.bin", "b.bin", "sub/c.bin", "empty.txt"};
  bool ok = false;

  MultiFileFixture() {
    mkdir(data.c_str(), 0755);
    mkdir((data + "/multi").c_str(), 0755);
    mkdir((data + "/multi/sub").c_str(), 0755);
    writeRandomFile(data + "/multi/a.bin", 100000, 1);
    writeRandomFile(data + "/multi/b.bin", 1, 2);
    writeRandomFile(data + "/multi/sub/c.bin", 300000, 3);
    writeRandomFile(data + "/multi/empty.txt", 0, 4);
    ok = makeTorrent(data + "/multi", torrent, 15);
  }
  // True when every file under folder matches the fixture.
  bool matches(const std::string& folder) const {
    for (const std::string& file : files)
      if (sha1OfFile(folder + "/" + file) != sha1OfFile(data + "/multi/" + file)) return false;
    return true;
  }
};

// A single file of size random bytes under data/, pieces of 2^log2 bytes.
struct SingleFileFixture {
  SingleFileFixture(uint64_t size, int log2) {
    mkdir(data.c_str(), 0755);
    writeRandomFile(file, size, 11);
    ok = makeTorrent(file, torrent, log2);
  }
  TempDir dir;
  std::string data = dir.file("data");
  std::string file = data + "/file.bin";
  std::string torrent = dir.file("file.torrent");
  bool ok = false;
};

}  // namespace nimbrel::test
