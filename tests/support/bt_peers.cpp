/*
 * Runs BitTorrent programs as child processes and tells tests when they can be used. Options
 * become a command line, the child starts in the constructor, and readiness comes either from
 * lines the child prints (the Python peer) or from probing its TCP port (aria2c). LibtorrentPeer
 * keeps the lines it has read, so waiting, finding the port and reporting failures share one
 * history. The free functions at the end build a torrent file, pick a port and probe one.
 */
#include "tests/support/bt_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Port 0 leaves the choice of port to the system, so the real number is known only once the peer
// reports it in waitReady. A limit of 0 or less adds no flag.
std::vector<std::string> libtorrentArguments(const LibtorrentPeer::Options& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",  sourceDir() + "/tests/support/bt_peer.py",
                                   "--torrent",         options.torrent,
                                   "--save",            options.save,
                                   "--listen",          options.host + ":0",
                                   "--time",            std::to_string(options.seconds),
                                   "--stop-on-eof"};
  if (options.seed) argv.push_back("--seed");
  if (options.exitWhenDone) argv.push_back("--exit-when-done");
  if (options.uploadLimit > 0) {
    argv.push_back("--upload-limit");
    argv.push_back(std::to_string(options.uploadLimit));
  }
  if (options.downloadLimit > 0) {
    argv.push_back("--download-limit");
    argv.push_back(std::to_string(options.downloadLimit));
  }
  for (const std::string& url : options.trackers) {
    argv.push_back("--tracker");
    argv.push_back(url);
  }
  for (const std::string& node : options.dhtNodes) {
    argv.push_back("--dht-node");
    argv.push_back(node);
  }
  for (const std::string& target : options.connect) {
    argv.push_back("--connect");
    argv.push_back(target);
  }
  return argv;
}

}  // namespace

LibtorrentPeer::LibtorrentPeer(const Options& options) : options(options), child(libtorrentArguments(options)) {}

bool LibtorrentPeer::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  // Lines read while waiting for another prefix are gone from the pipe, so the history is searched
  // before anything new is read.
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each read gets only the time that remains, so a chatty child cannot stretch the wait line by
    // line.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!child.readLine(&line, left)) return false;
    lines.push_back(line);
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool LibtorrentPeer::waitReady(std::chrono::milliseconds timeout) {
  if (!waitForLine("listening ", timeout)) return false;
  for (const std::string& line : lines) {
    if (line.rfind("listening ", 0) != 0) continue;
    std::istringstream fields(line.substr(10));
    std::string listenHost;
    fields >> listenHost >> listenPort;
  }
  // The second wait starts with the full timeout again, so the whole call can take up to twice
  // that long.
  return listenPort > 0 && waitForLine("ready", timeout);
}

std::string LibtorrentPeer::output() const {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// The caller chooses the port, for example with freePortOn. DHT, local discovery and peer exchange
// are off, so aria2c does not find peers by those routes, and a seed ratio of 0.0 keeps it seeding
// however much it has sent.
Aria2Seeder::Aria2Seeder(const std::string& torrent, const std::string& folder, const std::string& host, int port,
                         int64_t uploadLimit)
    : host(host),
      listenPort(port),
      child({"/usr/bin/aria2c", "--dir=" + folder, "--interface=" + host, "--listen-port=" + std::to_string(port),
             "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
             "--disable-ipv6=true", "--check-integrity=true", "--seed-ratio=0.0", "--bt-require-crypto=false",
             "--bt-min-crypto-level=plain", "--console-log-level=warn", "--summary-interval=0",
             "--file-allocation=none", "--quiet=true",
             "--max-overall-upload-limit=" + std::to_string(uploadLimit), torrent}) {}

bool Aria2Seeder::waitReady(std::chrono::milliseconds timeout) {
  return waitFor([&] { return acceptsConnections(host, listenPort); }, timeout);
}

bool makeTorrent(const std::string& target, const std::string& out, int pieceLengthLog2) {
  LineProcess mktorrent({"/usr/bin/mktorrent", "-l", std::to_string(pieceLengthLog2), "-o", out, target});
  // Its output ends when it does.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The lines are thrown away; reading on until the output ends is how this waits for mktorrent to
  // finish.
  while (mktorrent.readLine(&line, std::chrono::seconds(120)) && std::chrono::steady_clock::now() < deadline) {
  }
  // Success is judged by a readable output file, as LineProcess does not report an exit status.
  return access(out.c_str(), R_OK) == 0;
}

int freePortOn(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  // sin_port is still 0 here, which makes the kernel assign a free port; getsockname then reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace nimbrel::test
