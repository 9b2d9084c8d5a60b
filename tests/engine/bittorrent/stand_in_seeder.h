#pragma once
// A small seeder for tests, on its own thread: it accepts connections on a loopback
// address, answers the handshake, announces the pieces it was given, unchokes
// whoever is interested and serves requests from the content, except that it
// corrupts one chosen block every time it sends it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/bittorrent/raw_peer.h"

namespace nimbrel::test {

class StandInSeeder {
 public:
  struct Options {
    std::string host = "127.0.0.7";
    std::string content;            // the torrent's bytes
    uint32_t pieceLength = 0;
    std::vector<bool> pieces;       // which pieces it announces
    const uint8_t* infoHash = nullptr;
    uint32_t corruptPiece = 0;      // the block sent wrong: piece and begin
    uint32_t corruptBegin = 0;
  };

  explicit StandInSeeder(const Options& options) : options(options) {
    memcpy(infoHash, options.infoHash, 20);
    ready = listener.listen(options.host);
    if (ready) thread = std::thread([this] { run(); });
  }
  ~StandInSeeder() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  bool listening() const { return ready; }
  int port() const { return listener.port(); }
  // Times the corrupted block went out.
  int corruptedSent() const { return corrupted.load(); }

 private:
  void run() {
    // One connection at a time: this client opens one per peer.
    while (!stopping) {
      if (!listener.accept(std::chrono::milliseconds(100))) continue;
      serve(listener);
      listener.dropConnection();
    }
  }

  void serve(RawPeer& peer) {
    std::string handshake;
    if (!peer.read(kHandshakeLength, &handshake, std::chrono::seconds(5))) return;
    std::string bits((options.pieces.size() + 7) / 8, '\0');
    for (size_t i = 0; i < options.pieces.size(); ++i)
      if (options.pieces[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    if (!peer.send(RawPeer::handshake(infoHash) + RawPeer::message(PEER_BITFIELD, bits))) return;
    while (!stopping) {
      uint8_t id;
      std::string payload;
      if (!peer.readMessage(&id, &payload, std::chrono::milliseconds(200))) {
        if (peer.ended()) return;
        continue;
      }
      if (id == PEER_INTERESTED) {
        if (!peer.sendMessage(PEER_UNCHOKE)) return;
      } else if (id == PEER_REQUEST && payload.size() == 12) {
        const auto* fields = reinterpret_cast<const uint8_t*>(payload.data());
        uint32_t piece = read_u32_be(fields), begin = read_u32_be(fields + 4), length = read_u32_be(fields + 8);
        uint64_t offset = static_cast<uint64_t>(piece) * options.pieceLength + begin;
        if (offset + length > options.content.size()) continue;
        std::string block = options.content.substr(offset, length);
        if (piece == options.corruptPiece && begin == options.corruptBegin) {
          for (char& byte : block) byte = static_cast<char>(~byte);
          corrupted += 1;
        }
        if (!peer.sendMessage(PEER_PIECE, payload.substr(0, 8) + block)) return;
      }
    }
  }

  Options options;
  uint8_t infoHash[20] = {};
  RawPeer listener;
  bool ready = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> corrupted{0};
  std::thread thread;
};

}  // namespace nimbrel::test
