#pragma once
// Real BitTorrent counterparts for tests, started by the test on loopback and
// stopped when the object goes away: a libtorrent peer (tests/support/bt_peer.py
// run with Debian's /usr/bin/python3), an aria2c seeder, and mktorrent for
// fixtures.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

// A child process whose standard output and error are collected line by line.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // SIGTERM, then SIGKILL after 5 s
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid > 0; }
  // Waits for an output line starting with prefix; returns it, or "" at the time-out
  // or when the process ended without printing it.
  std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Waits for the process to end; its exit status, or -1 at the time-out.
  int waitForExit(std::chrono::milliseconds timeout);
  void terminate();
  // Every line so far, joined.
  std::string output() const;

 private:
  void readOutput(int fd);

  int pid = -1;
  int exitStatus = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  bool outputEnded = false;
};

// A libtorrent peer (seeder, leecher or both) listening on host:port (port 0: any).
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
  int port() const { return listenPort; }
  const std::string& host() const { return options.host; }
  ChildProcess& process() { return child; }

 private:
  Options options;
  ChildProcess child;
  int listenPort = 0;
};

// aria2c seeding the data of a torrent from folder, listening on host:port.
class Aria2Seeder {
 public:
  Aria2Seeder(const std::string& torrent, const std::string& folder, const std::string& host, int port);
  // Waits until its port accepts connections.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int port() const { return listenPort; }

 private:
  std::string host;
  int listenPort;
  ChildProcess child;
};

// Runs mktorrent on target (a file or a folder) with 2^pieceLengthLog2-byte pieces
// and no tracker; true when out was written.
bool makeTorrent(const std::string& target, const std::string& out, int pieceLengthLog2);
// A TCP port free on host a moment ago (host: a 127.0.0.x address).
int freePortOn(const std::string& host);
// True when host:port accepts a TCP connection.
bool acceptsConnections(const std::string& host, int port);

}  // namespace nimbrel::test
