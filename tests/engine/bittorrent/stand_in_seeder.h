#pragma once
// A small seeder for tests, on its own thread: it accepts connections on a loopback
// address, answers the handshake, announces the pieces it was given, unchokes
// whoever is interested and serves requests from the content, except that it
// corrupts one chosen block every time it sends it.
#include <atomic>
#include <string>
#include <vector>

#include "tests/engine/bittorrent/stand_in_peer.h"

namespace nimbrel::test {

class StandInSeeder : public StandInPeer {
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

  explicit StandInSeeder(const Options& options) : StandInPeer(options.host, options.infoHash), options(options) {
    startServing();
  }
  ~StandInSeeder() override { stopServing(); }
  // Times the corrupted block went out.
  int corruptedSent() const { return corrupted.load(); }

 private:
  void serve(RawPeer& peer) override {
    if (!greet(peer, options.pieces)) return;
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
  std::atomic<int> corrupted{0};
};

}  // namespace nimbrel::test
