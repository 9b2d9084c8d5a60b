#pragma once
// Real BitTorrent counterparts for tests, started by the test on loopback and
// stopped when the object goes away: a libtorrent peer (tests/support/bt_peer.py
// run with Debian's /usr/bin/python3), an aria2c seeder, and mktorrent for
// fixtures.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/line_process.h"

namespace nimbrel::test {

// A libtorrent peer (seeder, leecher or both) listening on host at a free port.
class LibtorrentPeer {
 public:
  struct Options {
    std::string torrent;
    std::string save;  // folder holding (or receiving) the data
    std::string host = "127.0.0.1";
    bool seed = false;
    std::vector<std::string> connect;  // "HOST:PORT" to connect to
    bool exitWhenDone = false;
    int seconds = 120;
    int uploadLimit = 0;  // bytes per second
    int downloadLimit = 0;  // bytes per second
    std::vector<std::string> trackers;  // loopback tracker URLs it announces to
    std::vector<std::string> dhtNodes;  // "HOST:PORT" loopback DHT nodes it joins
  };
  explicit LibtorrentPeer(const Options& options);
  // A seeder of the data of torrent under save, on host.
  static Options seeder(const std::string& torrent, const std::string& save, const std::string& host) {
    Options options;
    options.torrent = torrent;
    options.save = save;
    options.host = host;
    options.seed = true;
    return options;
  }

  // Waits until it listens (and, seeding, has checked its data). False on failure.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for an output line starting with prefix; false at the time-out or when
  // the peer ended without printing it.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int port() const { return listenPort; }
  const std::string& host() const { return options.host; }
  // The lines it printed so far, for failure messages.
  std::string output() const;

 private:
  Options options;
  LineProcess child;
  std::vector<std::string> lines;
  int listenPort = 0;
};

// aria2c seeding the data of a torrent from folder, listening on host:port.
class Aria2Seeder {
 public:
  // uploadLimit: bytes per second, 0 for none.
  Aria2Seeder(const std::string& torrent, const std::string& folder, const std::string& host, int port,
              int64_t uploadLimit = 0);
  // Waits until its port accepts connections.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int port() const { return listenPort; }

 private:
  std::string host;
  int listenPort;
  LineProcess child;
};

// Runs mktorrent on target (a file or a folder) with 2^pieceLengthLog2-byte pieces
// and no tracker; true when out was written.
bool makeTorrent(const std::string& target, const std::string& out, int pieceLengthLog2);
// A TCP port free on host a moment ago (host: a 127.0.0.x address).
int freePortOn(const std::string& host);
// True when host:port accepts a TCP connection.
bool acceptsConnections(const std::string& host, int port);

}  // namespace nimbrel::test
