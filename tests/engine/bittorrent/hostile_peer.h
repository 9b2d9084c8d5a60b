#pragma once
// A stand-in peer that misbehaves one way, on its own thread: it accepts
// connections on a loopback address (one at a time), answers the handshake,
// claims every piece, unchokes whoever is interested and then, by its mode, lies,
// keeps silent, drips, flaps or rejects.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/bittorrent/stand_in_peer.h"

namespace nimbrel::test {

class HostilePeer : public StandInPeer {
 public:
  enum Mode {
    LYING,      // answers every request with the block's bytes inverted, at about 3 MB/s
    SILENT,     // unchokes, then sends only keep-alives
    DRIP,       // answers requests at 1 KiB per second
    FLAPPING,   // answers interest with unchoke/choke pairs, floodBytes of them
    REJECTING,  // answers every request with a reject
  };
  struct Options {
    Mode mode = LYING;
    std::string host = "127.0.0.7";
    std::string content;  // the torrent's bytes
    uint32_t pieceLength = 0;
    uint32_t pieceCount = 0;
    const uint8_t* infoHash = nullptr;
    size_t floodBytes = 8 * 1000 * 1000;
  };

  explicit HostilePeer(const Options& options) : StandInPeer(options.host, options.infoHash), options(options) {
    startServing();
  }
  ~HostilePeer() override { stopServing(); }
  // Requests received, over every connection.
  int requestsSeen() const { return requests.load(); }

 private:
  bool pieceMessage(RawPeer& peer, const std::string& fields, bool invert, std::string* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(fields.data());
    uint32_t piece = read_u32_be(bytes), begin = read_u32_be(bytes + 4), length = read_u32_be(bytes + 8);
    uint64_t offset = static_cast<uint64_t>(piece) * options.pieceLength + begin;
    if (offset + length > options.content.size()) return false;
    std::string block = options.content.substr(offset, length);
    if (invert)
      for (char& byte : block) byte = static_cast<char>(~byte);
    *out = RawPeer::message(PEER_PIECE, fields.substr(0, 8) + block);
    (void)peer;
    return true;
  }

  void serve(RawPeer& peer) override {
    if (!greet(peer, std::vector<bool>(options.pieceCount, true))) return;
    std::string drip;  // bytes owed, sent at 1 KiB per second
    auto lastTick = std::chrono::steady_clock::now();
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastTick >= std::chrono::seconds(1)) {
        lastTick = now;
        if (options.mode == SILENT && !peer.send(std::string(4, '\0'))) return;
        if (options.mode == DRIP && !drip.empty()) {
          size_t part = std::min<size_t>(1024, drip.size());
          if (!peer.send(drip.substr(0, part))) return;
          drip.erase(0, part);
        }
      }
      uint8_t id;
      std::string payload;
      if (!peer.readMessage(&id, &payload, std::chrono::milliseconds(100))) {
        if (peer.ended()) return;
        continue;
      }
      if (id == PEER_INTERESTED) {
        if (options.mode != FLAPPING) {
          if (!peer.sendMessage(PEER_UNCHOKE)) return;
          continue;
        }
        std::string pairs;
        for (int i = 0; i < 10000; ++i) pairs += RawPeer::message(PEER_UNCHOKE) + RawPeer::message(PEER_CHOKE);
        // Stops when this client closes the connection.
        for (size_t sent = 0; sent < options.floodBytes && !stopping; sent += pairs.size())
          if (!peer.send(pairs)) return;
      } else if (id == PEER_REQUEST && payload.size() == 12) {
        requests += 1;
        std::string message;
        switch (options.mode) {
          case LYING:
            // As fast as an honest slow seeder, so that both send blocks of each piece.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (pieceMessage(peer, payload, true, &message) && !peer.send(message)) return;
            break;
          case DRIP:
            if (pieceMessage(peer, payload, false, &message)) drip += message;
            break;
          case REJECTING:
            if (!peer.sendMessage(PEER_REJECT_REQUEST, payload)) return;
            break;
          default:
            break;
        }
      }
    }
  }

  Options options;
  std::atomic<int> requests{0};
};

}  // namespace nimbrel::test
