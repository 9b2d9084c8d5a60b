#pragma once
// The frame of a stand-in peer on its own thread: it listens on a loopback
// address, accepts connections one at a time (this client opens one per peer) and
// hands each to serve, which greets the client (handshake and bitfield) and then
// plays its part until the connection ends or the stand-in stops.
//
// A derived stand-in calls startServing() last in its constructor and
// stopServing() first in its destructor, so that serve never runs on a part-built
// or part-destroyed object.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/bittorrent/raw_peer.h"

namespace nimbrel::test {

class StandInPeer {
 public:
  StandInPeer(const StandInPeer&) = delete;
  StandInPeer& operator=(const StandInPeer&) = delete;
  bool listening() const { return ready; }
  int port() const { return listener.port(); }

 protected:
  StandInPeer(const std::string& host, const uint8_t* torrentInfoHash) {
    memcpy(infoHash, torrentInfoHash, 20);
    ready = listener.listen(host);
  }
  virtual ~StandInPeer() { stopServing(); }

  void startServing() {
    if (ready) thread = std::thread([this] { run(); });
  }
  void stopServing() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }

  // One connection, from the client's handshake on.
  virtual void serve(RawPeer& peer) = 0;

  // Reads the client's handshake and answers with this side's and a bitfield of
  // pieces; false when the client is gone.
  bool greet(RawPeer& peer, const std::vector<bool>& pieces) {
    std::string handshake;
    if (!peer.read(kHandshakeLength, &handshake, std::chrono::seconds(5))) return false;
    std::string bits((pieces.size() + 7) / 8, '\0');
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    return peer.send(RawPeer::handshake(infoHash) + RawPeer::message(PEER_BITFIELD, bits));
  }

  std::atomic<bool> stopping{false};
  uint8_t infoHash[20] = {};

 private:
  void run() {
    while (!stopping) {
      if (!listener.accept(std::chrono::milliseconds(100))) continue;
      serve(listener);
      listener.dropConnection();
    }
  }

  RawPeer listener;
  bool ready = false;
  std::thread thread;
};

}  // namespace nimbrel::test
